#include "engine/IoContextPool.h"

#include <new>

#include "engine/FaultDiag.h"

namespace {
constexpr unsigned kFirstChunk = 32;
}

char* KvPoolAllocator::malloc(size_type bytes) { return static_cast<char*>(qiv::KvAlloc(bytes)); }

void KvPoolAllocator::free(char* block) { qiv::KvFree(block); }

IoContextPool::IoContextPool() : m_TcpPool(kFirstChunk), m_UdpPool(kFirstChunk) {}

IoContextPool::~IoContextPool() = default;

_PER_IO_CONTEXT* IoContextPool::Get() {
  plat::CsGuard g(m_TcpLock);
  _PER_IO_CONTEXT* io = nullptr;
  try {
    io = m_TcpPool.construct();
  } catch (const std::bad_alloc&) {
    io = nullptr;
  }
  if (io) ++m_nTcpLent;
  return io;
}

_PER_UDP_IO_CONTEXT* IoContextPool::GetUdp() {
  plat::CsGuard g(m_UdpLock);
  _PER_UDP_IO_CONTEXT* io = nullptr;
  try {
    io = m_UdpPool.construct();
  } catch (const std::bad_alloc&) {
    io = nullptr;
  }
  if (io) ++m_nUdpLent;
  return io;
}

bool IoContextPool::Release(_PER_IO_CONTEXT* io) {
  if (!io) return true;
  plat::CsGuard g(m_TcpLock);
  io->m_Socket = plat::kInvalidSocket;
  m_TcpPool.destroy(io);  // ordered: back into the free list by address
  --m_nTcpLent;
  return true;
}

bool IoContextPool::ReleaseUdp(_PER_UDP_IO_CONTEXT* io) {
  if (!io) return true;
  plat::CsGuard g(m_UdpLock);
  m_UdpPool.destroy(io);
  --m_nUdpLent;
  return true;
}

int IoContextPool::LentCount() {
  plat::CsGuard g(m_TcpLock);
  return m_nTcpLent;
}

int IoContextPool::LentUdpCount() {
  plat::CsGuard g(m_UdpLock);
  return m_nUdpLent;
}
