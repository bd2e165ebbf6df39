// Outgoing links, lookups, closing, the link watch, reconnection, deferred
// release and the classification of failed completions.

#include <new>
#include <vector>

#include "engine/CIOCP.h"
#include "engine/CrashFilter.h"
#include "engine/IocpLog.h"
#include "engine/WSAErrorText.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {
// At more than 10 s between tries, 8640 tries last about a day (86400 s).
constexpr int32_t kReconnectTries = 8640;
constexpr int32_t kReconnectIntervalMs = 10000;
constexpr int32_t kWarnStepMs = 10000;
constexpr int32_t kWarnResetMs = 5000;
constexpr int32_t kIdleLimitMs = 30000;
constexpr int32_t kReleaseDelayMs = 30000;
constexpr int32_t kEarlyReleaseMs = 5000;
constexpr int kProbeSendTimeoutMs = 5000;
constexpr int kDefaultSendTimeoutMs = 30000;
}  // namespace

bool CIOCP::ConnectTo(const char* address, int port, _PER_SOCKET_CONTEXT** out) {
  const char* text = address ? address : "";
  std::wstring textW = plat::Utf8ToWide(text);
  // As inet_addr reads it: 255.255.255.255 is refused too.
  sockaddr_in peer;
  if (!plat::ParseAddr(text, static_cast<uint16_t>(port), &peer) || peer.sin_addr.s_addr == INADDR_NONE) {
    IOCP_LOG_SHOW(Error, L"CIOCP::ConnectTo", L"错误：无效的服务器地址[%s:%d].\n", textW.c_str(), port);
    return false;
  }
  {
    // Reuse counts up only under the list lock and while the socket is valid.
    plat::CsGuard g(m_csConnList);
    for (_PER_SOCKET_CONTEXT* c : m_ConnList) {
      if (!c->IsClosed() && c->PeerIp() == text && c->PeerPort() == port) {
        c->m_nUseCount.fetch_add(1);
        if (out) *out = c;
        return true;
      }
    }
  }
  _PER_SOCKET_CONTEXT* ctx = new (std::nothrow) _PER_SOCKET_CONTEXT();
  if (out) *out = ctx;
  if (!ctx) return false;
  if (!ctx->m_Analyzer.HasBodyBuffer()) {
    delete ctx;
    if (out) *out = nullptr;
    return false;
  }
  plat::SOCKET s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) {
    IOCP_LOG_SHOW(Error, L"CIOCP::ConnectTo", L"错误：初始化Socket失败，错误信息：%d\n",
                  static_cast<int>(plat::GetLastSocketError()));
    delete ctx;
    if (out) *out = nullptr;
    return false;
  }
  ctx->m_ClientAddr = peer;
  if (plat::ConnectWithTimeout(s, ctx->m_ClientAddr, m_dwConnectTimeout) != 0) {
    int code = static_cast<int>(plat::GetLastSocketError());
    plat::CloseSocket(s);
    IOCP_LOG_SHOW(Error, L"CIOCP::ConnectTo", L"错误：连接至%s:%d失败. 代码：%d-%s\n", textW.c_str(), port, code,
                  GetWSAErrorText(code).c_str());
    delete ctx;
    if (out) *out = nullptr;
    return false;
  }
  ctx->m_Socket.store(s);
  ctx->m_nUseCount.fetch_add(1);
  ctx->m_dwFlags.store(ConnOutgoing | ConnReconnect);
  if (!_AssociateWithIOCP(s, reinterpret_cast<uintptr_t>(ctx))) {
    delete ctx;
    if (out) *out = nullptr;
    return false;
  }
  _PER_IO_CONTEXT* io = ctx->GetIoContext();
  if (!io) {
    delete ctx;
    if (out) *out = nullptr;
    return false;
  }
  ctx->m_dwLastActivity.store(plat::GetTickCount());
  // Pending until the first receive is posted: a close meanwhile leaves its
  // buffers alone.
  ctx->m_nPendingIo.fetch_add(1);
  // Listed before the first receive, so that a peer closing at once finds it.
  {
    plat::CsGuard g(m_csConnList);
    m_ConnList.push_back(ctx);
  }
  if (!_PostRecv(ctx, io)) {
    ctx->m_IoPool.Release(io);
    ctx->m_dwFlags.store(0);  // released later, never reconnected
    _CloseConnection(ctx);
    _PendingIoDone(ctx);
    if (out) *out = nullptr;
    return false;
  }
  _PendingIoDone(ctx);
  _Notify(NotifyConnected, 1, reinterpret_cast<intptr_t>(ctx));
  return true;
}

