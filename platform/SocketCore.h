// Private to platform/: the state behind socket handles and completion
// ports, shared by Socket.cc and CompletionPort.cc.
//
// Lock order: a socket's mu, then (for an accept finishing) the accept
// socket's mu, then the registry lock or a port's queue lock, then (under
// the registry lock) a token slot's lock. A port's queue lock and a slot's
// lock are never held while another lock is taken.
#pragma once
#include <sys/epoll.h>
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
#include "platform/Sync.h"

namespace plat {
namespace detail {

struct Packet {
  uint32_t bytes;
  uintptr_t key;
  Overlapped* ov;
  uint32_t error;
  // A send that finished whole: its taker only ends the send's bookkeeping
  // and comes back soon, so other quick packets may wait for it.
  bool quick = false;
};

// Completion queue plus the epoll set that finishes waiting operations.
// Every thread waiting in Dequeue() for a packet waits in epoll_wait on the
// set, so the system hands each ready socket to one waiting thread, and a
// completion is usually finished and taken by the same thread. A packet
// queued by a thread that is not in epoll_wait kicks one waiter through the
// eventfd. While no thread is in Dequeue() and a send waits for room, the
// port's own reactor thread polls instead, so the peer gets its bytes while
// every worker is busy; it is woken the moment both hold, never on a timer.
// Receives and accepts need no stand-in: their bytes wait in the system's
// buffers and the next Dequeue() caller finishes them.
struct PortCore : std::enable_shared_from_this<PortCore> {
  int epfd = -1;
  int wakefd = -1;  // edge-triggered: each write wakes one thread in epoll_wait
  std::mutex mu;
  std::condition_variable reactorCv;  // the reactor waiting for its turn
  // Guarded by mu:
  std::deque<Packet> queue;
  bool closed = false;
  int inEpoll = 0;              // Dequeue() callers in epoll_wait
  bool reactorPolling = false;  // the reactor is in epoll_wait
  bool reactorWaiting = false;  // the reactor waits on reactorCv
  // Sockets of this port whose first send waits for room.
  int sendWaiters = 0;
  // A kick is written and no thread has seen it yet: a further one would
  // wake nobody more (the one woken hands on what it leaves).
  bool kickPending = false;
  int inDequeue = 0;
  // Threads that took a quick packet in a Dequeue(kInfinite) and have not
  // called Dequeue() again: they come back for the quick packets queued
  // meanwhile, which so wake nobody.
  int quickTakers = 0;
  size_t slowQueued = 0;  // packets in `queue` that are not quick
  std::thread reactor;
  std::atomic<uint64_t> reactorPolls{0};  // epoll_waits of the reactor, for tests
  std::atomic<uint64_t> kicksWritten{0};  // for tests
  const uint64_t serial;  // unique per port of the process

  PortCore();
  ~PortCore();
  // Queues a packet and kicks a waiter; dropped once closed. Inside a
  // DeferWakes scope of this thread the kick waits for the scope's end.
  // `completion`: the packet finishes an operation (it is no Post). When
  // this thread is a worker between two Dequeue() calls, nobody is kicked
  // for it: the worker takes it when it comes back. Nor is anybody kicked
  // for a quick packet while a quick taker is out.
  bool Push(const Packet& p, bool completion = false);
  // REQUIRES: mu held. True (and marked pending) when a kick is to be
  // written; the caller calls WriteKick() after releasing mu.
  bool TakeKick();
  void WriteKick();
  // A socket's send starts or stops waiting for room (called once each way
  // per wait, with the socket's mu held).
  void SendWaitBegins();
  void SendWaitEnds();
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
  Mutex mu;
  std::atomic<bool> closed{false};
  // An eventfd that a close makes readable, made by the first blocking
  // wait on this socket (-1 until then); closed by the destructor.
  std::atomic<int> closeWake{-1};
  std::atomic<int> sendTimeoutMs{0};  // 0: none
  std::atomic<int> recvTimeoutMs{0};
  // Guarded by mu:
  bool listening KV_GUARDED_BY(mu) = false;
  bool shutRead KV_GUARDED_BY(mu) = false;
  // The last receive emptied the socket (nothing, or less than its buffer)
  // and no readiness event came since: a new receive waits for the event
  // instead of trying at once.
  bool recvDrained KV_GUARDED_BY(mu) = false;
  // An event told of the peer's close or an error: reads are never skipped.
  bool hangUpSeen KV_GUARDED_BY(mu) = false;
  // The epoll set also reports writability: added when a send first had to
  // wait, so that sends that never wait cause no events.
  bool watchOut KV_GUARDED_BY(mu) = false;
  // Counted in port->sendWaiters: the first send waits for room.
  bool sendWaiting KV_GUARDED_BY(mu) = false;
  std::shared_ptr<PortCore> port KV_GUARDED_BY(mu);
  uintptr_t key KV_GUARDED_BY(mu) = 0;
  std::deque<std::unique_ptr<Op>> recvs KV_GUARDED_BY(mu);    // receive, receive-from
  std::deque<std::unique_ptr<Op>> sends KV_GUARDED_BY(mu);    // send, send-to
  std::deque<std::unique_ptr<Op>> accepts KV_GUARDED_BY(mu);  // waiting for a connection
  std::vector<std::unique_ptr<Op>> acceptWaiting KV_GUARDED_BY(mu);  // connected, waiting for first bytes
  // Epoll token of the socket (a slot token), constant while it is open.
  uint64_t token = 0;

  ~SocketCore();
};

// Epoll tokens. A socket's names its slot and the slot's generation, so an
// event finds the socket without a process-wide lookup; a slot outlives
// every event that names it and a stale generation names nothing. The
// token of a connection that an accept on `listenHandle` made for
// `acceptHandle` and that waits for its first bytes carries both handles
// (bit 63 clear). The port's eventfd is 0.
constexpr uint64_t kSlotTokenBit = uint64_t{1} << 63;
inline uint64_t SlotToken(uint32_t index, uint32_t gen) {
  return kSlotTokenBit | (static_cast<uint64_t>(gen & 0x7FFFFFFFu) << 32) | index;
}
inline uint64_t AcceptToken(SOCKET listenHandle, SOCKET acceptHandle) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(acceptHandle)) << 32) | static_cast<uint32_t>(listenHandle);
}

std::shared_ptr<SocketCore> FindSocket(SOCKET h);
// The open socket a slot token names, or null when it names none any more.
std::shared_ptr<SocketCore> FindSocketByToken(uint64_t token);

// Epoll events of a socket bound to a port, without and with writability.
constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Runs every operation of `s` that can make progress now.
void Progress(SocketCore& s) KV_REQUIRES(s.mu);
// An event on a connection waiting for its first bytes.
void ProgressAcceptWaiting(SocketCore& listen, SOCKET acceptHandle) KV_REQUIRES(listen.mu);

}  // namespace detail
}  // namespace plat
