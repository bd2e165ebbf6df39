#include "engine/PerSocketContext.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/HardClose.h"
#include "kvtool/CLogger.h"
#include "messages/FrameBuffer.h"

_PER_SOCKET_CONTEXT::_PER_SOCKET_CONTEXT()
    : m_Socket(plat::kInvalidSocket),
      m_ClientAddr(),
      m_ConnParam(0),
      m_nSendInFlight(0),
      m_nRecvPosted(0),
      m_dwLastActivity(0),
      m_nWarnings(0),
      m_dwFlags(0),
      m_nExceptions(0),
      m_nUseCount(0),
      m_pSendingIo(nullptr),
      m_nPendingIo(0),
      m_bBuffersReleased(false) {
  memset(m_SerialNo, 0, sizeof(m_SerialNo));
}


_PER_SOCKET_CONTEXT::~_PER_SOCKET_CONTEXT() {
  Close();
  {
    plat::CsGuard g(m_csSend);
    DropQueuedFramesLocked();
  }
  CLogger::Trace(L"%s() line %d:DELETE PER_SOCKET_CONTEXT:%llx",
                 L"_PER_SOCKET_CONTEXT::~_PER_SOCKET_CONTEXT", __LINE__,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
}

bool _PER_SOCKET_CONTEXT::ReleaseBuffers(int held) {
  if (m_bBuffersReleased.load()) return true;
  plat::CsGuard g(m_csSend);
  // A send being started holds the in-flight word before it leaves the
  // queue; posted and completing I/O hold the pending count.
  if (!IsClosed() || m_nPendingIo.load() > held || m_nSendInFlight.load() > 0) return false;
  if (m_bBuffersReleased.exchange(true)) return true;
  DropQueuedFramesLocked();
  m_Analyzer.ReleaseBody();
  m_IoPool.Trim();
  return true;
}

_PER_IO_CONTEXT* _PER_SOCKET_CONTEXT::GetIoContext() {
  _PER_IO_CONTEXT* io = m_IoPool.Get();
  if (io) io->m_Socket = m_Socket.load();
  return io;
}

void _PER_SOCKET_CONTEXT::DropQueuedFramesLocked() {
  for (_PER_IO_CONTEXT* io : m_SendQueue) {
    if (io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) io->m_pFrameBuffer->ReleaseUse();
    io->m_pFrameBuffer = nullptr;
  }
  m_SendQueue.clear();
  _PER_IO_CONTEXT* sending = m_pSendingIo.exchange(nullptr);
  if (sending && sending->m_BufKind == IoBufFrame && sending->m_pFrameBuffer) {
    sending->m_pFrameBuffer->ReleaseUse();
    sending->m_pFrameBuffer = nullptr;
  }
}

void _PER_SOCKET_CONTEXT::PushSend(_PER_IO_CONTEXT* io) { m_SendQueue.push_back(io); }

_PER_IO_CONTEXT* _PER_SOCKET_CONTEXT::PopSend() {
  plat::CsGuard g(m_csSend);
  if (m_SendQueue.empty()) return nullptr;
  _PER_IO_CONTEXT* io = m_SendQueue.front();
  m_SendQueue.pop_front();
  return io;
}

int _PER_SOCKET_CONTEXT::QueuedCount() {
  plat::CsGuard g(m_csSend);
  return static_cast<int>(m_SendQueue.size());
}

_PER_IO_CONTEXT* _PER_SOCKET_CONTEXT::TakeQueuedFrameLocked() {
  for (auto it = m_SendQueue.begin(); it != m_SendQueue.end(); ++it) {
    if ((*it)->m_BufKind != IoBufFrame) continue;
    _PER_IO_CONTEXT* io = *it;
    m_SendQueue.erase(it);
    return io;
  }
  return nullptr;
}

int _PER_SOCKET_CONTEXT::DrainSendQueue(void (*each)(_PER_IO_CONTEXT* io)) {
  plat::CsGuard g(m_csSend);
  const int count = static_cast<int>(m_SendQueue.size());
  for (_PER_IO_CONTEXT* io : m_SendQueue) each(io);
  m_SendQueue.clear();
  return count;
}

void _PER_SOCKET_CONTEXT::BoundUnsentFramesLocked(uint32_t frameBytes, uint32_t frames) {
  m_nFrameBytes = m_nFrameBytes == 0 ? frameBytes : m_nFrameBytes - m_nFrameBytes / 8 + frameBytes / 8;
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(m_nFrameBytes) * frames, INT32_MAX);
  const uint64_t set = m_nNotSentLowWater;
  if (want == 0 || (set != 0 && want * 4 >= set * 3 && want * 4 <= set * 5)) return;
  if (plat::SetNotSentLowWater(m_Socket.load(), static_cast<int>(want)) == 0)
    m_nNotSentLowWater = static_cast<uint32_t>(want);
}

void _PER_SOCKET_CONTEXT::Close() {
  HardCloseSocket(m_Socket);
}

std::string _PER_SOCKET_CONTEXT::PeerIp() const { return plat::AddrToString(m_ClientAddr); }

std::wstring _PER_SOCKET_CONTEXT::PeerIpW() const {
  std::string s = PeerIp();
  // Widening byte by byte is enough, since a dotted address is plain ASCII.
  return std::wstring(s.begin(), s.end());
}

int _PER_SOCKET_CONTEXT::PeerPort() const { return plat::AddrPort(m_ClientAddr); }
