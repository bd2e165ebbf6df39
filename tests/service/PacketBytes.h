// Little-endian bytes of packets, for the service tests, the relay benchmark
// and the dispatch fuzzer (no test framework needed).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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

// A section: its type byte, three zero bytes, then `payload`.
inline std::string Section(uint8_t type, const std::string& payload) {
  std::string s(1, static_cast<char>(type));
  s.append(3, '\0');
  return s + payload;
}

// The head of a frame packet body: frame number and section count.
inline std::string FrameHead(uint32_t frameNumber, uint8_t count) {
  std::string b;
  PutU32(&b, frameNumber);
  b.push_back(static_cast<char>(count));
  return b;
}

// An entry of the section table: type and offset from the start of the body.
inline std::string TableEntry(uint8_t type, uint32_t offset) {
  std::string e(1, static_cast<char>(type));
  PutU32(&e, offset);
  return e;
}

// A frame packet body: head, table, then the sections back to back.
inline std::string FrameBody(uint32_t frameNumber, const std::vector<std::string>& sections) {
  std::string body = FrameHead(frameNumber, static_cast<uint8_t>(sections.size()));
  uint32_t offset = 5 + 5 * static_cast<uint32_t>(sections.size());
  for (const std::string& s : sections) {
    body += TableEntry(s.empty() ? 0 : static_cast<uint8_t>(s[0]), offset);
    offset += static_cast<uint32_t>(s.size());
  }
  for (const std::string& s : sections) body += s;
  return body;
}

// A data-bin body: its length, then `data`.
inline std::string DatabinBody(const std::string& data) {
  std::string b;
  PutU32(&b, static_cast<uint32_t>(data.size()));
  return b + data;
}

// The view records of a multi-view section: count, then {u16 kind, u32 w, u32 h}.
inline std::string ViewRecords(const std::vector<std::vector<uint32_t>>& views) {
  std::string r(1, static_cast<char>(views.size()));
  for (const auto& v : views) {
    PutU16(&r, static_cast<uint16_t>(v[0]));
    PutU32(&r, v[1]);
    PutU32(&r, v[2]);
  }
  return r;
}

}  // namespace pkttest
