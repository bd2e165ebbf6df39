#include "platform/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/Errors.h"
#include "platform/SocketCore.h"
#include "platform/Sync.h"

namespace plat {
namespace detail {

namespace {
std::atomic<uint64_t> g_portSerial{0};
}  // namespace

PortCore::PortCore() : serial(++g_portSerial) {}

PortCore::~PortCore() {
  if (epfd >= 0) ::close(epfd);
  if (wakefd >= 0) ::close(wakefd);
}

namespace {
// The port whose epoll_wait this thread (a Dequeue() caller) is in.
thread_local PortCore* t_pollingPort = nullptr;
// The port whose packet this thread took last, when it took it in a
// Dequeue(kInfinite), until it calls Dequeue() again: a worker that comes
// back for more. Its serial tells a later port at the same address apart.
// When the packet was quick, the keeper counts among the port's quick
// takers until it comes back (or its thread ends) and holds the port alive
// for that.
struct Keeper {
  const PortCore* port = nullptr;
  uint64_t serial = 0;
  std::shared_ptr<PortCore> quick;
  // Leaves the quick takers of its port, if it counts among them. A thread
  // that does not come back (`handOn`) kicks a waiter for what it leaves.
  void Back(bool handOn = false) {
    if (!quick) return;
    std::shared_ptr<PortCore> q = std::move(quick);
    bool kick = false;
    {
      std::lock_guard<std::mutex> g(q->mu);
      --q->quickTakers;
      kick = handOn && !q->queue.empty() && q->inEpoll > 0 && q->TakeKick();
    }
    if (kick) q->WriteKick();
  }
  ~Keeper() { Back(true); }
};
thread_local Keeper t_keeper;
// Kicks held back by the DeferWakes scopes of this thread.
struct Deferred {
  int depth = 0;
  std::shared_ptr<PortCore> port;  // kept alive until kicked
};
thread_local Deferred t_deferred;
}  // namespace

void DeferBegin() { ++t_deferred.depth; }

void DeferEnd() {
  Deferred& d = t_deferred;
  if (--d.depth > 0 || !d.port) return;
  std::shared_ptr<PortCore> port = std::move(d.port);
  port->WriteKick();
}

DeferWakes::DeferWakes() { DeferBegin(); }

DeferWakes::~DeferWakes() { DeferEnd(); }

bool PortCore::TakeKick() {
  if (kickPending) return false;
  kickPending = true;
  return true;
}

void PortCore::WriteKick() {
  kicksWritten.fetch_add(1, std::memory_order_relaxed);
  uint64_t one = 1;
  ssize_t r = write(wakefd, &one, sizeof(one));
  (void)r;
}

void PortCore::SendWaitBegins() {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mu);
    wake = ++sendWaiters == 1 && inDequeue == 0 && reactorWaiting;
  }
  if (wake) reactorCv.notify_one();
}

void PortCore::SendWaitEnds() {
  std::lock_guard<std::mutex> g(mu);
  --sendWaiters;
}

bool PortCore::Push(const Packet& p, bool completion) {
  bool kick = false;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return false;
    queue.push_back(p);
    if (!p.quick) ++slowQueued;
    if (completion && t_keeper.port == this && t_keeper.serial == serial) {
      // Finished inline by a worker on its way back: it takes it itself.
    } else if (p.quick && quickTakers > 0) {
      // A quick taker comes back for it.
    } else if (t_pollingPort == this) {
      // The polling taker takes the first packet itself after its poll and
      // then the quick ones behind it; slow ones go to another waiter at once.
      if (!p.quick && queue.size() > 1 && inEpoll > 0) kick = TakeKick();
    } else if (inEpoll > 0) {
      kick = TakeKick();
    }
  }
  if (!kick) return true;
  Deferred& d = t_deferred;
  if (d.depth > 0 && (!d.port || d.port.get() == this)) {
    if (!d.port) d.port = shared_from_this();
    return true;
  }
  WriteKick();
  return true;
}

