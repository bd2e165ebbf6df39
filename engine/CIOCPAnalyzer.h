// Reassembly of one connection's byte stream into packets.
#pragma once
#include <cstddef>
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
  inline int FillPacket(const char* data, int count);
  // When nothing is held and `data` begins with a whole valid packet, takes
  // that packet as FillPacket would (the analyzer is then complete) and
  // returns its size; otherwise takes nothing and returns 0.
  int TakeWholePacket(const char* data, int count) {
    if (m_HeaderBytes != 0 || count < kPacketHeadSize) return 0;
    uint16_t tag;
    uint32_t total;
    memcpy(&tag, data + offsetof(PacketHeader, m_Tag), sizeof(tag));
    memcpy(&total, data + offsetof(PacketHeader, m_TotalSize), sizeof(total));
    if (tag != kPacketTag || total < kMinPacketSize || total > kMaxPacketSize ||
        static_cast<uint32_t>(count) < total)
      return 0;
    const int body = static_cast<int>(total) - kPacketHeadSize;
    memcpy(m_Header, data, kPacketHeadSize);
    if (m_pBody) memcpy(m_pBody, data + kPacketHeadSize, static_cast<size_t>(body));
    m_HeaderBytes = kPacketHeadSize;
    m_BodyBytes = body;
    return static_cast<int>(total);
  }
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

 private:
  // The header's missing bytes (up to `count`) behind those held; returns
  // how many were copied.
  int TakeHeaderPart(const char* data, int count);
  // Logs the header just completed as invalid and clears.
  void RefuseHeader();
  // Body bytes from `data`, at most `count`, behind those held; returns
  // how many were taken.
  int TakeBody(const char* data, int count) {
    int m = static_cast<int>(Header()->m_TotalSize) - kPacketHeadSize - m_BodyBytes;
    if (m > count) m = count;
    if (m <= 0) return 0;
    if (m_pBody) CopyBytes(m_pBody + m_BodyBytes, data, static_cast<size_t>(m));
    m_BodyBytes += m;
    return m;
  }
  // memcpy, with the short copies of small bodies done in line.
  static void CopyBytes(char* dst, const char* src, size_t n) {
    if (n > 128) {
      memcpy(dst, src, n);
    } else if (n >= 16) {
      // 16-byte blocks from the front; the last one ends at the end.
      for (size_t i = 0; i + 16 < n; i += 16) memcpy(dst + i, src + i, 16);
      memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
      memcpy(dst, src, 8);
      memcpy(dst + n - 8, src + n - 8, 8);
    } else {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
  }
  static bool Valid(const PacketHeader& h) {
    return h.m_Tag == kPacketTag && h.m_TotalSize >= kMinPacketSize && h.m_TotalSize <= kMaxPacketSize;
  }
};

// In line: the data callback's loop runs it once per packet.
int CIOCPAnalyzer::FillPacket(const char* data, int count) {
  if (count <= 0) return 0;
  int k = 0;
  if (m_HeaderBytes < kPacketHeadSize) {
    if (m_HeaderBytes == 0 && count >= kPacketHeadSize) {
      // A whole header: one fixed-size copy, tested from the copy in hand.
      PacketHeader h;
      memcpy(&h, data, kPacketHeadSize);
      memcpy(m_Header, &h, kPacketHeadSize);
      m_HeaderBytes = kPacketHeadSize;
      if (!Valid(h)) {
        RefuseHeader();
        return 0;
      }
      k = kPacketHeadSize;
    } else {
      k = TakeHeaderPart(data, count);
      if (m_HeaderBytes < kPacketHeadSize) return k;
      if (!Valid(*Header())) {
        RefuseHeader();
        return 0;
      }
    }
  }
  return k + TakeBody(data + k, count - k);
}
