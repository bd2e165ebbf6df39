#include "platform/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/Errors.h"
#include "platform/SocketCore.h"
#include "platform/Sync.h"

namespace plat {
namespace detail {

PortCore::~PortCore() {
  if (epfd >= 0) ::close(epfd);
  if (wakefd >= 0) ::close(wakefd);
}

namespace {
// The port whose epoll_wait this thread (a Dequeue() caller) is in.
thread_local PortCore* t_pollingPort = nullptr;
// How long nobody must be in Dequeue() before the reactor polls.
constexpr auto kReactorGrace = std::chrono::milliseconds(5);
}  // namespace

void PortCore::Kick() {
  if (kickPending) return;
  kickPending = true;
  uint64_t one = 1;
  ssize_t r = write(wakefd, &one, sizeof(one));
  (void)r;
}

bool PortCore::Push(const Packet& p) {
  std::lock_guard<std::mutex> g(mu);
  if (closed) return false;
  queue.push_back(p);
  if (t_pollingPort == this) {
    // The polling taker takes the first packet itself after its poll.
    if (queue.size() > 1 && cvWaiters > 0) cv.notify_one();
  } else if (cvWaiters > 0) {
    cv.notify_one();
  } else if (polling && !reactorPolling) {
    Kick();
  }
  return true;
}

namespace {

// One epoll_wait on the port's set and the work its events allow.
// REQUIRES: port->mu not held.
void PollOnce(PortCore* port, int timeoutMs) {
  epoll_event evs[64];
  int n = epoll_wait(port->epfd, evs, 64, timeoutMs);
  for (int i = 0; i < n; ++i) {
    uint64_t token = evs[i].data.u64;
    if (token == 0) {
      uint64_t v;
      while (read(port->wakefd, &v, sizeof(v)) > 0) {
      }
      std::lock_guard<std::mutex> g(port->mu);
      port->kickPending = false;
      continue;
    }
    SOCKET low = static_cast<SOCKET>(token & 0xFFFFFFFFu);
    SOCKET high = static_cast<SOCKET>(token >> 32);
    std::shared_ptr<SocketCore> s = FindSocket(low);
    if (!s) continue;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->closed) continue;
    if (high != 0)
      ProgressAcceptWaiting(*s, high);
    else
      Progress(*s);
  }
}

// Polls while no thread is in Dequeue(); ends when the port closes.
void ReactorLoop(PortCore* port) {
  std::unique_lock<std::mutex> l(port->mu);
  bool polledLast = false;
  for (;;) {
    if (port->closed) return;
    if (port->inDequeue > 0 || port->polling) {
      polledLast = false;
      port->reactorWaiting = true;
      port->reactorCv.wait(l);
      port->reactorWaiting = false;
      continue;
    }
    if (!polledLast) {
      // Give the takers a moment to come back before taking their place.
      port->reactorCv.wait_for(l, kReactorGrace);
      if (port->closed) return;
      if (port->inDequeue > 0 || port->polling) continue;
    }
    polledLast = true;
    port->polling = true;
    port->reactorPolling = true;
    l.unlock();
    PollOnce(port, -1);
    l.lock();
    port->polling = false;
    port->reactorPolling = false;
    if (port->cvWaiters > 0) port->cv.notify_one();
  }
}

}  // namespace
}  // namespace detail

CompletionPort::CompletionPort() = default;

CompletionPort::~CompletionPort() { Close(); }

bool CompletionPort::Create() {
  if (core_) {
    SetLastSocketError(kErrWsaInval);
    return false;
  }
  auto core = std::make_shared<detail::PortCore>();
  core->epfd = epoll_create1(EPOLL_CLOEXEC);
  core->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->epfd < 0 || core->wakefd < 0) {
    SetLastSocketError(WinErrorFromErrno(errno));
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(core->epfd, EPOLL_CTL_ADD, core->wakefd, &ev) != 0) {
    SetLastSocketError(WinErrorFromErrno(errno));
    return false;
  }
  try {
    core->reactor = std::thread([p = core.get()] { detail::ReactorLoop(p); });
  } catch (const std::system_error&) {
    SetLastSocketError(kErrWsaNoBufs);
    return false;
  }
  core_ = std::move(core);
  return true;
}

