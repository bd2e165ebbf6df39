// Test seams of the engine: its throughput byte count and its UDP context.
// Not for production callers.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/CIOCP.h"

class CIOCPTest {
 public:
  static std::atomic<int32_t>& ByteCount(CIOCP& engine) { return engine.m_nByteCount; }
  static _PER_UDP_SOCKET_CONTEXT* UdpContext(CIOCP& engine) { return engine.m_pUdpContext.load(); }
};
