// Reassembly of one connection's byte stream into packets.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/PacketHeader.h"

// NOT thread safe: a connection's chunks are fed on one worker at a time.
class CIOCPAnalyzer {
 public:
  CIOCPAnalyzer();  // cleared, with its 512000-byte body buffer (null if none)
  ~CIOCPAnalyzer();
  CIOCPAnalyzer(const CIOCPAnalyzer&) = delete;
  CIOCPAnalyzer& operator=(const CIOCPAnalyzer&) = delete;

  // Takes bytes of the packet being collected. Returns the bytes taken; 0
  // for a count of 0 or less, and 0 when the header these bytes complete is
  // invalid (the header is cleared then). Bytes behind the packet's end are
  // not taken.
  int FillPacket(const char* data, int count);
  bool IsComplete() const {
    return m_HeaderBytes == kPacketHeadSize &&
           static_cast<uint32_t>(m_BodyBytes) + kPacketHeadSize >= Header()->m_TotalSize;
  }
  // Counts to 0 and the header zeroed; the body's contents stay.
  void Clear() {
    m_HeaderBytes = 0;
    m_BodyBytes = 0;
    memset(m_Header, 0, sizeof(m_Header));
  }

  const PacketHeader* Header() const { return reinterpret_cast<const PacketHeader*>(m_Header); }
  const char* Body() const { return m_pBody; }
  bool HasBodyBuffer() const { return m_pBody != nullptr; }
  // Gives the body buffer back (closed connections); later bodies are
  // counted but not kept.
  void ReleaseBody();

  uint8_t m_Header[kPacketHeadSize];
  int m_HeaderBytes;
  int m_BodyBytes;
  char* m_pBody;
};
