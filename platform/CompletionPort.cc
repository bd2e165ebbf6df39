#include "platform/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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
// How long a taker spins for a packet before it sleeps: at most about what
// waking a sleeping thread costs. The spin adapts: it halves after a spin
// that found nothing and doubles after one that found a packet, and below
// kMinSpin the takers sleep at once (one spin in kProbeEvery still tries).
constexpr int64_t kMaxSpinNs = 50000;
constexpr int64_t kMinSpinNs = 2000;
constexpr unsigned kProbeEvery = 16;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Wake-ups held back by the DeferWakes scopes of this thread.
struct Deferred {
  int depth = 0;
  std::shared_ptr<PortCore> port;  // kept alive until notified
  int wakes = 0;
};
thread_local Deferred t_deferred;
}  // namespace

DeferWakes::DeferWakes() { ++t_deferred.depth; }

DeferWakes::~DeferWakes() {
  Deferred& d = t_deferred;
  if (--d.depth > 0 || !d.port) return;
  std::shared_ptr<PortCore> port = std::move(d.port);
  int wakes = d.wakes;
  d.wakes = 0;
  while (wakes-- > 0) port->cv.notify_one();
}

void PortCore::Kick() {
  if (kickPending) return;
  kickPending = true;
  uint64_t one = 1;
  ssize_t r = write(wakefd, &one, sizeof(one));
  (void)r;
}

bool PortCore::TakeWake() {
  if (cvWaiters == 0 || wakesPending > 0) return false;
  ++wakesPending;
  return true;
}

bool PortCore::Push(const Packet& p) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return false;
    queue.push_back(p);
    queued.store(queue.size(), std::memory_order_release);
    if (spinners > 0) {
      // The spinning taker takes it.
    } else if (t_pollingPort == this) {
      // The polling taker takes the first packet itself after its poll.
      if (queue.size() > 1) wake = TakeWake();
    } else if (cvWaiters > 0) {
      wake = TakeWake();
    } else if (polling && !reactorPolling) {
      Kick();
    }
  }
  if (!wake) return true;
  Deferred& d = t_deferred;
  if (d.depth > 0 && (!d.port || d.port.get() == this)) {
    if (!d.port) d.port = shared_from_this();
    ++d.wakes;
    return true;
  }
  cv.notify_one();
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
      uint64_t v;  // one read takes the whole count
      ssize_t r = read(port->wakefd, &v, sizeof(v));
      (void)r;
      std::lock_guard<std::mutex> g(port->mu);
      port->kickPending = false;
      continue;
    }
    SOCKET low = static_cast<SOCKET>(token & 0xFFFFFFFFu);
    SOCKET high = static_cast<SOCKET>(token >> 32);
    std::shared_ptr<SocketCore> s = FindSocket(low);
    if (!s) continue;
    DeferWakes defer;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->closed) continue;
    // A close that came with bytes already read is told by no further edge.
    if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hangUpSeen = true;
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
    if (port->TakeWake()) {
      l.unlock();
      port->cv.notify_one();
      l.lock();
    }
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
    core_->queued.store(0);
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
  bool spun = false;
  detail::Packet p{};
  for (;;) {
    if (c.closed) {
      result = kErrAbandonedWait;
      break;
    }
    if (!c.queue.empty()) {
      p = c.queue.front();
      c.queue.pop_front();
      c.queued.store(c.queue.size(), std::memory_order_relaxed);
      break;
    }
    if (!spun && c.polling && c.spinners == 0 && ms != 0) {
      spun = true;
      int64_t spinNs = c.spinNs;
      if (spinNs < detail::kMinSpinNs) {
        if (++c.spinSkips % detail::kProbeEvery != 0) continue;  // sleep at once
        spinNs = detail::kMinSpinNs;
      }
      ++c.spinners;
      l.unlock();
      Clock::time_point end = Clock::now() + std::chrono::nanoseconds(spinNs);
      if (ms != kInfinite && deadline < end) end = deadline;
      bool found = false;
      for (int i = 0;; ++i) {
        if (c.queued.load(std::memory_order_acquire) != 0) {
          found = true;
          break;
        }
        if ((i & 63) == 63 && Clock::now() >= end) break;
        detail::CpuRelax();
      }
      l.lock();
      --c.spinners;
      c.spinNs = found ? std::min(detail::kMaxSpinNs, std::max(spinNs, detail::kMinSpinNs) * 2) : spinNs / 2;
      continue;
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
    // Whether notified, timed out or woken spuriously: one fewer on its way
    // (any waiter coming out stands for a notified one).
    if (c.wakesPending > 0) --c.wakesPending;
  }
  --c.inDequeue;
  // Hand on. A packet left over goes to a waiter or wakes the poller;
  // with none left, a waiter takes over the polling if nobody polls.
  bool wake = false;
  if (!c.queue.empty()) {
    if (c.spinners > 0) {
      // The spinner takes it.
    } else if (c.cvWaiters > 0) {
      wake = c.TakeWake();
    } else if (c.polling && !c.reactorPolling) {
      c.Kick();
    }
  } else if (!c.polling) {
    wake = c.TakeWake();
  }
  bool wakeReactor = c.inDequeue == 0 && c.reactorWaiting;
  l.unlock();
  if (wake) c.cv.notify_one();
  if (wakeReactor) c.reactorCv.notify_one();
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
