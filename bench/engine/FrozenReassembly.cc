#include "bench/engine/FrozenReassembly.h"

#include <cstring>

#include "engine/PerSocketContext.h"
#include "kvtool/CLogger.h"

namespace frozen {

Analyzer::Analyzer() : m_HeaderBytes(0), m_BodyBytes(0), m_pBody(new char[kMaxPacketSize]) {
  memset(m_Header, 0, sizeof(m_Header));
}

Analyzer::~Analyzer() { delete[] m_pBody; }

bool Analyzer::IsComplete() const {
  return m_HeaderBytes == kPacketHeadSize &&
         static_cast<uint32_t>(m_BodyBytes) + kPacketHeadSize >= Header()->m_TotalSize;
}

void Analyzer::Clear() {
  m_HeaderBytes = 0;
  m_BodyBytes = 0;
  memset(m_Header, 0, sizeof(m_Header));
}

// It lived in a file of its own, so it was never inlined into the loop.
__attribute__((noinline)) int Analyzer::FillPacket(const char* data, int count) {
  if (count <= 0) return 0;
  int k = 0;
  if (m_HeaderBytes < kPacketHeadSize) {
    k = kPacketHeadSize - m_HeaderBytes;
    if (k > count) k = count;
    if (k == kPacketHeadSize)
      memcpy(m_Header, data, kPacketHeadSize);
    else
      memcpy(m_Header + m_HeaderBytes, data, k);
    m_HeaderBytes += k;
    if (m_HeaderBytes < kPacketHeadSize) return k;
    uint16_t tag = Header()->m_Tag;
    uint32_t size = Header()->m_TotalSize;
    if (tag != kPacketTag || size < kMinPacketSize || size > kMaxPacketSize) {
      CLogger::Error(L"%s() line %d:数据包头无效, Tag=%u, PacketSize=%u", L"CIOCPAnalyzer::FillPacket",
                     __LINE__, static_cast<unsigned>(tag), static_cast<unsigned>(size));
      Clear();
      return 0;
    }
  }
  int want = static_cast<int>(Header()->m_TotalSize) - kPacketHeadSize - m_BodyBytes;
  int m = count - k;
  if (m > want) m = want;
  if (m > 0) {
    if (m_pBody) memcpy(m_pBody + m_BodyBytes, data + k, m);
    m_BodyBytes += m;
  } else {
    m = 0;
  }
  return k + m;
}

namespace {

__attribute__((noinline)) void DeliverPacket(_PER_SOCKET_CONTEXT* conn, Analyzer& a, PacketHooks* hooks) {
  PacketHandlerFn fn = hooks ? hooks->GetPacketHandler() : nullptr;
  if (fn) {
    struct ClearOnExit {
      Analyzer& a;
      ~ClearOnExit() { a.Clear(); }
    } clear{a};
    fn(conn, a.Header(), a.m_pBody, a.m_BodyBytes);
  } else {
    a.Clear();
  }
}

int FindTag(const unsigned char* p, int count, int failing, int lastStart) {
  for (int o = failing - 1; o >= lastStart + 2; --o)
    if (p[o] == 0x02 && o + 1 < count && p[o + 1] == 0x0F) return o;
  for (int o = failing; o <= count - 2; ++o)
    if (p[o] == 0x02 && p[o + 1] == 0x0F) return o;
  return -1;
}

}  // namespace

__attribute__((noinline)) void OnDataRecv(_PER_SOCKET_CONTEXT* conn, Analyzer& a, const char* data, int count) {
  PacketHooks* hooks = PacketHooks::Get();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  int pos = 0;
  int lastStart = 0;
  while (pos < count) {
    int n = a.FillPacket(data + pos, count - pos);
    if (n > 0) {
      lastStart = pos;
      pos += n;
      if (a.IsComplete()) DeliverPacket(conn, a, hooks);
      continue;
    }
    a.Clear();
    const int failing = pos;
    const int corrected = FindTag(p, count, failing, lastStart);
    if (corrected < 0 || corrected == failing) {
      CLogger::Error(L"%s() line %d:客户端 %s:%d 解析数据异常, 丢弃字节数:%d", L"OnIocpDataRecv", __LINE__,
                     conn->PeerIpW().c_str(), conn->PeerPort(), count - failing);
      return;
    }
    n = a.FillPacket(data + corrected, count - corrected);
    if (n <= 0) {
      a.Clear();
      CLogger::Error(L"%s() line %d:客户端 %s:%d 数据异常, 修正偏移值:%d, 丢弃字节数:%d", L"OnIocpDataRecv",
                     __LINE__, conn->PeerIpW().c_str(), conn->PeerPort(), corrected, count - failing);
      return;
    }
    lastStart = corrected;
    pos = corrected + n;
    if (a.IsComplete()) DeliverPacket(conn, a, hooks);
    CLogger::Error(L"%s() line %d:客户端 %s:%d 数据异常, 偏移值:%d, 修正后偏移值:%d, 成功解析",
                   L"OnIocpDataRecv", __LINE__, conn->PeerIpW().c_str(), conn->PeerPort(), failing, corrected);
  }
}

}  // namespace frozen