_PER_SOCKET_CONTEXT* CIOCP::FindConnection(const char* address, int port) {
  if (!address) return nullptr;
  plat::CsGuard g(m_csConnList);
  for (_PER_SOCKET_CONTEXT* c : m_ConnList)
    if (c->PeerIp() == address && c->PeerPort() == port) return c;
  return nullptr;
}

_PER_SOCKET_CONTEXT* CIOCP::FindConnectionBySocket(plat::SOCKET s) {
  plat::CsGuard g(m_csConnList);
  for (_PER_SOCKET_CONTEXT* c : m_ConnList)
    if (c->m_Socket.load() == s) return c;
  return nullptr;
}

// Compares pointers without following conn, so it can be asked about a context that may already be
// freed.
bool CIOCP::_IsListed(_PER_SOCKET_CONTEXT* conn) {
  plat::CsGuard g(m_csConnList);
  for (_PER_SOCKET_CONTEXT* c : m_ConnList)
    if (c == conn) return true;
  return false;
}

// Whoever erases the connection from m_ConnList does the closing; a second caller no longer finds
// it and returns, so it is filed once. The list lock is released before the reconnect or deferred
// lock is taken.
void CIOCP::_CloseConnection(_PER_SOCKET_CONTEXT* conn) {
  if (!conn) return;
  plat::SOCKET old;
  {
    plat::CsGuard g(m_csConnList);
    auto it = m_ConnList.begin();
    while (it != m_ConnList.end() && *it != conn) ++it;
    if (it == m_ConnList.end()) return;
    m_ConnList.erase(it);
    // Read before Close, so that the reconnect record can name the link by the socket it had.
    old = conn->m_Socket.load();
    conn->Close();
  }
  uint32_t flags = conn->m_dwFlags.load();
  if ((flags & ConnOutgoing) && (flags & ConnReconnect)) {
    plat::CsGuard g(m_csReconnect);
    // The last try is set to now, so the first attempt comes more than 10 s after the close. The
    // announced mark of 0 leaves the disconnect notices to _ProcReconnect.
    m_ReconnectList.push_back(ReconnectRecord{conn, old, plat::GetTickCount(), kReconnectTries, 0});
  } else {
    plat::CsGuard g(m_csDeferred);
    m_DeferredList.push_back(DeferredReleaseRecord{conn, plat::GetTickCount(), 0});
  }
}

// Gives back one use: -1 when no open link has this socket, 0 while others still use it, 1 when
// this was the last use and the link was closed. After two ConnectTo calls that share a link, the
// first call returns 0 and the second 1.
int CIOCP::DisconnectUse(plat::SOCKET s) {
  _PER_SOCKET_CONTEXT* closed = nullptr;
  {
    plat::CsGuard g(m_csConnList);
    auto it = m_ConnList.begin();
    while (it != m_ConnList.end() && (*it)->m_Socket.load() != s) ++it;
    if (it == m_ConnList.end() || (*it)->IsClosed()) return -1;
    _PER_SOCKET_CONTEXT* c = *it;
    // fetch_sub returns the old value, hence the further - 1 to get the uses left.
    if (c->m_nUseCount.fetch_sub(1) - 1 > 0) return 0;
    c->m_dwFlags.store(0);
    m_ConnList.erase(it);
    c->Close();
    closed = c;
  }
  plat::CsGuard g(m_csDeferred);
  m_DeferredList.push_back(DeferredReleaseRecord{closed, plat::GetTickCount(), 0});
  return 1;
}

