#include "platform/Socket.h"
#include "platform/SocketTest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/SocketCore.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

namespace plat {
namespace detail {
namespace {

// A peer that went away must never kill the process.
__attribute__((constructor)) void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

// mu guards the map, the handle cursor and the list of free slots. FinishAccept() looks a handle
// up while it holds a socket's mutex, so the order is socket first, registry second: taking a
// socket's mutex under this lock could deadlock.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<SOCKET, std::shared_ptr<SocketCore>> map;
};

Registry& Reg() {
  static Registry* r = new Registry;  // lives until exit, also for late closers
  return *r;
}

// Handles start high so they are never mistaken for descriptors. Under the
// registry lock.
constexpr SOCKET kFirstHandle = 0x10000;
constexpr SOCKET kEndHandle = INT_MAX;  // never handed out
// Handles come from the half-open range from g_firstHandle up to g_endHandle, and g_nextHandle
// stays inside it.
SOCKET g_firstHandle = kFirstHandle;
SOCKET g_endHandle = kEndHandle;
SOCKET g_nextHandle = kFirstHandle;

// The next handle that is not open, or kInvalidSocket. Among n + 1
// consecutive handles with n open one is free.
// REQUIRES: the registry lock held for writing.
SOCKET TakeHandleLocked(const std::unordered_map<SOCKET, std::shared_ptr<SocketCore>>& open) {
  const uint64_t span = static_cast<uint64_t>(g_endHandle - g_firstHandle);
  // With the range 100 to 103 and handles 100 and 101 open, there are min(3, 3) = 3 tries: from
  // 100 on, two are taken and 102 is returned. With all three open the tries are min(3, 4) = 3 and
  // none succeeds.
  const uint64_t tries = std::min<uint64_t>(span, open.size() + 1);
  for (uint64_t i = 0; i < tries; ++i) {
    SOCKET h = g_nextHandle;
    // The cursor moves on after a success too, so a closed handle is not given out again until the
    // cursor has gone round the range. A caller that still holds the old number then meets an
    // unknown handle rather than somebody else's socket.
    g_nextHandle = h + 1 >= g_endHandle ? g_firstHandle : h + 1;
    if (open.find(h) == open.end()) return h;
  }
  return kInvalidSocket;
}

// Slots that epoll tokens name: in chunks that are never freed, so an event
// of another thread's batch may still read one after its socket closed.
// Taken and given back under the registry lock, oldest free first; each
// taking starts a new generation.
struct Slot {
  Mutex mu;
  uint32_t gen KV_GUARDED_BY(mu) = 0;
  std::shared_ptr<SocketCore> core KV_GUARDED_BY(mu);  // null when free
};
// 1024 slots in each of 4096 chunks allow 4194304 sockets at once. Index 2500 lies in chunk 2 at
// place 452.
constexpr uint32_t kSlotsPerChunk = 1024;
constexpr uint32_t kMaxChunks = 4096;
std::atomic<Slot*> g_chunks[kMaxChunks];
uint32_t g_slotsMade = 0;     // under the registry lock
std::deque<uint32_t> g_freeSlots;  // under the registry lock

Slot* SlotAt(uint32_t index) {
  // Readers come here without the registry lock. The acquire pairs with the release in
  // TakeSlotLocked(), so whoever sees the chunk's pointer also sees its slots constructed.
  Slot* chunk = g_chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
  return chunk ? chunk + index % kSlotsPerChunk : nullptr;
}

// Gives `s` a slot and its token; false when none is left.
// REQUIRES: the registry lock held for writing.
bool TakeSlotLocked(const std::shared_ptr<SocketCore>& s) {
  uint32_t index;
  if (!g_freeSlots.empty()) {
    index = g_freeSlots.front();
    g_freeSlots.pop_front();
  } else {
    if (g_slotsMade >= kSlotsPerChunk * kMaxChunks) return false;
    index = g_slotsMade++;
    std::atomic<Slot*>& chunk = g_chunks[index / kSlotsPerChunk];
    if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Slot[kSlotsPerChunk], std::memory_order_release);
  }
  Slot& slot = *SlotAt(index);
  MutexLock g(slot.mu);
  ++slot.gen;
  slot.core = s;
  s->token = SlotToken(index, slot.gen);
  return true;
}

// REQUIRES: the registry lock held for writing.
void GiveSlotBackLocked(SocketCore& s) {
  uint32_t index = static_cast<uint32_t>(s.token);
  Slot& slot = *SlotAt(index);
  {
    MutexLock g(slot.mu);
    slot.core.reset();  // the caller still holds a reference
    ++slot.gen;
  }
  g_freeSlots.push_back(index);
}

}  // namespace

// Runs when the last reference goes, so no lock is needed. Whoever closes or hands over an
// accepted descriptor sets newFd to -1, and what is still 0 or above here is closed exactly once.
SocketCore::~SocketCore() {
  for (auto& op : acceptWaiting)
    if (op->newFd >= 0) ::close(op->newFd);
  for (auto& op : accepts)
    if (op->newFd >= 0) ::close(op->newFd);
  if (fd >= 0) ::close(fd);
  int wake = closeWake.load();
  if (wake >= 0) ::close(wake);
}

