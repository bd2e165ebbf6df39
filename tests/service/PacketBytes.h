// Little-endian bytes of packets, for the service tests, the relay benchmark
// and the dispatch fuzzer (no test framework needed).
#pragma once
#include <cstdint>
#include <string>

#include "engine/PacketHeader.h"

namespace pkttest {

inline void PutU16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}

inline void PutU32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline uint32_t GetU32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// A whole packet: header with tag, type and size (source and tick 0), then `body`.
inline std::string Packet(uint16_t type, const std::string& body) {
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = type;
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + body.size());
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + body;
}

}  // namespace pkttest