// fn runs with m_csConnList held. Closing a connection from inside it would take the same lock and
// erase from the list being walked.
void CIOCP::ForEachConnection(const std::function<void(_PER_SOCKET_CONTEXT*)>& fn) {
  plat::CsGuard g(m_csConnList);
  for (_PER_SOCKET_CONTEXT* c : m_ConnList) fn(c);
}

void CIOCP::ForEachReconnecting(const std::function<void(_PER_SOCKET_CONTEXT*)>& fn) {
  plat::CsGuard g(m_csReconnect);
  for (const ReconnectRecord& r : m_ReconnectList)
    if (r.pContext) fn(r.pContext);
}

// Outgoing links go to the deferred list as well, whatever their flags, so none closed here is
// reconnected.
bool CIOCP::DisconnectAll() {
  std::vector<_PER_SOCKET_CONTEXT*> closed;
  {
    plat::CsGuard g(m_csConnList);
    for (_PER_SOCKET_CONTEXT* c : m_ConnList) {
      c->Close();
      closed.push_back(c);
    }
    m_ConnList.clear();
  }
  plat::CsGuard g(m_csDeferred);
  for (_PER_SOCKET_CONTEXT* c : closed)
    m_DeferredList.push_back(DeferredReleaseRecord{c, plat::GetTickCount(), 0});
  return true;
}

// Deletes at once, without notices and without looking at m_nPendingIo or the release delay, so
// the workers must be done with these contexts first.
void CIOCP::_ClearConnections() {
  {
    plat::CsGuard g(m_csConnList);
    for (_PER_SOCKET_CONTEXT* c : m_ConnList) delete c;
    m_ConnList.clear();
  }
  plat::CsGuard g(m_csDeferred);
  for (DeferredReleaseRecord& r : m_DeferredList) delete r.pContext;
  m_DeferredList.clear();
}

// ---------------------------------------------------------------- errors

void CIOCP::_HandleError(_PER_SOCKET_CONTEXT* conn, uint32_t code) {
  try {
    _TryHandleError(conn, code);
  } catch (...) {
    wchar_t text[256] = {0};
    CrashFilter(text, 256, std::current_exception());
    _ShowMessage(L"处理完成端口上的错误发生异常: %s.", text);
    IOCP_LOG(Error, L"CIOCP::_HandleError", L"处理完成端口上的错误发生异常: %s.", text);
  }
}

// A timeout closes the link only if the probe fails, and codes of a lost connection close it at
// once. An aborted operation is only logged, since it tells of a cancelled request and not of a
// dead peer.
void CIOCP::_TryHandleError(_PER_SOCKET_CONTEXT* conn, uint32_t code) {
  if (!conn) return;
  std::wstring ip = conn->PeerIpW();
  int port = conn->PeerPort();
  if (code == plat::kErrWaitTimeout) {
    if (!_IsSocketAlive(conn->m_Socket.load())) {
      IOCP_LOG_SHOW(Debug, L"CIOCP::_TryHandleError", L"检测到客户端 %s:%d 异常退出！", ip.c_str(), port);
      _CloseConnection(conn);
    } else {
      IOCP_LOG_SHOW(Debug, L"CIOCP::_TryHandleError", L"客户端 %s:%d 网络操作超时！重试中...", ip.c_str(), port);
    }
  } else if (code == plat::kErrNetnameDeleted) {
    IOCP_LOG_SHOW(Debug, L"CIOCP::_TryHandleError", L"检测到客户端 %s:%d 断开连接.", ip.c_str(), port);
    _CloseConnection(conn);
  } else if (code != plat::kErrOperationAborted && plat::IsConnectionClosedError(code)) {
    // 1236, 10053, 10054 and every other code of a connection that is gone.
    IOCP_LOG_SHOW(Error, L"CIOCP::_TryHandleError", L" %s:%d 异常错误， 断开连接！代码：%d-%s\n", ip.c_str(), port,
                  static_cast<int>(code), GetWSAErrorText(static_cast<int>(code)).c_str());
    _CloseConnection(conn);
  } else {
    IOCP_LOG_SHOW(Error, L"CIOCP::_TryHandleError", L" %s:%d 异常错误！代码：%d-%s\n", ip.c_str(), port,
                  static_cast<int>(code), GetWSAErrorText(static_cast<int>(code)).c_str());
  }
}

