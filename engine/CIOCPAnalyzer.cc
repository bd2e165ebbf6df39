#include "engine/CIOCPAnalyzer.h"

#include <cstring>
#include <new>

#include "engine/FaultDiag.h"
#include "kvtool/CLogger.h"

namespace {
// Through the library's allocation path, so that a failure is reported with
// its size; null when it cannot be had. On a cache line, so that the body
// copies' wide pieces from its start do not straddle lines.
char* AllocBody() {
  try {
    return static_cast<char*>(qiv::KvAlloc(kMaxPacketSize, 64));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

CIOCPAnalyzer::CIOCPAnalyzer()
    : m_HeaderBytes(0), m_BodyBytes(0), m_pBody(AllocBody()) {
  memset(m_Header, 0, sizeof(m_Header));
}

CIOCPAnalyzer::~CIOCPAnalyzer() { qiv::KvFree(m_pBody); }

void CIOCPAnalyzer::ReleaseBody() {
  qiv::KvFree(m_pBody);
  m_pBody = nullptr;
}

__attribute__((cold)) int CIOCPAnalyzer::RefuseHeader() {
  CLogger::Error(L"%s() line %d:数据包头无效, Tag=%u, PacketSize=%u", L"CIOCPAnalyzer::FillPacket", __LINE__,
                 static_cast<unsigned>(Header()->m_Tag), static_cast<unsigned>(Header()->m_TotalSize));
  Clear();
  return 0;
}
