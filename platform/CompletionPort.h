// I/O completion port over epoll.
//
// Overlapped operations (platform/Socket.h) are started on a socket that is
// associated with a port; each one finishes exactly once, by one completion
// packet that any thread blocked in Dequeue() may take. Packets of one socket
// may be taken by different workers; packets of different operations may be
// taken in any order, but the bytes of one socket's receives arrive in the
// order the receives were posted.
//
// Threads blocked in Dequeue() wait in the epoll set itself, so each ready
// socket goes to one waiting thread and the thread that finishes an
// operation usually takes its packet too. A completion that a worker
// finishes inline between two Dequeue(kInfinite) calls wakes nobody: that
// worker takes it when it comes back. The completion of a whole send is
// quick to handle: while a thread that took one (in Dequeue(kInfinite)) has
// not come back, further ones wake nobody; that thread takes them next, so a
// send-done handler must not block. While no thread is in Dequeue() and a
// send waits for room, an internal thread keeps the sends draining, as the
// system would; receives and accepts finish when a thread comes back (their
// bytes wait in the system's buffers meanwhile).
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <memory>

namespace plat {
namespace detail {
struct PortCore;
}

// Handle of a socket: from a process-wide counter, never 0, never -1 and
// never given out twice while the process lives.
using SOCKET = int;
constexpr SOCKET kInvalidSocket = -1;
constexpr int kSocketError = -1;

// Embedded as the FIRST member of every I/O context; Dequeue() hands the
// same pointer back. The caller may zero it before each operation. The
// platform writes it only while finishing the operation, before the packet
// is queued; after that the caller owns it again.
struct Overlapped {
  uint32_t internal = 0;      // Windows code of the finished operation
  uint32_t internalHigh = 0;  // bytes transferred
  sockaddr_in acceptLocal{};  // PostAccept: addresses of the new connection
  sockaddr_in acceptRemote{};
};

// One buffer of a receive or gather send (WSABUF).
struct WsaBuf {
  uint32_t len;
  char* buf;
};

// Holds back, until the end of its scope, the wake-ups for the completions
// this thread finishes inline (a frame sent to many connections at once),
// so that one waiter is woken for all of them, and only once this thread's
// locks are left. Nests; declared before the locks it outlives. Only the
// first port that this thread queues to is held back; others wake at once.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

// Thread safe: any thread may Associate, Post and Dequeue at any time.
class CompletionPort {
 public:
  CompletionPort();
  ~CompletionPort();  // Close()s
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Starts the port. False (GetLastSocketError() set) when the system refused.
  // Call once, before any other member.
  bool Create();

  // Stops the port: every waiter and every later Dequeue() returns false with
  // *ov == nullptr and *error == 735. Operations still pending on associated
  // sockets stay pending until cancelled or their sockets closed; their
  // packets are dropped. Idempotent.
  void Close();

  // Binds socket `s` to this port with completion key `key`. A socket is
  // bound to at most one port, once. False with 10038 for an unknown handle,
  // 10022 when already bound.
  bool Associate(SOCKET s, uintptr_t key);

  // Takes the oldest packet, blocking up to `ms` (kInfinite = forever).
  //  - true: a successful completion (*bytes may be 0: a receive that got
  //    0 bytes means the peer closed the connection).
  //  - false, *ov != nullptr: a failed operation, *error = its Windows code
  //    (995 after CancelIo/CloseSocket, 64/10053/10054/1236 when the
  //    connection broke); *bytes = what was transferred before the failure.
  //  - false, *ov == nullptr: time-out (*error = 258) or port closed (735).
  // Every output is always written.
  bool Dequeue(uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t* error, uint32_t ms);

  // Queues a packet that Dequeue() returns as a success with these values
  // (PostQueuedCompletionStatus). `key` may be any value, (uintptr_t)-1 too.
  // False once the port is closed.
  bool Post(uint32_t bytes, uintptr_t key, Overlapped* ov);

  // Platform-private: the state sockets keep a reference to.
  const std::shared_ptr<detail::PortCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::PortCore> core_;
};

}  // namespace plat
