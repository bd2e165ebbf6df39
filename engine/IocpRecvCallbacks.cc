// The engine's default data and UDP callbacks.
#include <cstring>

#include "engine/IocpCallbacks.h"
#include "engine/IocpRecvTest.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "engine/PerUdpIoContext.h"
#include "engine/PerUdpSocketContext.h"
#include "kvtool/CLogger.h"

namespace {

using analyzer_pieces::Narrow;

// Cleared after the handler, also when it raises.
template <class P>
struct ClearOnExit {
  CIOCPAnalyzer& a;
  ~ClearOnExit() { a.Clear<P>(); }
};

// Hands the complete packet in the analyzer to slot 0 and clears it.
template <class P>
inline void DeliverPacket(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks, const char* body, int bodyLength) {
  CIOCPAnalyzer& a = conn->m_Analyzer;
  PacketHandlerFn fn = hooks ? hooks->GetPacketHandler() : nullptr;
  if (fn) {
    ClearOnExit<P> clear{a};
    fn(conn, a.Header(), body, bodyLength);
  } else {
    a.Clear<P>();
  }
}

template <class P = Narrow>
inline void DeliverPacket(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks) {
  DeliverPacket<P>(conn, hooks, conn->m_Analyzer.Body(), conn->m_Analyzer.m_BodyBytes);
}

// Offset of the byte 02 of a 02 0F pair, or -1. Backwards from `failing`-1
// down to `lastStart`+2, then forwards from `failing` to `count`-2.
int FindTag(const unsigned char* p, int count, int failing, int lastStart) {
  // Stopping at lastStart + 2 keeps the search from returning to the last accepted position. With
  // lastStart 0 and failing 100, offsets 99 down to 2 are tried first, then 100 up to count - 2.
  for (int o = failing - 1; o >= lastStart + 2; --o)
    if (p[o] == 0x02 && o + 1 < count && p[o + 1] == 0x0F) return o;
  for (int o = failing; o <= count - 2; ++o)
    if (p[o] == 0x02 && p[o + 1] == 0x0F) return o;
  return -1;
}

// Where reassembly goes on after a resynchronisation: the start of the
// piece taken there and the position behind it; a position of -1 when the
// rest of the chunk is dropped.
struct Resumed {
  int lastStart;
  int pos;
};

// After an invalid header at `failing`: searches for a tag pair and resumes
// there. Out of line, so that the loop over good packets stays small.
__attribute__((noinline, cold)) Resumed Resync(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks, const char* data,
                                               int count, int failing, int lastStart) {
  CIOCPAnalyzer& a = conn->m_Analyzer;
  a.Clear();
  const int corrected = FindTag(reinterpret_cast<const unsigned char*>(data), count, failing, lastStart);
  if (corrected < 0 || corrected == failing) {
    CLogger::Error(L"%s() line %d:客户端 %s:%d 解析数据异常, 丢弃字节数:%d", L"OnIocpDataRecv", __LINE__,
                   conn->PeerIpW().c_str(), conn->PeerPort(), count - failing);
    return Resumed{lastStart, -1};
  }
  const int n = a.FillPacket(data + corrected, count - corrected);
  if (n <= 0) {
    a.Clear();
    CLogger::Error(L"%s() line %d:客户端 %s:%d 数据异常, 修正偏移值:%d, 丢弃字节数:%d", L"OnIocpDataRecv",
                   __LINE__, conn->PeerIpW().c_str(), conn->PeerPort(), corrected, count - failing);
    return Resumed{lastStart, -1};
  }
  if (a.IsComplete()) DeliverPacket(conn, hooks);
  CLogger::Error(L"%s() line %d:客户端 %s:%d 数据异常, 偏移值:%d, 修正后偏移值:%d, 成功解析",
                 L"OnIocpDataRecv", __LINE__, conn->PeerIpW().c_str(), conn->PeerPort(), failing, corrected);
  return Resumed{corrected, corrected + n};
}

// The chunk's loop, built with the pieces P.
template <class P>
__attribute__((always_inline)) inline void Receive(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks, const char* data,
                                                   int count) {
  CIOCPAnalyzer& a = conn->m_Analyzer;
  // Given back only once no receive is in a worker's hands.
  const char* const body = a.Body();
  int pos = 0;
  int lastStart = 0;
  while (pos < count) {
    // A packet begun in the last chunk, or behind a resynchronisation.
    if (a.m_HeaderBytes != 0) {
      int length;
      const int n = a.FillPacket<P>(data + pos, count - pos, &length);
      if (n <= 0) goto resync;
      lastStart = pos;
      pos += n;
      if (length < 0) continue;
      DeliverPacket<P>(conn, hooks, body, length);
    }
    // Cleared: the headers that lie whole in the chunk and are valid, as
    // most packets begin, each taken at once with its body or with the part
    // of it that is here; then fewer than 24 bytes, the start of a header.
    {
      const char* p = data + pos;
      const char* const end = data + count;
      const char* last = data + lastStart;
      for (;;) {
        const size_t left = static_cast<size_t>(end - p);
        if (left < static_cast<size_t>(kPacketHeadSize)) {
          if (left > 0) {
            a.StartHeader<P>(p, static_cast<int>(left));
            lastStart = static_cast<int>(p - data);
          }
          return;
        }
        uint16_t tag;
        uint32_t total;
        memcpy(&tag, p + offsetof(PacketHeader, m_Tag), sizeof(tag));
        memcpy(&total, p + offsetof(PacketHeader, m_TotalSize), sizeof(total));
        if (tag != kPacketTag || total - kMinPacketSize > kMaxPacketSize - kMinPacketSize) break;
        if (total > left) {
          // The rest comes with the next chunk.
          a.TakeFromHeader<P>(p, static_cast<int>(left) - kPacketHeadSize);
          return;
        }
        const int length = static_cast<int>(total) - kPacketHeadSize;
        a.TakeFromHeader<P>(p, length);
        last = p;
        p += total;
        DeliverPacket<P>(conn, hooks, body, length);  // cleared again
      }
      pos = static_cast<int>(p - data);
      lastStart = static_cast<int>(last - data);
    }
    // An invalid header: refused (and logged) as FillPacket refuses it.
    a.FillPacket(data + pos, count - pos);
  resync:
    const Resumed r = Resync(conn, hooks, data, count, pos, lastStart);
    if (r.pos < 0) return;
    lastStart = r.lastStart;
    pos = r.pos;
  }
}

__attribute__((noinline)) void ReceiveNarrow(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks, const char* data, int count) {
  Receive<Narrow>(conn, hooks, data, count);
}

#if defined(__x86_64__)
// The same loop built for AVX2, and for AVX-512BW (with VL and BMI2).
__attribute__((target("avx2"), flatten)) void ReceiveWide(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks,
                                                          const char* data, int count) {
  Receive<analyzer_pieces::Wide>(conn, hooks, data, count);
}
__attribute__((target("avx2,avx512bw,avx512vl,bmi2"), flatten)) void ReceiveMasked(_PER_SOCKET_CONTEXT* conn,
                                                                                   PacketHooks* hooks,
                                                                                   const char* data, int count) {
  Receive<analyzer_pieces::Masked>(conn, hooks, data, count);
}
#endif

}  // namespace