// The returned reference keeps the core and its descriptor alive after the registry lock is
// released, even if another thread closes the handle meanwhile. Callers therefore have to look at
// closed themselves.
std::shared_ptr<SocketCore> FindSocket(SOCKET h) {
  Registry& r = Reg();
  std::shared_lock<std::shared_mutex> g(r.mu);
  auto it = r.map.find(h);
  return it == r.map.end() ? nullptr : it->second;
}

std::shared_ptr<SocketCore> FindSocketByToken(uint64_t token) {
  if (!(token & kSlotTokenBit)) return nullptr;
  Slot* slot = SlotAt(static_cast<uint32_t>(token));
  if (!slot) return nullptr;
  MutexLock g(slot->mu);
  if (SlotToken(static_cast<uint32_t>(token), slot->gen) != token) return nullptr;
  return slot->core;
}

namespace {

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Code of an overlapped stream receive or send that failed: a reset
// connection is reported as the completion port reports it.
uint32_t OverlappedStreamError(int e) { return e == ECONNRESET ? kErrNetnameDeleted : WinErrorFromErrno(e); }

// REQUIRES: s.mu held. Writes the results into the overlapped record and
// queues the packet on the socket's port.
void Complete(SocketCore& s, Op& op, uint64_t bytes, uint32_t err) KV_REQUIRES(s.mu) {
  uint32_t b = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
  op.ov->internal = err;
  op.ov->internalHigh = b;
  const bool quick = err == 0 && (op.kind == OpKind::kSend || op.kind == OpKind::kSendTo);
  if (s.port) s.port->Push(Packet{b, s.key, op.ov, err, quick}, true);
}

// Takes `fd` out of the epoll set of the port of `s`.
void EpollDel(SocketCore& s, int fd) KV_REQUIRES(s.mu) {
  if (s.port && fd >= 0) epoll_ctl(s.port->epfd, EPOLL_CTL_DEL, fd, nullptr);
}

// The accept of `op` on `listen` is done: the new connection becomes the
// accept socket's. REQUIRES: listen.mu held; op is no longer queued.
void FinishAccept(SocketCore& listen, Op& op, uint64_t bytes) KV_REQUIRES(listen.mu) {
  EpollDel(listen, op.newFd);
  std::shared_ptr<SocketCore> as = FindSocket(op.acceptHandle);
  if (!as) {
    ::close(op.newFd);
    op.newFd = -1;
    Complete(listen, op, 0, kErrWsaNotSock);
    return;
  }
  {
    MutexLock g(as->mu);
    if (as->closed || dup3(op.newFd, as->fd, O_CLOEXEC) < 0) {
      ::close(op.newFd);
      op.newFd = -1;
      Complete(listen, op, 0, kErrWsaNotSock);
      return;
    }
    ::close(op.newFd);
    op.newFd = -1;
    if (as->port) {
      epoll_event ev{};
      ev.events = kSocketEvents;
      ev.data.u64 = as->token;
      epoll_ctl(as->port->epfd, EPOLL_CTL_ADD, as->fd, &ev);
    }
  }
  op.ov->acceptLocal = op.local;
  op.ov->acceptRemote = op.remote;
  Complete(listen, op, bytes, 0);
}

// Reads the first bytes of a connection that waits in acceptWaiting[i].
// REQUIRES: listen.mu held.
void TryFirstBytes(SocketCore& listen, size_t i) KV_REQUIRES(listen.mu) {
  Op& op = *listen.acceptWaiting[i];
  for (;;) {
    ssize_t n = recv(op.newFd, op.buf, op.len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) return;
    std::unique_ptr<Op> owned = std::move(listen.acceptWaiting[i]);
    listen.acceptWaiting.erase(listen.acceptWaiting.begin() + static_cast<long>(i));
    if (n >= 0) {
      // 0 bytes: the peer closed before sending; the caller gets the
      // connection and sees the 0.
      FinishAccept(listen, op, static_cast<uint64_t>(n));
    } else {
      int e = errno;
      EpollDel(listen, op.newFd);
      ::close(op.newFd);
      op.newFd = -1;
      Complete(listen, op, 0, WinErrorFromErrno(e));
    }
    return;
  }
}

// REQUIRES: s.mu held.
void ProgressAccepts(SocketCore& s) KV_REQUIRES(s.mu) {
  while (!s.accepts.empty()) {
    sockaddr_in remote{};
    socklen_t rlen = sizeof(remote);
    int nfd = accept4(s.fd, reinterpret_cast<sockaddr*>(&remote), &rlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;  // that peer is gone; try the next
      if (WouldBlock(e)) return;
      // Out of descriptors or memory: fail one accept so the caller hears of it.
      std::unique_ptr<Op> op = std::move(s.accepts.front());
      s.accepts.pop_front();
      Complete(s, *op, 0, WinErrorFromErrno(e));
      return;
    }
    std::unique_ptr<Op> op = std::move(s.accepts.front());
    s.accepts.pop_front();
    op->newFd = nfd;
    op->remote = remote;
    socklen_t llen = sizeof(op->local);
    getsockname(nfd, reinterpret_cast<sockaddr*>(&op->local), &llen);
    if (op->len == 0) {
      FinishAccept(s, *op, 0);
      continue;
    }
    if (s.port) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = AcceptToken(s.handle, op->acceptHandle);
      epoll_ctl(s.port->epfd, EPOLL_CTL_ADD, nfd, &ev);
    }
    s.acceptWaiting.push_back(std::move(op));
    TryFirstBytes(s, s.acceptWaiting.size() - 1);
  }
}

