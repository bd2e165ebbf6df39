// The 24-byte header ahead of every TCP packet, little-endian on the wire.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct PacketHeader {
  uint16_t m_Tag;        // 0x0F02, bytes 02 0F
  uint16_t m_Type;       // MessageType
  uint32_t m_SourceId;   // station id of the sender
  uint32_t m_TotalSize;  // header and body, 24 to 512000
  uint32_t m_Tick;       // sender's millisecond tick
  uint32_t m_Reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(PacketHeader) == 24, "PacketHeader is 24 bytes");

constexpr int kPacketHeadSize = 24;
constexpr uint16_t kPacketTag = 0x0F02;
constexpr uint32_t kMinPacketSize = 24;
constexpr uint32_t kMaxPacketSize = 512000;