bool RecvPiecesSupported(RecvPieces pieces) {
#if defined(__x86_64__)
  switch (pieces) {
    case RecvPieces::Masked:
      return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("bmi2");
    case RecvPieces::Wide:
      return __builtin_cpu_supports("avx2");
    case RecvPieces::Narrow:
      return true;
  }
  return false;
#else
  return pieces == RecvPieces::Narrow;
#endif
}

void OnIocpDataRecvWith(RecvPieces pieces, _PER_SOCKET_CONTEXT* conn, const char* data, int count) {
  PacketHooks* hooks = PacketHooks::Get();
#if defined(__x86_64__)
  if (pieces == RecvPieces::Masked) return ReceiveMasked(conn, hooks, data, count);
  if (pieces == RecvPieces::Wide) return ReceiveWide(conn, hooks, data, count);
#endif
  ReceiveNarrow(conn, hooks, data, count);
}

void OnIocpDataRecv(_PER_SOCKET_CONTEXT* conn, const char* data, int count) {
  // The widest pieces this machine runs, found at the first chunk.
  static const RecvPieces widest = RecvPiecesSupported(RecvPieces::Masked) ? RecvPieces::Masked
                                   : RecvPiecesSupported(RecvPieces::Wide) ? RecvPieces::Wide
                                                                            : RecvPieces::Narrow;
  OnIocpDataRecvWith(widest, conn, data, count);
}

int OnIocpUdpRecv(_PER_UDP_SOCKET_CONTEXT* udp, _PER_UDP_IO_CONTEXT* io, int count) {
  PacketHooks* hooks = PacketHooks::Get();
  UdpHandlerFn fn = hooks ? hooks->GetUdpHandler() : nullptr;
  if (!fn) return 0;
  // The handler gets pointers to the data held by io, not copies.
  return fn(udp, io->m_szBuffer, count, &io->m_PeerAddr, io->m_bInjected);
}