// REQUIRES: s.mu held.
void ProgressRecvs(SocketCore& s) KV_REQUIRES(s.mu) {
  if (s.shutRead && s.type == SOCK_STREAM) return;  // stays pending until cancelled
  while (!s.recvs.empty()) {
    Op& op = *s.recvs.front();
    ssize_t n;
    bool truncated = false;
    if (op.kind == OpKind::kRecvFrom) {
      sockaddr_in addr{};
      iovec v{op.buf, op.len};
      msghdr m{};
      m.msg_name = &addr;
      m.msg_namelen = sizeof(addr);
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      n = recvmsg(s.fd, &m, 0);
      if (n >= 0) {
        if (op.from) *op.from = addr;
        truncated = (m.msg_flags & MSG_TRUNC) != 0;
      }
    } else {
      n = recv(s.fd, op.buf, op.len, 0);
    }
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (WouldBlock(e)) {
        s.recvDrained = true;  // the next readiness event tries again
        return;
      }
      uint32_t code = s.type == SOCK_STREAM ? OverlappedStreamError(e) : WinErrorFromErrno(e);
      // A datagram socket hears of an unreachable port as a reset.
      if (s.type == SOCK_DGRAM && e == ECONNREFUSED) code = kErrWsaConnReset;
      std::unique_ptr<Op> owned = std::move(s.recvs.front());
      s.recvs.pop_front();
      Complete(s, *owned, 0, code);
      continue;
    }
    // A stream read shorter than its buffer emptied the socket: new bytes
    // come with a new event.
    if (s.type == SOCK_STREAM && n > 0 && static_cast<uint64_t>(n) < op.len && !s.hangUpSeen)
      s.recvDrained = true;
    std::unique_ptr<Op> owned = std::move(s.recvs.front());
    s.recvs.pop_front();
    Complete(s, *owned, static_cast<uint64_t>(n), truncated ? static_cast<uint32_t>(kErrWsaMsgSize) : 0u);
  }
}

// A send has to wait: from now on the set reports writability too (a
// change of the events reports what is ready at once, so nothing is missed).
// REQUIRES: s.mu held.
void WatchWritable(SocketCore& s) KV_REQUIRES(s.mu) {
  if (s.watchOut || !s.port) return;
  epoll_event ev{};
  ev.events = kSocketEvents | EPOLLOUT;
  ev.data.u64 = s.token;
  if (epoll_ctl(s.port->epfd, EPOLL_CTL_MOD, s.fd, &ev) == 0) s.watchOut = true;
}

// The first send waits for room; the port's reactor stands in for the
// workers while none is in Dequeue().
// REQUIRES: s.mu held.
void SendWaits(SocketCore& s) KV_REQUIRES(s.mu) {
  if (!s.sendWaiting && s.port) {
    s.sendWaiting = true;
    s.port->SendWaitBegins();
  }
  WatchWritable(s);
}

// REQUIRES: s.mu held; s.sends is empty.
void SendsDone(SocketCore& s) KV_REQUIRES(s.mu) {
  if (!s.sendWaiting) return;
  s.sendWaiting = false;
  s.port->SendWaitEnds();
}

void ProgressSends(SocketCore& s) KV_REQUIRES(s.mu) {
  while (!s.sends.empty()) {
    Op& op = *s.sends.front();
    uint32_t err = 0;
    if (op.kind == OpKind::kSendTo) {
      ssize_t n = sendto(s.fd, op.buf, op.len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&op.to),
                         sizeof(op.to));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) return SendWaits(s);
        err = WinErrorFromErrno(errno);
      } else {
        op.done = static_cast<uint64_t>(n);
      }
    } else {
      while (op.done < op.total) {
        msghdr m{};
        m.msg_iov = op.iov.data() + op.next;
        size_t left = op.iov.size() - op.next;
        m.msg_iovlen = left < IOV_MAX ? left : IOV_MAX;
        ssize_t n = sendmsg(s.fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (WouldBlock(errno)) return SendWaits(s);
          err = OverlappedStreamError(errno);
          break;
        }
        op.done += static_cast<uint64_t>(n);
        size_t k = static_cast<size_t>(n);
        while (k > 0 && op.next < op.iov.size()) {
          iovec& v = op.iov[op.next];
          if (k >= v.iov_len) {
            k -= v.iov_len;
            ++op.next;
          } else {
            v.iov_base = static_cast<char*>(v.iov_base) + k;
            v.iov_len -= k;
            k = 0;
          }
        }
        while (op.next < op.iov.size() && op.iov[op.next].iov_len == 0) ++op.next;
      }
    }
    std::unique_ptr<Op> owned = std::move(s.sends.front());
    s.sends.pop_front();
    Complete(s, *owned, owned->done, err);
  }
  SendsDone(s);
}

