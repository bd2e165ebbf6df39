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

int CIOCPAnalyzer::FillHeader(const char* data, int count) {
  int k = kPacketHeadSize - m_HeaderBytes;
  if (k > count) k = count;
  if (k == kPacketHeadSize)
    memcpy(m_Header, data, kPacketHeadSize);  // a whole header: one fixed-size copy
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
  return k + (count > k ? TakeBody(data + k, count - k) : 0);
}
