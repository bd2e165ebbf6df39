// The reassembly as it stood before its fast path, kept unchanged so that
// one run measures before and after side by side.
#pragma once
#include <cstdint>

#include "engine/PacketHooks.h"

namespace frozen {

// Same fields and rules as CIOCPAnalyzer at the time it was frozen.
struct Analyzer {
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  int FillPacket(const char* data, int count);
  bool IsComplete() const;
  void Clear();
  const PacketHeader* Header() const { return reinterpret_cast<const PacketHeader*>(m_Header); }

  uint8_t m_Header[kPacketHeadSize];
  int m_HeaderBytes;
  int m_BodyBytes;
  char* m_pBody;
};

// OnIocpDataRecv as it was, over `a`; completed packets go to slot 0 of
// PacketHooks with `conn`.
void OnDataRecv(_PER_SOCKET_CONTEXT* conn, Analyzer& a, const char* data, int count);

}  // namespace frozen
