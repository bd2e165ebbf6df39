// Reassembly of one connection's byte stream into packets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  int FillPacket(const char* data, int count) {
    if (count <= 0) return 0;
    if (m_HeaderBytes == kPacketHeadSize) return TakeBody(data, count);
    return FillHeader(data, count);
  }
  // What FillPacket does on a cleared analyzer when `data` begins with a
  // valid header of `total` bytes: the header at once, then as much of the
  // body as the `count` bytes hold. Returns the bytes taken.
  // REQUIRES: m_HeaderBytes == 0; count >= 24; total from 24 to 512000.
  int TakeFromHeader(const char* data, int count, uint32_t total) {
    int body = static_cast<int>(total) - kPacketHeadSize;
    if (body > count - kPacketHeadSize) body = count - kPacketHeadSize;
#if defined(__SSE2__)
    // Header and counts lie in 32 bytes in a row: two stores.
    int64_t tail;
    memcpy(&tail, data + 16, sizeof(tail));
    const int64_t counts = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(body)) << 32 |
                                                static_cast<uint32_t>(kPacketHeadSize));
    char* state = reinterpret_cast<char*>(this) + offsetof(CIOCPAnalyzer, m_Header);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 16), _mm_set_epi64x(counts, tail));
#else
    memcpy(m_Header, data, kPacketHeadSize);
    m_HeaderBytes = kPacketHeadSize;
    m_BodyBytes = body;
#endif
    if (m_pBody && body > 0) CopyBytes(m_pBody, data + kPacketHeadSize, static_cast<size_t>(body));
    return kPacketHeadSize + body;
  }
  bool IsComplete() const {
    return m_HeaderBytes == kPacketHeadSize &&
           static_cast<uint32_t>(m_BodyBytes) + kPacketHeadSize >= Header()->m_TotalSize;
  }
  // Counts to 0 and the header zeroed; the body's contents stay.
  void Clear() {
#if defined(__SSE2__)
    char* state = reinterpret_cast<char*>(this) + offsetof(CIOCPAnalyzer, m_Header);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 16), _mm_setzero_si128());
#else
    m_HeaderBytes = 0;
    m_BodyBytes = 0;
    memset(m_Header, 0, sizeof(m_Header));
#endif
  }

  const PacketHeader* Header() const { return reinterpret_cast<const PacketHeader*>(m_Header); }
  const char* Body() const { return m_pBody; }
  bool HasBodyBuffer() const { return m_pBody != nullptr; }
  // Gives the body buffer back (closed connections); later bodies are
  // counted but not kept.
  void ReleaseBody();

 private:
  // The header's missing bytes, its test, then body bytes.
  int FillHeader(const char* data, int count);
  // Body bytes behind a complete header.
  int TakeBody(const char* data, int count) {
    int m = static_cast<int>(Header()->m_TotalSize) - kPacketHeadSize - m_BodyBytes;
    if (m > count) m = count;
    if (m <= 0) return 0;
    if (m_pBody) CopyBytes(m_pBody + m_BodyBytes, data, static_cast<size_t>(m));
    m_BodyBytes += m;
    return m;
  }
  // memcpy, with the short copies of most packets' bodies done in place in
  // 16-byte pieces (the last one overlapping) instead of by a call.
  static void CopyBytes(char* to, const char* from, size_t n) {
#if defined(__SSE2__)
    if (n >= 16 && n <= 256) {
      // Up to 128 bytes in straight lines of 16-byte pieces from both ends
      // (they overlap in the middle), longer ones in steps.
      if (n <= 32) {
        Copy16(to, from, 0);
        Copy16(to, from, n - 16);
      } else if (n <= 64) {
        Copy16(to, from, 0);
        Copy16(to, from, 16);
        Copy16(to, from, n - 32);
        Copy16(to, from, n - 16);
      } else if (n <= 128) {
        for (size_t i = 0; i < 64; i += 16) Copy16(to, from, i);
        for (size_t i = 64; i > 0; i -= 16) Copy16(to, from, n - i);
      } else {
        size_t i = 0;
        for (; i + 16 < n; i += 16) Copy16(to, from, i);
        Copy16(to, from, n - 16);
      }
      return;
    }
#endif
    memcpy(to, from, n);
  }
#if defined(__SSE2__)
  static void Copy16(char* to, const char* from, size_t at) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
  }
#endif

 public:
  uint8_t m_Header[kPacketHeadSize];
  int m_HeaderBytes;
  int m_BodyBytes;
  char* m_pBody;
};