bool CIOCP::_IsSocketAlive(plat::SOCKET s) {
  int saved = kDefaultSendTimeoutMs;  // stands when the read fails
  if (plat::GetSendTimeout(s, &saved) != 0) saved = kDefaultSendTimeoutMs;
  plat::SetSendTimeout(s, kProbeSendTimeoutMs);
  // A send of 0 bytes puts nothing on the TCP stream. It fails when the local side already knows
  // the connection is broken; a peer that vanished silently can still pass as alive.
  int r = plat::Send(s, "", 0);
  plat::SetSendTimeout(s, saved);
  return r != plat::kSocketError;
}

// ---------------------------------------------------------------- daemon passes

void CIOCP::_CheckSocketStatus(uint32_t now) {
  // A copy of the list: nothing here runs under the connected-list lock, and
  // a link closed during the walk stays allocated for 30 s.
  std::vector<_PER_SOCKET_CONTEXT*> snapshot;
  {
    plat::CsGuard g(m_csConnList);
    snapshot.assign(m_ConnList.begin(), m_ConnList.end());
  }
  std::vector<_PER_SOCKET_CONTEXT*> cut;
  for (_PER_SOCKET_CONTEXT* c : snapshot) {
    if (c->IsClosed()) continue;
    _PostSend(c);
    int32_t elapsed = plat::TickElapsed(now, c->m_dwLastActivity.load());
    // A worker may stamp activity after now was taken, which makes the difference zero or
    // negative; such a link is not idle.
    if (elapsed <= 0) continue;
    if (c->m_dwFlags.load() & ConnOutgoing) {
      // The threshold grows with the warnings given: above 10 s for the first, above 20 s for the
      // second. A link silent for 12 s is thus warned about once and not in each pass.
      int32_t threshold = (c->m_nWarnings + 1) * kWarnStepMs;
      if (elapsed > threshold) {
        ++c->m_nWarnings;
        _Notify(NotifyNoResponse, 0, reinterpret_cast<intptr_t>(c));
        IOCP_LOG_SHOW(Trace, L"CIOCP::_CheckSocketStatus", L"检测到%s:%d在%u秒内没有响应...", c->PeerIpW().c_str(),
                      c->PeerPort(), static_cast<unsigned>(threshold / 1000));
      } else if (elapsed < kWarnResetMs) {
        c->m_nWarnings = 0;
      }
    }
    // Holds for incoming links too. The third warning falls due at the same 30 s, so an outgoing
    // link can get it in the pass that cuts it.
    if (elapsed > kIdleLimitMs) {
      _Notify(NotifyLinkLost, 0, c->m_Socket.load());
      IOCP_LOG_SHOW(Trace, L"CIOCP::_CheckSocketStatus", L"检查到%s:%d在%u秒内没有响应，断开连接...",
                    c->PeerIpW().c_str(), c->PeerPort(), static_cast<unsigned>(kIdleLimitMs / 1000));
      cut.push_back(c);
    }
  }
  // A link that a worker has closed since the snapshot is no longer listed, and _CloseConnection
  // passes over it.
  for (_PER_SOCKET_CONTEXT* c : cut) _CloseConnection(c);
}