// Completes every pending operation of `s` with `code`.
// REQUIRES: s.mu held.
void CancelAll(SocketCore& s, uint32_t code) KV_REQUIRES(s.mu) {
  std::vector<std::unique_ptr<Op>> ops;
  for (auto& op : s.acceptWaiting) {
    EpollDel(s, op->newFd);
    ::close(op->newFd);
    op->newFd = -1;
    ops.push_back(std::move(op));
  }
  s.acceptWaiting.clear();
  for (auto* q : {&s.accepts, &s.recvs, &s.sends}) {
    for (auto& op : *q) ops.push_back(std::move(op));
    q->clear();
  }
  SendsDone(s);
  for (auto& op : ops) {
    uint64_t bytes = op->kind == OpKind::kSend ? op->done : 0;
    Complete(s, *op, bytes, code);
  }
}

SOCKET NewSocket(int type, int proto) {
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    SetLastSocketError(WinErrorFromErrno(errno));
    return kInvalidSocket;
  }
  auto s = std::make_shared<SocketCore>();
  s->type = type;
  // From here the core owns the descriptor, so the early returns below need not close it.
  s->fd = fd;
  Registry& r = Reg();
  std::unique_lock<std::shared_mutex> g(r.mu);
  SOCKET h = TakeHandleLocked(r.map);
  if (h == kInvalidSocket || !TakeSlotLocked(s)) {
    g.unlock();
    SetLastSocketError(kErrWsaMFile);
    return kInvalidSocket;  // the core closes the descriptor
  }
  // Handle and token are both set before the core enters the map, because any thread may find it
  // from then on.
  s->handle = h;
  r.map.emplace(h, std::move(s));
  return h;
}


// Looks the handle up; sets 10038 when unknown.
std::shared_ptr<SocketCore> Get(SOCKET h) {
  std::shared_ptr<SocketCore> s = FindSocket(h);
  // This is only an early answer: the socket may close right after it. Operations that queue
  // something look at closed again under the socket's mutex.
  if (!s || s->closed) {
    SetLastSocketError(kErrWsaNotSock);
    return nullptr;
  }
  return s;
}

int Fail(int e) {
  SetLastSocketError(WinErrorFromErrno(e));
  return -1;
}

int SetOpt(SOCKET h, int level, int name, const void* v, socklen_t len) {
  auto s = Get(h);
  if (!s) return -1;
  if (setsockopt(s->fd, level, name, v, len) != 0) return Fail(errno);
  return 0;
}

int SetIntOpt(SOCKET h, int level, int name, int v) { return SetOpt(h, level, name, &v, sizeof(v)); }

uint32_t ConnectError(int e) {
  switch (e) {
    case ETIMEDOUT:
      return kErrWsaTimedOut;
    case ECONNREFUSED:
      return kErrWsaConnRefused;
    case EHOSTUNREACH:
      return kErrWsaHostUnreach;
    case ENETUNREACH:
      return kErrWsaNetUnreach;
    default:
      return WinErrorFromErrno(e);
  }
}

// The socket's close wake-up, made on first use; -1 when none can be made.
int CloseWakeOf(SocketCore& s) {
  int fd = s.closeWake.load();
  if (fd >= 0) return fd;
  int fresh = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fresh < 0) return -1;
  // Two waiting threads may both have made an eventfd. The exchange lets one win; on failure it
  // puts the winner's descriptor into expected, so that all waiters share it. It stays open until
  // the core is destroyed.
  int expected = -1;
  if (s.closeWake.compare_exchange_strong(expected, fresh)) return fresh;
  ::close(fresh);  // another wait made one first
  return expected;
}

