// The pools of I/O contexts of one socket context.
#pragma once
#include <boost/pool/pool.hpp>

#include <cstddef>

#include "engine/PerIoContext.h"
#include "engine/PerUdpIoContext.h"
#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"

// Boost.Pool allocator over the library's allocation path: a chunk that
// cannot be had is reported with its size and throws std::bad_alloc, which
// the pool passes on untouched.
struct KvPoolAllocator {
  typedef std::size_t size_type;
  typedef std::ptrdiff_t difference_type;
  static char* malloc(size_type bytes);
  static void free(char* block);
};

// Each pool takes memory in chunks of 32, 64, 128... objects and gives the
// chunks back when it is destroyed or trimmed. Taking and giving back cost
// constant time (the free list is not kept in address order). Thread safe;
// each pool lock is held alone.
class IoContextPool {
 public:
  IoContextPool();
  ~IoContextPool();  // lent contexts get an invalid socket; chunks freed
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  // A fresh context (Reset), or null when the pool cannot grow.
  _PER_IO_CONTEXT* Get();
  _PER_UDP_IO_CONTEXT* GetUdp();
  // Back to the pool (socket set invalid first). Always true.
  bool Release(_PER_IO_CONTEXT* io);
  bool ReleaseUdp(_PER_UDP_IO_CONTEXT* io);

  // Gives every chunk back to the system, also the memory of contexts still
  // lent: only for a closed connection none of whose contexts is in use any
  // more. The pool grows again from its first chunk when asked.
  void Trim();

  // Contexts lent out (tests).
  int LentCount();
  int LentUdpCount();

 private:
  plat::CriticalSection m_TcpLock;
  boost::pool<KvPoolAllocator> m_TcpPool KV_GUARDED_BY(m_TcpLock);
  plat::CriticalSection m_UdpLock;
  boost::pool<KvPoolAllocator> m_UdpPool KV_GUARDED_BY(m_UdpLock);
  int m_nTcpLent KV_GUARDED_BY(m_TcpLock) = 0;
  int m_nUdpLent KV_GUARDED_BY(m_UdpLock) = 0;
};
