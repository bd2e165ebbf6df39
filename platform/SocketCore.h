// Private to platform/: the state behind socket handles and completion
// ports, shared by Socket.cc and CompletionPort.cc.
//
// Lock order: a socket's mu, then (for an accept finishing) the accept
// socket's mu, then the registry lock or a port's queue lock. The registry
// lock and a port's queue lock are never held while another lock is taken.
#pragma once
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CompletionPort.h"

namespace plat {
namespace detail {

struct Packet {
  uint32_t bytes;
  uintptr_t key;
  Overlapped* ov;
  uint32_t error;
};

// Completion queue plus the epoll set that finishes waiting operations.
// Threads in Dequeue() take turns in epoll_wait (one at a time), so a
// completion is usually finished and taken by the same thread. When no
// thread has been in Dequeue() for a moment, the port's own reactor thread
// polls instead, so operations progress while every worker is busy.
struct PortCore : std::enable_shared_from_this<PortCore> {
  int epfd = -1;
  int wakefd = -1;  // kicks the thread in epoll_wait
  std::mutex mu;
  std::condition_variable cv;         // Dequeue() waiters
  std::condition_variable reactorCv;  // the reactor waiting for its turn
  // Guarded by mu:
  std::deque<Packet> queue;
  bool closed = false;
  bool polling = false;         // a thread is in epoll_wait
  bool reactorPolling = false;  // ... and it is the reactor
  bool reactorWaiting = false;
  bool kickPending = false;
  int inDequeue = 0;
  int cvWaiters = 0;
  // Waiters notified that have not yet come out of their wait; never more
  // than cvWaiters. While one is on its way, no further one is woken: the
  // woken taker hands on to the next if packets are left.
  int wakesPending = 0;
  // A taker that found the queue empty while another thread polls spins a
  // moment before it sleeps (one at a time): a packet queued meanwhile is
  // taken without a wake-up.
  int spinners = 0;
  int64_t spinNs = 50000;  // the next spin's length, adapted to what spins find
  unsigned spinSkips = 0;
  std::atomic<size_t> queued{0};  // queue.size(), for the spinner
  std::thread reactor;

  ~PortCore();
  // Queues a packet and wakes a taker; dropped once closed. Inside a
  // DeferWakes scope of this thread the wake-up waits for the scope's end.
  bool Push(const Packet& p);
  // REQUIRES: mu held. Wakes the thread in epoll_wait.
  void Kick();
  // REQUIRES: mu held. True (and counted) when a waiter is to be notified;
  // the caller notifies cv after releasing mu.
  bool TakeWake();
};

// Holds back the wake-ups of the packets this thread queues until the end
// of the scope, so that a woken taker does not run into the locks still
// held here. Declared before the locks it outlives. Nests.
class DeferWakes {
 public:
  DeferWakes();
  ~DeferWakes();
  DeferWakes(const DeferWakes&) = delete;
  DeferWakes& operator=(const DeferWakes&) = delete;
};

enum class OpKind : uint8_t { kRecv, kSend, kAccept, kRecvFrom, kSendTo };

// One pending overlapped operation.
struct Op {
  OpKind kind = OpKind::kRecv;
  Overlapped* ov = nullptr;
  char* buf = nullptr;  // receive, receive-from, accept
  uint32_t len = 0;
  sockaddr_in* from = nullptr;  // receive-from
  sockaddr_in to{};             // send-to
  // Gather send: iov[next..] is what is left to send.
  std::vector<iovec> iov;
  size_t next = 0;
  uint64_t total = 0;
  uint64_t done = 0;
  // Accept.
  SOCKET acceptHandle = kInvalidSocket;
  int newFd = -1;
  sockaddr_in local{};
  sockaddr_in remote{};
};

struct SocketCore {
  SOCKET handle = kInvalidSocket;
  int type = 0;  // SOCK_STREAM or SOCK_DGRAM
  int fd = -1;   // constant while the core lives; closed by the destructor
  std::mutex mu;
  std::atomic<bool> closed{false};
  // An eventfd that a close makes readable, made by the first blocking
  // wait on this socket (-1 until then); closed by the destructor.
  std::atomic<int> closeWake{-1};
  std::atomic<int> sendTimeoutMs{0};  // 0: none
  std::atomic<int> recvTimeoutMs{0};
  // Guarded by mu:
  bool listening = false;
  bool shutRead = false;
  // The last receive emptied the socket (nothing, or less than its buffer)
  // and no readiness event came since: a new receive waits for the event
  // instead of trying at once.
  bool recvDrained = false;
  // An event told of the peer's close or an error: reads are never skipped.
  bool hangUpSeen = false;
  std::shared_ptr<PortCore> port;
  uintptr_t key = 0;
  std::deque<std::unique_ptr<Op>> recvs;    // receive, receive-from
  std::deque<std::unique_ptr<Op>> sends;    // send, send-to
  std::deque<std::unique_ptr<Op>> accepts;  // waiting for a connection
  std::vector<std::unique_ptr<Op>> acceptWaiting;  // connected, waiting for first bytes

  ~SocketCore();
};

// Epoll token of a socket, and of a connection that an accept on
// `listenHandle` made for `acceptHandle` and that waits for its first bytes.
inline uint64_t SocketToken(SOCKET h) { return static_cast<uint32_t>(h); }
inline uint64_t AcceptToken(SOCKET listenHandle, SOCKET acceptHandle) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(acceptHandle)) << 32) | static_cast<uint32_t>(listenHandle);
}

std::shared_ptr<SocketCore> FindSocket(SOCKET h);

// Runs every operation of `s` that can make progress now.
// REQUIRES: s.mu held.
void Progress(SocketCore& s);
// An event on a connection waiting for its first bytes.
// REQUIRES: listen.mu held.
void ProgressAcceptWaiting(SocketCore& listen, SOCKET acceptHandle);

}  // namespace detail
}  // namespace plat