void CIOCP::_ProcReconnect(uint32_t now) {
  // The records to visit are taken under the list lock and the call-outs
  // (notifications, the handler's blocking connect) run after releasing it,
  // so a close that appends a record never waits for an attempt. Records
  // are erased only here and by the destructor, one pass at a time, so the
  // iterators stay valid while the lock is released.
  plat::CsGuard pass(m_csReconnectPass);
  typedef std::list<ReconnectRecord>::iterator Iter;
  std::vector<Iter> visit;
  {
    plat::CsGuard g(m_csReconnect);
    for (Iter it = m_ReconnectList.begin(); it != m_ReconnectList.end(); ++it) visit.push_back(it);
  }
  for (Iter it : visit) {
    ReconnectRecord& r = *it;
    bool announce;
    bool due;
    ReconnectRecord seen;
    {
      plat::CsGuard g(m_csReconnect);
      announce = !r.bAnnounced;
      r.bAnnounced = 1;
      due = plat::TickElapsed(now, r.dwLastTry) > kReconnectIntervalMs;
      if (due) {
        --r.nTriesLeft;
        r.dwLastTry = now;
      }
      // The copy lets the notices and logs below read the record without the lock.
      seen = r;
    }
    if (announce) {
      _Notify(NotifyDisconnected, 1, reinterpret_cast<intptr_t>(seen.pContext));
      _Notify(NotifyLinkLost, 0, seen.oldSocket);
    }
    if (!due) continue;
    std::wstring ip = seen.pContext->PeerIpW();
    int port = seen.pContext->PeerPort();
    bool leave = false;
    // The count is lowered before this test, so the 8640th due pass finds 0 and gives up without
    // asking the handler; at most 8639 attempts are made.
    if (seen.nTriesLeft <= 0) {
      _Notify(NotifyReconnectGaveUp, seen.oldSocket, 0);
      IOCP_LOG_SHOW(Trace, L"CIOCP::_ProcReconnect", L"重试连接%s:%d失败...", ip.c_str(), port);
      leave = true;
    } else {
      // The first due pass lowers 8640 to 8639, which gives attempt 1.
      const int attempt = kReconnectTries - seen.nTriesLeft;
      // The handler gets the address of the record in the list. It stays valid during the call
      // because this pass, guarded by m_csReconnectPass, is what erases records. A result other
      // than 0 counts as reconnected and is passed on in NotifyReconnected.
      int result = _Notify(NotifyReconnectRequest, seen.oldSocket, reinterpret_cast<intptr_t>(&r));
      if (result != 0) {
        _Notify(NotifyReconnected, seen.oldSocket, result);
        IOCP_LOG_SHOW(Trace, L"CIOCP::_ProcReconnect", L"%s:%d断线，第%d次重试连接成功...", ip.c_str(), port,
                      attempt);
        leave = true;
      } else {
        IOCP_LOG_SHOW(Trace, L"CIOCP::_ProcReconnect", L"%s:%d断线，第%d次重试连接【失败】...", ip.c_str(), port,
                      attempt);
      }
    }
    // Given up or reconnected, the old context leaves for the deferred list; otherwise the record
    // waits for its next due pass.
    if (!leave) continue;
    {
      plat::CsGuard g(m_csReconnect);
      m_ReconnectList.erase(it);
    }
    // Announced already: the release step frees it without a second notice.
    plat::CsGuard d(m_csDeferred);
    m_DeferredList.push_back(DeferredReleaseRecord{seen.pContext, now, 1});
  }
}

void CIOCP::_ProcDeferredRelease(uint32_t now) {
  plat::CsGuard g(m_csDeferred);
  // Past the bound, the oldest records with no I/O left go before their
  // 30 s, once they are older than kEarlyReleaseMs.
  const size_t limit = m_nDeferredLimit.load();
  size_t over = m_DeferredList.size() > limit ? m_DeferredList.size() - limit : 0;
  bool freed = false;
  for (auto it = m_DeferredList.begin(); it != m_DeferredList.end();) {
    DeferredReleaseRecord& r = *it;
    if (!r.bAnnounced) {
      _Notify(NotifyDisconnected, 1, reinterpret_cast<intptr_t>(r.pContext));
      r.bAnnounced = 1;
      r.pContext->ReleaseBuffers();
      ++it;
      continue;
    }
    r.pContext->ReleaseBuffers();
    // Not before the workers are done with its last completions.
    const int32_t age = plat::TickElapsed(now, r.dwEntryTick);
    if (r.pContext->m_nPendingIo.load() <= 0 && (age > kReleaseDelayMs || (over > 0 && age > kEarlyReleaseMs))) {
      delete r.pContext;
      r.pContext = nullptr;
      it = m_DeferredList.erase(it);
      if (over > 0) --over;
      freed = true;
      continue;
    }
    ++it;
  }
  // A freed link's frame buffers and codecs lie in the arenas of the
  // workers that made them; unless their pages go back, every station
  // restart leaves more of them resident.
  if (freed) plat::ReleaseFreeHeapPages();
}
