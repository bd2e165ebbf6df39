#include "engine/CIOCPAnalyzer.h"

#include <cstring>
#include <new>

#include "engine/FaultDiag.h"
#include "kvtool/CLogger.h"

namespace {
// Through the library's allocation path, so that a failure is reported with
// its size; null when it cannot be had.
char* AllocBody() {
  try {
    return static_cast<char*>(qiv::KvAlloc(kMaxPacketSize));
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

int CIOCPAnalyzer::TakeHeaderPart(const char* data, int count) {
  int k = kPacketHeadSize - m_HeaderBytes;
  if (k > count) k = count;
  memcpy(m_Header + m_HeaderBytes, data, static_cast<size_t>(k));
  m_HeaderBytes += k;
  return k;
}

void CIOCPAnalyzer::RefuseHeader() {
  CLogger::Error(L"%s() line %d:数据包头无效, Tag=%u, PacketSize=%u", L"CIOCPAnalyzer::FillPacket", __LINE__,
                 static_cast<unsigned>(Header()->m_Tag), static_cast<unsigned>(Header()->m_TotalSize));
  Clear();
}
