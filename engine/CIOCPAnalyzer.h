// Reassembly of one connection's byte stream into packets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/AnalyzerPieces.h"
#include "engine/PacketHeader.h"

// NOT thread safe: a connection's chunks are fed on one worker at a time.
// Header and counts fill the first 32 bytes, aligned so that they are set
// and cleared within one cache line. The copying members take the pieces P
// to copy with (analyzer_pieces); the caller picks them for its build.
class alignas(32) CIOCPAnalyzer {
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
    int length;
    return FillPacket<analyzer_pieces::Narrow>(data, count, &length);
  }
  // The same, and `*length` is the body length when the packet is now
  // complete, else -1.
  template <class P>
  int FillPacket(const char* data, int count, int* length) {
    *length = -1;
    if (count <= 0) return 0;
    const int held = m_HeaderBytes;
    if (held == kPacketHeadSize) return TakeBody<P>(data, count, Header()->m_TotalSize, m_BodyBytes, length);
    int k = kPacketHeadSize - held;
    if (k > count) k = count;
    if (held == 0)
      P::StartHeader(State(), data, k);
    else
      P::AddHeaderBytes(State(), data, held, k);
    if (held + k < kPacketHeadSize) return k;
    const uint32_t total = Header()->m_TotalSize;
    if (Header()->m_Tag != kPacketTag || total < kMinPacketSize || total > kMaxPacketSize) return RefuseHeader();
    if (total == kMinPacketSize) *length = 0;
    return k + (count > k ? TakeBody<P>(data + k, count - k, total, 0, length) : 0);
  }
  // What FillPacket does on a cleared analyzer when `data` begins with a
  // valid header and `body` bytes of its body follow it (all of the body or
  // its first part): the header at once, then those body bytes.
  // REQUIRES: m_HeaderBytes == 0; the header valid; body from 0 to its
  // total size minus 24.
  template <class P>
  void TakeFromHeader(const char* data, int body) {
    const long long counts = static_cast<long long>(static_cast<uint64_t>(static_cast<uint32_t>(body)) << 32 |
                                                    static_cast<uint32_t>(kPacketHeadSize));
    P::SetState(State(), data, counts);
    if (m_pBody) P::Copy(m_pBody, data + kPacketHeadSize, static_cast<size_t>(body));
  }
  // What FillPacket does on a cleared analyzer with fewer than 24 bytes.
  // REQUIRES: m_HeaderBytes == 0; count from 1 to 23.
  template <class P>
  void StartHeader(const char* data, int count) {
    P::StartHeader(State(), data, count);
  }
  bool IsComplete() const {
    return m_HeaderBytes == kPacketHeadSize &&
           static_cast<uint32_t>(m_BodyBytes) + kPacketHeadSize >= Header()->m_TotalSize;
  }
  // Counts to 0 and the header zeroed; the body's contents stay.
  template <class P = analyzer_pieces::Narrow>
  void Clear() {
    P::ZeroState(State());
  }

  const PacketHeader* Header() const { return reinterpret_cast<const PacketHeader*>(m_Header); }
  const char* Body() const { return m_pBody; }
  bool HasBodyBuffer() const { return m_pBody != nullptr; }
  // Gives the body buffer back (closed connections); later bodies are
  // counted but not kept.
  void ReleaseBody();

 private:
  // An invalid header just completed: logged, cleared; 0.
  int RefuseHeader();
  // Body bytes behind a complete header of `total` bytes, of whose body
  // `held` bytes are held.
  template <class P>
  int TakeBody(const char* data, int count, uint32_t total, int held, int* length) {
    const int want = static_cast<int>(total) - kPacketHeadSize - held;
    int m = want < count ? want : count;
    if (m <= 0) return 0;
    if (m_pBody) P::Copy(m_pBody + held, data, static_cast<size_t>(m));
    m_BodyBytes = held + m;
    if (m == want) *length = held + m;
    return m;
  }
  // Header and both counts, 32 bytes in a row.
  char* State() { return reinterpret_cast<char*>(this) + offsetof(CIOCPAnalyzer, m_Header); }

 public:
  uint8_t m_Header[kPacketHeadSize];
  int m_HeaderBytes;
  int m_BodyBytes;
  char* m_pBody;
};
static_assert(offsetof(CIOCPAnalyzer, m_BodyBytes) + sizeof(int) == 32, "header and counts fill 32 bytes");