void CompletionPort::Close() {
  if (!core_) return;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->queue.clear();
    core_->kickPending = false;
    core_->Kick();  // the poller leaves epoll_wait and sees the close
  }
  core_->cv.notify_all();
  core_->reactorCv.notify_all();
  if (core_->reactor.joinable()) {
    if (core_->reactor.get_id() == std::this_thread::get_id())
      core_->reactor.detach();
    else
      core_->reactor.join();
  }
}

bool CompletionPort::Associate(SOCKET h, uintptr_t key) {
  std::shared_ptr<detail::SocketCore> s = detail::FindSocket(h);
  if (!s) {
    SetLastSocketError(kErrWsaNotSock);
    return false;
  }
  if (!core_) {
    SetLastSocketError(kErrWsaInval);
    return false;
  }
  std::lock_guard<std::mutex> g(s->mu);
  if (s->closed) {
    SetLastSocketError(kErrWsaNotSock);
    return false;
  }
  if (s->port) {
    SetLastSocketError(kErrWsaInval);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = detail::SocketToken(h);
  if (epoll_ctl(core_->epfd, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
    SetLastSocketError(WinErrorFromErrno(errno));
    return false;
  }
  s->port = core_;
  s->key = key;
  return true;
}

bool CompletionPort::Dequeue(uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t* error, uint32_t ms) {
  *bytes = 0;
  *key = 0;
  *ov = nullptr;
  if (!core_) {
    *error = kErrAbandonedWait;
    return false;
  }
  detail::PortCore& c = *core_;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms == kInfinite ? 0 : ms);
  std::unique_lock<std::mutex> l(c.mu);
  ++c.inDequeue;
  uint32_t result = 0;  // 0: got a packet
  bool polled = false;
  detail::Packet p{};
  for (;;) {
    if (c.closed) {
      result = kErrAbandonedWait;
      break;
    }
    if (!c.queue.empty()) {
      p = c.queue.front();
      c.queue.pop_front();
      break;
    }
    int left = -1;
    if (ms != kInfinite) {
      auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (rest <= 0 && (polled || c.polling)) {
        result = kErrWaitTimeout;
        break;
      }
      int64_t restMs = rest <= 0 ? 0 : (rest + 999) / 1000;
      left = restMs > INT32_MAX ? INT32_MAX : static_cast<int>(restMs);
    }
    if (!c.polling) {
      // Our turn to poll.
      polled = true;
      c.polling = true;
      l.unlock();
      detail::t_pollingPort = &c;
      detail::PollOnce(&c, left);
      detail::t_pollingPort = nullptr;
      l.lock();
      c.polling = false;
      continue;
    }
    if (c.reactorPolling) c.Kick();  // take the poll over from the reactor
    ++c.cvWaiters;
    if (ms == kInfinite)
      c.cv.wait(l);
    else
      c.cv.wait_until(l, deadline);
    --c.cvWaiters;
  }
  --c.inDequeue;
  // Hand on. A packet left over goes to a waiter or wakes the poller (a
  // waiter already notified for it may be us); with none left, a waiter
  // takes over the polling if nobody polls.
  if (!c.queue.empty()) {
    if (c.cvWaiters > 0)
      c.cv.notify_one();
    else if (c.polling && !c.reactorPolling)
      c.Kick();
  } else if (c.cvWaiters > 0 && !c.polling) {
    c.cv.notify_one();
  }
  if (c.inDequeue == 0 && c.reactorWaiting) c.reactorCv.notify_one();
  l.unlock();
  if (result != 0) {
    *error = result;
    return false;
  }
  *bytes = p.bytes;
  *key = p.key;
  *ov = p.ov;
  *error = p.error;
  return p.error == 0;
}

bool CompletionPort::Post(uint32_t bytes, uintptr_t key, Overlapped* ov) {
  if (!core_) return false;
  return core_->Push(detail::Packet{bytes, key, ov, 0});
}

}  // namespace plat
