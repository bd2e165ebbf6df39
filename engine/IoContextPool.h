// The pools of I/O contexts of one socket context.
#pragma once
#include <boost/pool/object_pool.hpp>

#include "engine/PerIoContext.h"
#include "engine/PerUdpIoContext.h"
#include "platform/Sync.h"

// Each pool takes memory in chunks of 32, 64, 128... objects and gives the
// chunks back only when it is destroyed. Thread safe; each pool lock is held
// alone.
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

  // Contexts lent out (tests).
  int LentCount();
  int LentUdpCount();

 private:
  boost::object_pool<_PER_IO_CONTEXT> m_TcpPool;
  plat::CriticalSection m_TcpLock;
  boost::object_pool<_PER_UDP_IO_CONTEXT> m_UdpPool;
  plat::CriticalSection m_UdpLock;
  int m_nTcpLent = 0;
  int m_nUdpLent = 0;
};
