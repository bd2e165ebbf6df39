#include "engine/PerSocketContext.h"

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

bool _PER_SOCKET_CONTEXT::ReleaseBuffers() {
  if (m_bBuffersReleased.load()) return true;
  plat::CsGuard g(m_csSend);
  // A send being started holds the in-flight word before it leaves the
  // queue; posted and completing I/O hold the pending count.
  if (!IsClosed() || m_nPendingIo.load() > 0 || m_nSendInFlight.load() > 0) return false;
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

void _PER_SOCKET_CONTEXT::Close() {
  HardCloseSocket(m_Socket);
}

std::string _PER_SOCKET_CONTEXT::PeerIp() const { return plat::AddrToString(m_ClientAddr); }

std::wstring _PER_SOCKET_CONTEXT::PeerIpW() const {
  std::string s = PeerIp();
  return std::wstring(s.begin(), s.end());
}

int _PER_SOCKET_CONTEXT::PeerPort() const { return plat::AddrPort(m_ClientAddr); }