// Waits for `events` on the socket until the time-out; a close from another
// thread ends the wait at once (through the close wake-up; in slices of
// 100 ms only when none could be made). 0 ready, -1 with the code set.
int WaitReady(SocketCore& s, short events, uint32_t timeoutMs) {
  uint64_t start = MonotonicMicros();
  // Made before `closed` is read: a close that comes later sees it.
  const int wake = CloseWakeOf(s);
  for (;;) {
    if (s.closed) {
      SetLastSocketError(kErrWsaNotSock);
      return -1;
    }
    // -1 lets poll wait without end, as the wake-up will end it. With no wake-up and a time-out of
    // 250 ms, the slices are at most 100, 100 and then what is left, about 50. With a wake-up the
    // first slice is the whole 250.
    int slice = wake >= 0 ? -1 : 100;
    if (timeoutMs != kInfinite) {
      uint64_t spent = (MonotonicMicros() - start) / 1000;
      // A time-out of 0 ends here before any poll.
      if (spent >= timeoutMs) {
        SetLastSocketError(kErrWsaTimedOut);
        return -1;
      }
      uint64_t left = timeoutMs - spent;
      if (slice < 0 || left < static_cast<uint64_t>(slice)) slice = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd p[2] = {{s.fd, events, 0}, {wake, POLLIN, 0}};
    int r = poll(p, wake >= 0 ? 2 : 1, slice);
    // Errors and hang-ups count as ready too: the caller repeats its system call and gets the real
    // error from that. A wake-up, an interruption or an expired slice goes back to the top, where
    // closed and the time are looked at. The wake-up is not read, so it stays readable for other
    // waiters.
    if (r > 0 && (p[0].revents != 0)) return 0;
    if (r < 0 && errno != EINTR) return Fail(errno);
  }
}

}  // namespace

// The caller holds s.mu, as the steps below require.
void Progress(SocketCore& s) {
  if (s.listening) ProgressAccepts(s);
  s.recvDrained = false;  // an event: there may be something to read
  if (!s.recvs.empty()) ProgressRecvs(s);
  if (!s.sends.empty()) ProgressSends(s);
}

void ProgressAcceptWaiting(SocketCore& listen, SOCKET acceptHandle) {
  for (size_t i = 0; i < listen.acceptWaiting.size(); ++i) {
    // Finding no entry is normal: the accept may have completed or been cancelled before its event
    // was handled. The loop must end after the call, which may have erased entry i.
    if (listen.acceptWaiting[i]->acceptHandle == acceptHandle) {
      TryFirstBytes(listen, i);
      return;
    }
  }
}

}  // namespace detail

using detail::Get;
using detail::Op;
using detail::OpKind;
using detail::SocketCore;

void SetSocketHandleRangeForTest(SOCKET first, int count) {
  detail::Registry& r = detail::Reg();
  std::unique_lock<std::shared_mutex> g(r.mu);
  // Unusable values restore the normal range. Comparing with kEndHandle - count rather than adding
  // first and count avoids an overflow. A first of 100 and a count of 3 give the handles 100 to
  // 102.
  if (count <= 0 || first <= 0 || first >= detail::kEndHandle - count) {
    detail::g_firstHandle = detail::kFirstHandle;
    detail::g_endHandle = detail::kEndHandle;
  } else {
    detail::g_firstHandle = first;
    detail::g_endHandle = first + count;
  }
  detail::g_nextHandle = detail::g_firstHandle;
}

SOCKET TcpSocket() { return detail::NewSocket(SOCK_STREAM, IPPROTO_TCP); }
SOCKET UdpSocket() { return detail::NewSocket(SOCK_DGRAM, IPPROTO_UDP); }

int CloseSocket(SOCKET h) {
  std::shared_ptr<SocketCore> s;
  {
    detail::Registry& r = detail::Reg();
    std::unique_lock<std::shared_mutex> g(r.mu);
    auto it = r.map.find(h);
    if (it != r.map.end()) {
      s = std::move(it->second);
      r.map.erase(it);
      detail::GiveSlotBackLocked(*s);
    }
  }
  if (!s) {
    SetLastSocketError(kErrWsaNotSock);
    return -1;
  }
  detail::DeferWakes defer;
  MutexLock g(s->mu);
  s->closed = true;
  // A blocking call of another thread wakes up and sees `closed`.
  int wake = s->closeWake.load();
  if (wake >= 0) {
    uint64_t one = 1;
    ssize_t w = write(wake, &one, sizeof(one));
    (void)w;
  }
  detail::CancelAll(*s, kErrOperationAborted);
  detail::EpollDel(*s, s->fd);
  // The descriptor closes with the last reference (a blocking call of
  // another thread may still hold one).
  return 0;
}

int CancelIo(SOCKET h) {
  auto s = Get(h);
  if (!s) return -1;
  detail::DeferWakes defer;
  MutexLock g(s->mu);
  detail::CancelAll(*s, kErrOperationAborted);
  return 0;
}

int Bind(SOCKET h, const sockaddr_in& addr) {
  auto s = Get(h);
  if (!s) return -1;
  if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return detail::Fail(errno);
  return 0;
}

int Listen(SOCKET h, int backlog) {
  auto s = Get(h);
  if (!s) return -1;
  if (::listen(s->fd, backlog) != 0) return detail::Fail(errno);
  MutexLock g(s->mu);
  s->listening = true;
  return 0;
}

int Shutdown(SOCKET h, int how) {
  auto s = Get(h);
  if (!s) return -1;
  if (::shutdown(s->fd, how) != 0) return detail::Fail(errno);
  if (how == SHUT_RD || how == SHUT_RDWR) {
    MutexLock g(s->mu);
    s->shutRead = true;
  }
  return 0;
}

