/*
 * Lends TCP and UDP I/O contexts from two Boost pools, each with its own lock and lent count. Get
 * and GetUdp construct an object in a pool block, and Release and ReleaseUdp destroy it and return
 * the block. Chunks come from KvAlloc, so a growth that fails there has already written its memory
 * dump when the caller receives null.
 */
#include "engine/IoContextPool.h"

#include <new>

#include "engine/FaultDiag.h"

namespace {
constexpr unsigned kFirstChunk = 32;
}

char* KvPoolAllocator::malloc(size_type bytes) { return static_cast<char*>(qiv::KvAlloc(bytes)); }

void KvPoolAllocator::free(char* block) { qiv::KvFree(block); }

IoContextPool::IoContextPool()
    : m_TcpPool(sizeof(_PER_IO_CONTEXT), kFirstChunk), m_UdpPool(sizeof(_PER_UDP_IO_CONTEXT), kFirstChunk) {}

IoContextPool::~IoContextPool() = default;  // the pools free their chunks

namespace {
// A fresh object in a block of `pool`, or null when the pool cannot grow.
template <class T>
T* Construct(boost::pool<KvPoolAllocator>* pool) {
  void* block = nullptr;
  try {
    block = pool->malloc();
  } catch (const std::bad_alloc&) {
    // KvAlloc throws where Boost.Pool would expect null, so the exception is turned into the null
    // result that Get and GetUdp pass on.
    block = nullptr;
  }
  return block ? new (block) T() : nullptr;
}
}  // namespace

void IoContextPool::Trim() {
  {
    plat::CsGuard g(m_TcpLock);
    // No destructor runs for contexts still lent, and releasing one later would take the zeroed
    // count to -1.
    m_TcpPool.purge_memory();
    m_nTcpLent = 0;
  }
  plat::CsGuard g(m_UdpLock);
  m_UdpPool.purge_memory();
  m_nUdpLent = 0;
}

_PER_IO_CONTEXT* IoContextPool::Get() {
  plat::CsGuard g(m_TcpLock);
  _PER_IO_CONTEXT* io = Construct<_PER_IO_CONTEXT>(&m_TcpPool);
  if (io) ++m_nTcpLent;
  return io;
}

_PER_UDP_IO_CONTEXT* IoContextPool::GetUdp() {
  plat::CsGuard g(m_UdpLock);
  _PER_UDP_IO_CONTEXT* io = Construct<_PER_UDP_IO_CONTEXT>(&m_UdpPool);
  if (io) ++m_nUdpLent;
  return io;
}

bool IoContextPool::Release(_PER_IO_CONTEXT* io) {
  if (!io) return true;
  plat::CsGuard g(m_TcpLock);
  io->~_PER_IO_CONTEXT();  // socket set invalid
  // The destructor must come first, because the pool keeps its free-list link inside the freed
  // block.
  m_TcpPool.free(io);
  --m_nTcpLent;
  return true;
}

bool IoContextPool::ReleaseUdp(_PER_UDP_IO_CONTEXT* io) {
  if (!io) return true;
  plat::CsGuard g(m_UdpLock);
  io->~_PER_UDP_IO_CONTEXT();
  m_UdpPool.free(io);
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