namespace {

// One epoll_wait on the port's set and the work its events allow.
// REQUIRES: port->mu not held.
void PollOnce(PortCore* port, int timeoutMs) {
  epoll_event evs[16];
  int n = epoll_wait(port->epfd, evs, 16, timeoutMs);
  for (int i = 0; i < n; ++i) {
    uint64_t token = evs[i].data.u64;
    if (token == 0) {
      // Edge-triggered: nothing to read, the count only grows.
      std::lock_guard<std::mutex> g(port->mu);
      port->kickPending = false;
      continue;
    }
    const bool accepted = !(token & kSlotTokenBit);
    SOCKET high = static_cast<SOCKET>(token >> 32);
    std::shared_ptr<SocketCore> s =
        accepted ? FindSocket(static_cast<SOCKET>(token & 0xFFFFFFFFu)) : FindSocketByToken(token);
    if (!s) continue;
    DeferWakes defer;
    MutexLock g(s->mu);
    if (s->closed) continue;
    // A close that came with bytes already read is told by no further edge.
    if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hangUpSeen = true;
    if (accepted)
      ProgressAcceptWaiting(*s, high);
    else
      Progress(*s);
  }
}

// Polls while no thread is in Dequeue() and a send waits for room; ends
// when the port closes.
void ReactorLoop(PortCore* port) {
  std::unique_lock<std::mutex> l(port->mu);
  for (;;) {
    if (port->closed) {
      bool kick = port->inEpoll > 0;  // the close kick may have come here
      l.unlock();
      if (kick) port->WriteKick();
      return;
    }
    if (port->inDequeue > 0 || port->sendWaiters == 0) {
      port->reactorWaiting = true;
      port->reactorCv.wait(l);
      port->reactorWaiting = false;
      continue;
    }
    port->reactorPolling = true;
    l.unlock();
    port->reactorPolls.fetch_add(1, std::memory_order_relaxed);
    PollOnce(port, -1);
    l.lock();
    port->reactorPolling = false;
    // What the takers that came meanwhile did not take yet.
    if (!port->queue.empty() && port->inEpoll > 0 && port->TakeKick()) {
      l.unlock();
      port->WriteKick();
      l.lock();
    }
  }
}

}  // namespace
}  // namespace detail

WakeBatch::WakeBatch() { detail::DeferBegin(); }

WakeBatch::~WakeBatch() { detail::DeferEnd(); }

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
  ev.events = EPOLLIN | EPOLLET;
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
    core_->slowQueued = 0;
    core_->kickPending = true;
  }
  core_->WriteKick();  // a waiter leaves epoll_wait, sees the close and kicks the next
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
  MutexLock g(s->mu);
  if (s->closed) {
    SetLastSocketError(kErrWsaNotSock);
    return false;
  }
  if (s->port) {
    SetLastSocketError(kErrWsaInval);
    return false;
  }
  epoll_event ev{};
  ev.events = detail::kSocketEvents;
  ev.data.u64 = s->token;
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
  detail::t_keeper.Back();
  detail::t_keeper.port = nullptr;
  detail::t_keeper.serial = 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms == kInfinite ? 0 : ms);
  std::unique_lock<std::mutex> l(c.mu);
  ++c.inDequeue;
  uint32_t result = 0;  // 0: got a packet
  bool polled = false;
  bool kickReactor = c.reactorPolling;  // take the poll over from the reactor
  detail::Packet p{};
  for (;;) {
    if (c.closed) {
      result = kErrAbandonedWait;
      break;
    }
    if (!c.queue.empty()) {
      p = c.queue.front();
      c.queue.pop_front();
      if (!p.quick) --c.slowQueued;
      break;
    }
    int left = -1;
    if (ms != kInfinite) {
      auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (rest <= 0 && polled) {
        result = kErrWaitTimeout;
        break;
      }
      int64_t restMs = rest <= 0 ? 0 : (rest + 999) / 1000;
      left = restMs > INT32_MAX ? INT32_MAX : static_cast<int>(restMs);
    }
    if (kickReactor && c.reactorPolling && c.TakeKick()) {
      kickReactor = false;
      l.unlock();
      c.WriteKick();
      l.lock();
      continue;
    }
    polled = true;
    ++c.inEpoll;
    l.unlock();
    detail::t_pollingPort = &c;
    detail::PollOnce(&c, left);
    detail::t_pollingPort = nullptr;
    l.lock();
    --c.inEpoll;
  }
  --c.inDequeue;
  // Hand on: a packet left over, or the close, goes to the next waiter.
  bool kick = false;
  if (c.closed) {
    kick = c.inEpoll > 0 || c.reactorPolling;
  } else if (!c.queue.empty() && c.inEpoll > 0) {
    // A quick packet's taker comes back for the quick ones left; slow ones,
    // or any left behind a slow packet, go to another waiter.
    if (!p.quick || c.slowQueued > 0 || ms != kInfinite) kick = c.TakeKick();
  }
  const bool quickTaker = result == 0 && p.quick && ms == kInfinite;
  if (quickTaker) ++c.quickTakers;
  bool wakeReactor = c.inDequeue == 0 && c.reactorWaiting && c.sendWaiters > 0;
  l.unlock();
  if (kick) c.WriteKick();
  if (wakeReactor) c.reactorCv.notify_one();
  if (result != 0) {
    *error = result;
    return false;
  }
  if (ms == kInfinite) {
    detail::t_keeper.port = &c;
    detail::t_keeper.serial = c.serial;
    if (quickTaker) detail::t_keeper.quick = core_;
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