int SetLinger(SOCKET h, bool on, int secs) {
  // With on set and secs 0, closing a TCP connection drops unsent data and resets it.
  linger l{on ? 1 : 0, secs};
  return detail::SetOpt(h, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

int SetSendTimeout(SOCKET h, int ms) {
  auto s = Get(h);
  if (!s) return -1;
  // 0 means no limit, and a negative value is taken as 0. Only Send() uses this time-out.
  s->sendTimeoutMs = ms < 0 ? 0 : ms;
  return 0;
}

int GetSendTimeout(SOCKET h, int* ms) {
  auto s = Get(h);
  if (!s) return -1;
  *ms = s->sendTimeoutMs;
  return 0;
}

int SetRecvTimeout(SOCKET h, int ms) {
  auto s = Get(h);
  if (!s) return -1;
  // Recv() uses this only when its own time-out is kInfinite; an explicit one wins.
  s->recvTimeoutMs = ms < 0 ? 0 : ms;
  return 0;
}

int SetReuseAddr(SOCKET h, bool on) { return detail::SetIntOpt(h, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
int SetNoDelay(SOCKET h, bool on) { return detail::SetIntOpt(h, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
int SetBroadcast(SOCKET h, bool on) { return detail::SetIntOpt(h, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
int SetSendBuffer(SOCKET h, int bytes) { return detail::SetIntOpt(h, SOL_SOCKET, SO_SNDBUF, bytes); }
int SetRecvBuffer(SOCKET h, int bytes) { return detail::SetIntOpt(h, SOL_SOCKET, SO_RCVBUF, bytes); }
int SetNotSentLowWater(SOCKET h, int bytes) {
  return detail::SetIntOpt(h, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes < 0 ? 0 : bytes);
}

int JoinMulticast(SOCKET h, const char* group, int ttl, bool loop) {
  in_addr g{};
  if (!group || inet_aton(group, &g) == 0 || !IN_MULTICAST(ntohl(g.s_addr))) {
    SetLastSocketError(kErrWsaInval);
    return -1;
  }
  // Both options are set before the join, so a socket that refuses them does not become a member.
  // If the join itself fails, the options stay changed.
  if (detail::SetIntOpt(h, IPPROTO_IP, IP_MULTICAST_TTL, ttl) != 0) return -1;
  if (detail::SetIntOpt(h, IPPROTO_IP, IP_MULTICAST_LOOP, loop ? 1 : 0) != 0) return -1;
  ip_mreq m{};
  m.imr_multiaddr = g;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  return detail::SetOpt(h, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}

int LeaveMulticast(SOCKET h, const char* group) {
  in_addr g{};
  if (!group || inet_aton(group, &g) == 0) {
    SetLastSocketError(kErrWsaInval);
    return -1;
  }
  ip_mreq m{};
  // The same group and interface choice as in JoinMulticast(), which is how the kernel finds the
  // membership.
  m.imr_multiaddr = g;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  return detail::SetOpt(h, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m));
}

int ConnectWithTimeout(SOCKET h, const sockaddr_in& to, uint32_t timeoutMs) {
  auto s = Get(h);
  if (!s) return -1;
  if (::connect(s->fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return 0;
  // The descriptor is non-blocking, so EINPROGRESS is the usual answer. After EINTR the attempt
  // also goes on in the background, and the wait below covers both.
  if (errno != EINPROGRESS && errno != EINTR) {
    SetLastSocketError(detail::ConnectError(errno));
    return -1;
  }
  if (detail::WaitReady(*s, POLLOUT, timeoutMs) != 0) return -1;
  int err = 0;
  socklen_t len = sizeof(err);
  // A socket turns writable when the attempt fails as well as when it succeeds; SO_ERROR tells
  // which. After a time-out this point is not reached and the attempt may still be under way.
  if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    SetLastSocketError(detail::ConnectError(err));
    return -1;
  }
  return 0;
}

int GetPeerName(SOCKET h, sockaddr_in* out) {
  auto s = Get(h);
  if (!s) return -1;
  socklen_t len = sizeof(*out);
  if (getpeername(s->fd, reinterpret_cast<sockaddr*>(out), &len) != 0) return detail::Fail(errno);
  return 0;
}

int GetSockName(SOCKET h, sockaddr_in* out) {
  auto s = Get(h);
  if (!s) return -1;
  socklen_t len = sizeof(*out);
  if (getsockname(s->fd, reinterpret_cast<sockaddr*>(out), &len) != 0) return detail::Fail(errno);
  return 0;
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  std::string ip = "127.0.0.1";
  if (getifaddrs(&list) != 0) return ip;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // The first interface that is up and not loopback wins; without one the loopback address is
    // returned.
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    ip = AddrToString(*reinterpret_cast<const sockaddr_in*>(a->ifa_addr));
    break;
  }
  freeifaddrs(list);
  return ip;
}

bool ParseAddr(const char* ip, uint16_t port, sockaddr_in* out) {
  in_addr a{};
  // *out is left alone on failure, which MakeAddr() relies on to keep its family and port.
  // inet_aton also takes short forms: "127.1" is 127.0.0.1.
  if (!ip || inet_aton(ip, &a) == 0) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  out->sin_addr = a;
  return true;
}

static_assert(SD_RECEIVE == SHUT_RD && SD_SEND == SHUT_WR && SD_BOTH == SHUT_RDWR);

sockaddr_in MakeAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // No address means all interfaces, as for a bind. Text that does not parse gives INADDR_NONE, so
  // it cannot be mistaken for that.
  if (!ip || !*ip)
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (!ParseAddr(ip, port, &a))
    a.sin_addr.s_addr = INADDR_NONE;
  return a;
}

std::string AddrToString(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return buf;
}

uint16_t AddrPort(const sockaddr_in& a) { return ntohs(a.sin_port); }

// Sends all of len or fails: after a time-out or error the result is -1 even when some bytes have
// gone out, so the caller cannot tell where the stream stands.
int Send(SOCKET h, const void* data, int len) {
  auto s = Get(h);
  if (!s) return -1;
  if (len < 0 || (len > 0 && !data)) {
    SetLastSocketError(kErrWsaFault);
    return -1;
  }
  int timeout = s->sendTimeoutMs;
  uint32_t limit = timeout > 0 ? static_cast<uint32_t>(timeout) : kInfinite;
  uint64_t start = MonotonicMicros();
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  do {
    ssize_t n = ::send(s->fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!detail::WouldBlock(errno)) return detail::Fail(errno);
    uint32_t left = kInfinite;
    if (limit != kInfinite) {
      uint64_t spent = (MonotonicMicros() - start) / 1000;
      if (spent >= limit) {
        SetLastSocketError(kErrWsaTimedOut);
        return -1;
      }
      // The limit covers the whole call, not each wait: with 3000 ms allowed and 1200 spent, the
      // next wait gets 1800.
      left = static_cast<uint32_t>(limit - spent);
    }
    if (detail::WaitReady(*s, POLLOUT, left) != 0) return -1;
  } while (sent < len);
  return len;
}

int Recv(SOCKET h, void* data, int len, uint32_t timeoutMs) {
  auto s = Get(h);
  if (!s) return -1;
  if (len < 0 || (len > 0 && !data)) {
    SetLastSocketError(kErrWsaFault);
    return -1;
  }
  if (timeoutMs == kInfinite && s->recvTimeoutMs > 0) timeoutMs = static_cast<uint32_t>(s->recvTimeoutMs.load());
  for (;;) {
    ssize_t n = ::recv(s->fd, data, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (!detail::WouldBlock(errno)) return detail::Fail(errno);
    if (detail::WaitReady(*s, POLLIN, timeoutMs) != 0) return -1;
  }
}

int SendTo(SOCKET h, const void* data, int len, const sockaddr_in& to) {
  auto s = Get(h);
  if (!s) return -1;
  for (;;) {
    ssize_t n = ::sendto(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (!detail::WouldBlock(errno)) return detail::Fail(errno);
    // The buffer of a datagram socket is rarely full for long, so each wait for room is limited to
    // 5 seconds.
    if (detail::WaitReady(*s, POLLOUT, 5000) != 0) return -1;
  }
}

int RecvFrom(SOCKET h, void* data, int len, sockaddr_in* from, uint32_t timeoutMs) {
  auto s = Get(h);
  if (!s) return -1;
  for (;;) {
    sockaddr_in a{};
    socklen_t alen = sizeof(a);
    ssize_t n = ::recvfrom(s->fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&a), &alen);
    if (n >= 0) {
      // The sender is stored only with a received datagram, and from may be null.
      if (from) *from = a;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (!detail::WouldBlock(errno)) return detail::Fail(errno);
    if (detail::WaitReady(*s, POLLIN, timeoutMs) != 0) return -1;
  }
}

// ---- Overlapped operations ----

namespace {

// Checks the handle, its kind and its association; 0 or -1 with the code.
std::shared_ptr<SocketCore> GetForOp(SOCKET h, int type, Overlapped* ov) {
  auto s = Get(h);
  if (!s) return nullptr;
  // The port is not looked at here; CheckQueueable() does that later under the socket's mutex.
  if (!ov || s->type != type) {
    SetLastSocketError(kErrWsaInval);
    return nullptr;
  }
  return s;
}

// REQUIRES: s.mu held. 0 when the socket may take an operation.
int CheckQueueable(SocketCore& s) KV_REQUIRES(s.mu) {
  if (s.closed) {
    SetLastSocketError(kErrWsaNotSock);
    return -1;
  }
  if (!s.port) {
    SetLastSocketError(kErrWsaInval);
    return -1;
  }
  return 0;
}

}  // namespace

int PostRecv(SOCKET h, WsaBuf* buf, Overlapped* ov) {
  auto s = GetForOp(h, SOCK_STREAM, ov);
  if (!s) return -1;
  if (!buf || !buf->buf || buf->len == 0) {
    SetLastSocketError(kErrWsaInval);
    return -1;
  }
  detail::DeferWakes defer;
  MutexLock g(s->mu);
  if (CheckQueueable(*s) != 0) return -1;
  if (s->shutRead) {
    SetLastSocketError(kErrWsaShutdown);
    return -1;
  }
  auto op = std::make_unique<Op>();
  op->kind = OpKind::kRecv;
  op->ov = ov;
  op->buf = buf->buf;
  op->len = buf->len;
  s->recvs.push_back(std::move(op));
  // Right after a receive that found nothing, the edge-triggered event is
  // what tells of new bytes: no speculative receive then.
  if (s->recvs.size() == 1 && !s->recvDrained) detail::ProgressRecvs(*s);
  return 0;
}

int PostSend(SOCKET h, const WsaBuf* bufs, uint32_t count, Overlapped* ov) {
  auto s = GetForOp(h, SOCK_STREAM, ov);
  if (!s) return -1;
  if (count > 0 && !bufs) {
    SetLastSocketError(kErrWsaFault);
    return -1;
  }
  auto op = std::make_unique<Op>();
  op->kind = OpKind::kSend;
  op->ov = ov;
  op->iov.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (bufs[i].len == 0) continue;
    if (!bufs[i].buf) {
      SetLastSocketError(kErrWsaFault);
      return -1;
    }
    op->iov.push_back(iovec{bufs[i].buf, bufs[i].len});
    op->total += bufs[i].len;
  }
  detail::DeferWakes defer;
  MutexLock g(s->mu);
  if (CheckQueueable(*s) != 0) return -1;
  s->sends.push_back(std::move(op));
  if (s->sends.size() == 1) detail::ProgressSends(*s);
  return 0;
}

int PostAccept(SOCKET listenSocket, SOCKET acceptSocket, char* buf, uint32_t recvLen, Overlapped* ov) {
  auto s = GetForOp(listenSocket, SOCK_STREAM, ov);
  if (!s) return -1;
  auto as = Get(acceptSocket);
  if (!as) return -1;
  if (as->type != SOCK_STREAM || acceptSocket == listenSocket || (recvLen > 0 && !buf)) {
    SetLastSocketError(kErrWsaInval);
    return -1;
  }
  detail::DeferWakes defer;
  MutexLock g(s->mu);
  if (CheckQueueable(*s) != 0) return -1;
  if (!s->listening) {
    SetLastSocketError(kErrWsaInval);
    return -1;
  }
  auto op = std::make_unique<Op>();
  op->kind = OpKind::kAccept;
  op->ov = ov;
  op->buf = buf;
  op->len = recvLen;
  op->acceptHandle = acceptSocket;
  s->accepts.push_back(std::move(op));
  if (s->accepts.size() == 1) detail::ProgressAccepts(*s);
  return 0;
}

void GetAcceptAddrs(const Overlapped* ov, sockaddr_in* local, sockaddr_in* remote) {
  if (local) *local = ov ? ov->acceptLocal : sockaddr_in{};
  if (remote) *remote = ov ? ov->acceptRemote : sockaddr_in{};
}

int UpdateAcceptContext(SOCKET acceptSocket, SOCKET listenSocket) {
  // Only the handles are checked: FinishAccept() has already put the connection on the accept
  // socket.
  if (!Get(acceptSocket) || !Get(listenSocket)) return -1;
  return 0;
}

namespace {

// The datagram posts: checks the buffer, gives `op` the buffer and the
// overlapped record, queues it under the socket lock and starts it when it
// is the only one of its direction.
int PostDatagram(SOCKET h, const WsaBuf* buf, Overlapped* ov, std::unique_ptr<Op> op) {
  auto s = GetForOp(h, SOCK_DGRAM, ov);
  if (!s) return -1;
  if (!buf || (buf->len > 0 && !buf->buf)) {
    SetLastSocketError(kErrWsaFault);
    return -1;
  }
  op->ov = ov;
  op->buf = buf->buf;
  op->len = buf->len;
  const bool send = op->kind == OpKind::kSendTo;
  detail::DeferWakes defer;
  MutexLock g(s->mu);
  if (CheckQueueable(*s) != 0) return -1;
  auto& queue = send ? s->sends : s->recvs;
  queue.push_back(std::move(op));
  if (queue.size() == 1) {
    if (send)
      detail::ProgressSends(*s);
    else
      detail::ProgressRecvs(*s);
  }
  return 0;
}

}  // namespace

int PostRecvFrom(SOCKET h, WsaBuf* buf, sockaddr_in* from, Overlapped* ov) {
  auto op = std::make_unique<Op>();
  op->kind = OpKind::kRecvFrom;
  op->from = from;
  return PostDatagram(h, buf, ov, std::move(op));
}

int PostSendTo(SOCKET h, const WsaBuf* buf, const sockaddr_in& to, Overlapped* ov) {
  auto op = std::make_unique<Op>();
  op->kind = OpKind::kSendTo;
  op->to = to;
  op->total = buf ? buf->len : 0;
  return PostDatagram(h, buf, ov, std::move(op));
}

}  // namespace plat
