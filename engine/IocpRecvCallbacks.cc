// The engine's default data and UDP callbacks.
#include <cstring>

#include "engine/IocpCallbacks.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "engine/PerUdpIoContext.h"
#include "engine/PerUdpSocketContext.h"
#include "kvtool/CLogger.h"

namespace {

inline void DeliverPacket(_PER_SOCKET_CONTEXT* conn, PacketHooks* hooks) {
  CIOCPAnalyzer& a = conn->m_Analyzer;
  PacketHandlerFn fn = hooks ? hooks->GetPacketHandler() : nullptr;
  if (fn) {
    // Cleared after the handler, also when it raises.
    struct ClearOnExit {
      CIOCPAnalyzer& a;
      ~ClearOnExit() { a.Clear(); }
    } clear{a};
    fn(conn, a.Header(), a.Body(), a.m_BodyBytes);
  } else {
    a.Clear();
  }
}

// Offset of the byte 02 of a 02 0F pair, or -1. Backwards from `failing`-1
// down to `lastStart`+2, then forwards from `failing` to `count`-2.
int FindTag(const unsigned char* p, int count, int failing, int lastStart) {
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

}  // namespace

void OnIocpDataRecv(_PER_SOCKET_CONTEXT* conn, const char* data, int count) {
  PacketHooks* hooks = PacketHooks::Get();
  CIOCPAnalyzer& a = conn->m_Analyzer;
  int pos = 0;
  int lastStart = 0;
  while (pos < count) {
    // A body that goes on from the last chunk.
    if (a.m_HeaderBytes == kPacketHeadSize) {
      const int n = a.FillPacket(data + pos, count - pos);
      if (n > 0) {
        lastStart = pos;
        pos += n;
        if (a.IsComplete()) DeliverPacket(conn, hooks);
        continue;
      }
    }
    // Valid headers whole in the chunk on a cleared analyzer, as most
    // packets begin: each taken at once with its body, or with the part of
    // it that is here (anything else goes the long way).
    if (a.m_HeaderBytes == 0) {
      while (count - pos >= kPacketHeadSize) {
        uint16_t tag;
        uint32_t total;
        memcpy(&tag, data + pos, sizeof(tag));
        memcpy(&total, data + pos + 8, sizeof(total));
        if (tag != kPacketTag || total < kMinPacketSize || total > kMaxPacketSize) break;
        const int n = a.TakeFromHeader(data + pos, count - pos, total);
        lastStart = pos;
        pos += n;
        if (static_cast<uint32_t>(n) != total) break;  // the rest comes with the next chunk
        DeliverPacket(conn, hooks);                    // cleared again
      }
      if (pos >= count) break;
    }
    int n = a.FillPacket(data + pos, count - pos);
    if (n > 0) {
      lastStart = pos;
      pos += n;
      if (a.IsComplete()) DeliverPacket(conn, hooks);
      continue;
    }
    const Resumed r = Resync(conn, hooks, data, count, pos, lastStart);
    if (r.pos < 0) return;
    lastStart = r.lastStart;
    pos = r.pos;
  }
}

int OnIocpUdpRecv(_PER_UDP_SOCKET_CONTEXT* udp, _PER_UDP_IO_CONTEXT* io, int count) {
  PacketHooks* hooks = PacketHooks::Get();
  UdpHandlerFn fn = hooks ? hooks->GetUdpHandler() : nullptr;
  if (!fn) return 0;
  return fn(udp, io->m_szBuffer, count, &io->m_PeerAddr, io->m_bInjected);
}
