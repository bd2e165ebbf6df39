// Accepting connections and receiving.
//
// An accept completes when a peer connected. The new connection gets its
// context and its first receive at once, and the accept is posted again; the
// connection is taken on (listed, NotifyConnected, first bytes handed on)
// when its first bytes arrive. A connection that sends nothing for 10 s is
// closed by the daemon, so silent peers hold no accept.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/CIOCP.h"
#include "engine/IocpLog.h"
#include "engine/WSAErrorText.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {
constexpr int kAcceptsPosted = 10;
constexpr uint32_t kAcceptRecvLen = kIoBufferSize - 64;  // 8128
constexpr int kListenBacklog = 2147483647;
constexpr int32_t kFirstBytesTimeoutMs = 10000;
}  // namespace

// Brings the listener up in a fixed order: socket, bind, association with the port, listen, then
// the accepts. Up to the store into m_pListenContext a failure deletes the local context. After
// it, the context stays published even when false is returned, and the next call frees it at the
// top.
bool CIOCP::_InitializeListenSocket() {
  delete m_pListenContext.exchange(nullptr);
  _PER_SOCKET_CONTEXT* ctx = new (std::nothrow) _PER_SOCKET_CONTEXT();
  if (!ctx) return false;
  plat::SOCKET s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeListenSocket", L"初始化Socket失败，错误代码: %d.\n",
                  static_cast<int>(plat::GetLastSocketError()));
    delete ctx;
    return false;
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeListenSocket", L"WSASocket() 完成");
  ctx->m_Socket.store(s);
  plat::SetReuseAddr(s, true);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(m_nTcpPort));
  if (plat::Bind(s, addr) != 0) {
    int code = static_cast<int>(plat::GetLastSocketError());
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeListenSocket", L"bind()函数执行错误. 代码: %d-%s\n", code,
                  GetWSAErrorText(code).c_str());
    delete ctx;
    return false;
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeListenSocket", L"bind() 完成， 端口号：%d", m_nTcpPort);
  // The context's address is the completion key, which is how a completion on this socket leads
  // back to its context.
  if (!m_pIOCP->Associate(s, reinterpret_cast<uintptr_t>(ctx))) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeListenSocket", L"绑定 Listen Socket至完成端口失败！错误代码: %d\n",
                  static_cast<int>(plat::GetLastSocketError()));
    delete ctx;
    return false;
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeListenSocket", L"Listen Socket绑定完成端口完成");
  if (plat::Listen(s, kListenBacklog) != 0) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeListenSocket", L"Listen()函数执行出现错误.\n");
    delete ctx;
    return false;
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeListenSocket", L"Listen() 完成");
  // Published before the loop because _PostAccept reads m_pListenContext and refuses to post while
  // it is null.
  m_pListenContext.store(ctx);
  for (int i = 0; i < kAcceptsPosted; ++i) {
    _PER_IO_CONTEXT* io = ctx->GetIoContext();
    if (!io) return false;
    {
      // Listed before it is posted, so that an accept in flight can be found in m_Accepts. The
      // lock is let go again because _PostAccept takes it itself.
      plat::CsGuard g(m_csAccept);
      m_Accepts.push_back(io);
    }
    if (!_PostAccept(io)) {
      plat::CsGuard g(m_csAccept);
      m_Accepts.erase(std::find(m_Accepts.begin(), m_Accepts.end(), io));
      ctx->m_IoPool.Release(io);
      return false;
    }
  }
  IOCP_LOG_SHOW(Trace, L"CIOCP::_InitializeListenSocket", L"投递 %d 个AcceptEx请求完毕", kAcceptsPosted);
  return true;
}

// m_AcceptPhase is -1 for idle, 0 for posted and -2 while a worker has the accept. A false return
// leaves it at -1, the state that _CheckAcceptTimeouts looks for when it posts accepts again.
bool CIOCP::_PostAccept(_PER_IO_CONTEXT* io) {
  _PER_SOCKET_CONTEXT* listen = m_pListenContext.load();
  // Held until the phase is written. An accept completing at once makes _AcceptCompleted wait
  // here, so its -2 cannot be overwritten by the 0 below.
  plat::CsGuard g(m_csAccept);
  io->m_OpType = IoOpAccept;
  io->m_AcceptPhase = -1;  // idle until posted; the daemon retries idle ones
  if (!listen || listen->IsClosed()) return false;
  plat::SOCKET s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) {
    IOCP_LOG_SHOW(Error, L"CIOCP::_PostAccept", L"创建用于Accept的Socket失败！错误代码: %d",
                  static_cast<int>(plat::GetLastSocketError()));
    return false;
  }
  io->m_Socket = s;
  io->m_Overlapped = plat::Overlapped();
  io->ResetBuffer();
  // The 0 is the receive length: the accept then completes on the connect alone and does not wait
  // for the peer's first bytes.
  if (plat::PostAccept(listen->m_Socket.load(), s, io->m_szBuffer, 0, &io->m_Overlapped) != 0) {
    IOCP_LOG_SHOW(Error, L"CIOCP::_PostAccept", L"投递 AcceptEx 请求失败，错误代码: %d",
                  static_cast<int>(plat::GetLastSocketError()));
    plat::CloseSocket(s);
    io->m_Socket = plat::kInvalidSocket;
    return false;
  }
  io->m_AcceptPhase = 0;
  return true;
}

void CIOCP::_RecycleAccept(_PER_IO_CONTEXT* io) {
  {
    plat::CsGuard g(m_csAccept);
    // Closes a socket that was not handed on. After a successful hand-over m_Socket is already
    // invalid, so the connection's socket is not touched.
    if (io->m_Socket != plat::kInvalidSocket) plat::CloseSocket(io->m_Socket);
    io->m_Socket = plat::kInvalidSocket;
    // The lock is free for a moment before the new posting. With -2 instead of -1 the daemon's
    // pass skips this accept and cannot post it a second time.
    io->m_AcceptPhase = -2;
  }
  // A failed posting leaves the accept idle; the daemon posts it again.
  if (m_bRunning.load()) _PostAccept(io);
}

// Turns a finished accept into a connection waiting for its first bytes. Each way out recycles the
// accept and then sets kAcceptDone, so a failure costs the new peer its connection but not the
// accept.
void CIOCP::_AcceptCompleted(_PER_IO_CONTEXT* io, uint32_t bytes, bool ok, WorkerResumeRecord* rec) {
  rec->pContext = m_pListenContext.load();
  rec->pIoContext = io;
  rec->step = WorkerResumeRecord::kAcceptSetup;
  plat::SOCKET s;
  {
    plat::CsGuard g(m_csAccept);
    s = io->m_Socket;
    io->m_AcceptPhase = -2;  // busy on this worker
  }
  if (!ok || s == plat::kInvalidSocket) {
    _RecycleAccept(io);
    rec->step = WorkerResumeRecord::kAcceptDone;
    return;
  }
  sockaddr_in local{}, remote{};
  plat::GetAcceptAddrs(&io->m_Overlapped, &local, &remote);
  plat::UpdateAcceptContext(s, m_pListenContext.load()->m_Socket.load());
  _PER_SOCKET_CONTEXT* ctx = new (std::nothrow) _PER_SOCKET_CONTEXT();
  // A context without its body buffer could not collect packets, so the peer is dropped. The
  // socket still belongs to io at this point, and _RecycleAccept closes it.
  if (!ctx || !ctx->m_Analyzer.HasBodyBuffer()) {
    delete ctx;
    _RecycleAccept(io);
    rec->step = WorkerResumeRecord::kAcceptDone;
    return;
  }
  {
    plat::CsGuard g(m_csAccept);
    io->m_Socket = plat::kInvalidSocket;  // handed to the connection
  }
  ctx->m_Socket.store(s);
  ctx->m_ClientAddr = remote;
  ctx->m_dwFlags.store(ConnAccepted);
  // Starts the 10 s for the first bytes; _CheckAcceptTimeouts measures from this tick.
  ctx->m_dwLastActivity.store(plat::GetTickCount());
  if (!_AssociateWithIOCP(s, reinterpret_cast<uintptr_t>(ctx))) {
    delete ctx;
    _RecycleAccept(io);
    rec->step = WorkerResumeRecord::kAcceptDone;
    return;
  }
  _PER_IO_CONTEXT* first = ctx->GetIoContext();
  if (!first) {
    delete ctx;
    _RecycleAccept(io);
    rec->step = WorkerResumeRecord::kAcceptDone;
    return;
  }
  // This receive still counts as part of the accept. _PostRecv switches the same I/O context to
  // IoOpRecv for the receives that follow.
  first->m_OpType = IoOpAccept;
  first->m_wsaBuf.len = kAcceptRecvLen;
  {
    // Listing and posting form one step under the lock. _DoAccpet needs the same lock to find the
    // connection, so it cannot take and delete it before PostRecv has returned and its result is
    // dealt with.
    plat::CsGuard g(m_csAccept);
    m_PendingAccepts.push_back(ctx);
    ctx->m_nRecvPosted.store(1);
    if (plat::PostRecv(s, &first->m_wsaBuf, &first->m_Overlapped) != 0) {
      m_PendingAccepts.remove(ctx);
      delete ctx;
    }
    // Once posted, the completion owns the connection.
  }
  _RecycleAccept(io);
  rec->step = WorkerResumeRecord::kAcceptDone;
}

// Takes a connection on when its first receive completes. It returns false for one that is no
// longer pending, that ended before sending anything, or whose next receive could not be posted;
// only the last of these has been listed and announced by then.
bool CIOCP::_DoAccpet(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, uint32_t bytes, bool ok,
                      WorkerResumeRecord* rec) {
  {
    plat::CsGuard g(m_csAccept);
    auto it = std::find(m_PendingAccepts.begin(), m_PendingAccepts.end(), conn);
    if (it == m_PendingAccepts.end()) return false;
    m_PendingAccepts.erase(it);
  }
  // Zero bytes mean the peer closed its side, and a closed context is one that
  // _CheckAcceptTimeouts cut. It was in no list but the pending one, so it is deleted at once
  // without the deferred release.
  if (!ok || bytes == 0 || conn->IsClosed()) {
    delete conn;  // never listed, never announced
    return false;
  }
  // Counted as pending while this worker delivers, so that a close meanwhile
  // leaves the buffers in use alone.
  conn->m_nPendingIo.fetch_add(1);
  rec->pPendingConn = conn;
  rec->pNewContext = conn;
  rec->pIoContext = io;
  rec->step = WorkerResumeRecord::kAcceptDelivering;
  if (bytes > io->m_wsaBuf.len) bytes = io->m_wsaBuf.len;
  conn->m_nRecvPosted.store(0);
  std::wstring ip = conn->PeerIpW();
  int port = conn->PeerPort();
  IOCP_LOG_SHOW(Trace, L"CIOCP::_DoAccpet", L"客户端 %s:%d 连入.", ip.c_str(), port);
  // The buffer need not end in a zero: strnlen stops at the first zero byte or after bytes
  // characters. This text is for the log; the handler below gets the full count.
  std::string first(io->m_szBuffer, strnlen(io->m_szBuffer, bytes));
  std::wstring firstW = plat::Utf8ToWide(first);
  IOCP_LOG_SHOW(Trace, L"CIOCP::_DoAccpet", L"客户端 %s:%d 信息：%s.", ip.c_str(), port, firstW.c_str());
  conn->m_dwLastActivity.exchange(plat::GetTickCount());
  // Listing comes before the handler call, so NotifyConnected precedes the first data, and
  // _CloseConnection, which ignores unlisted connections, works from here on.
  _AddConnection(conn);
  if (IocpDataRecvFn fn = m_fnDataRecv.load()) fn(conn, io->m_szBuffer, static_cast<int>(bytes));
  rec->step = WorkerResumeRecord::kAcceptRecvPosted;
  const bool posted = _PostRecv(conn, io);
  if (!posted) _CloseConnection(conn);
  // Cleared just before the extra count is given back, so that the record names the connection
  // while this worker still holds that count.
  rec->pPendingConn = nullptr;
  _PendingIoDone(conn);
  return posted;
}

// Cuts peers that stay silent and revives idle accepts. The idle ones are collected under the lock
// and posted after it, since _PostAccept locks m_csAccept itself.
void CIOCP::_CheckAcceptTimeouts(uint32_t now) {
  std::vector<_PER_IO_CONTEXT*> idle;
  {
    plat::CsGuard g(m_csAccept);
    for (_PER_SOCKET_CONTEXT* c : m_PendingAccepts) {
      if (plat::TickElapsed(now, c->m_dwLastActivity.load()) > kFirstBytesTimeoutMs) {
        // The cancelled receive completes on a worker, which frees it.
        c->Close();
      }
    }
    for (_PER_IO_CONTEXT* io : m_Accepts)
      if (io->m_AcceptPhase == -1 && io->m_Socket == plat::kInvalidSocket) idle.push_back(io);
  }
  for (_PER_IO_CONTEXT* io : idle) _PostAccept(io);
}

bool CIOCP::_AssociateWithIOCP(plat::SOCKET s, uintptr_t key) {
  if (!m_pIOCP || !m_pIOCP->Associate(s, key)) {
    IOCP_LOG_SHOW(Error, L"CIOCP::_AssociateWithIOCP", L"执行CreateIoCompletionPort()出现错误.错误代码：%d",
                  static_cast<int>(plat::GetLastSocketError()));
    return false;
  }
  return true;
}

// The notice goes out after the list lock is released, so its handler can look the connection up
// or close it.
void CIOCP::_AddConnection(_PER_SOCKET_CONTEXT* conn) {
  {
    plat::CsGuard g(m_csConnList);
    m_ConnList.push_back(conn);
  }
  _Notify(NotifyConnected, 1, reinterpret_cast<intptr_t>(conn));
}

// On success io belongs to the receive in flight; on failure it stays with the caller and both
// counts are as before.
bool CIOCP::_PostRecv(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io) {
  io->m_Overlapped = plat::Overlapped();
  io->ResetBuffer();
  io->m_OpType = IoOpRecv;
  io->m_Socket = conn->m_Socket.load();
  // Counted before posting, because the completion can run on another worker before PostRecv
  // returns and would otherwise lower a count not yet raised.
  conn->m_nRecvPosted.fetch_add(1);
  conn->m_nPendingIo.fetch_add(1);
  if (plat::PostRecv(io->m_Socket, &io->m_wsaBuf, &io->m_Overlapped) != 0) {
    conn->m_nRecvPosted.fetch_sub(1);
    conn->m_nPendingIo.fetch_sub(1);
    int code = static_cast<int>(plat::GetLastSocketError());
    IOCP_LOG_SHOW(Error, L"CIOCP::_PostRecv", L"投递WSARecv失败！代码：%d-%s\n", code,
                  GetWSAErrorText(code).c_str());
    return false;
  }
  return true;
}

// The same I/O context is used for the next receive, posted after the handler returns. This keeps
// a connection's chunks in order and on one worker at a time, but the handler must be done with
// the buffer when it returns.
void CIOCP::_RecvCompleted(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, uint32_t bytes,
                           WorkerResumeRecord* rec) {
  rec->step = WorkerResumeRecord::kRecvDelivering;
  conn->m_nRecvPosted.fetch_sub(1);
  if (bytes > io->m_wsaBuf.len) bytes = io->m_wsaBuf.len;
  if (IocpDataRecvFn fn = m_fnDataRecv.load()) fn(conn, io->m_szBuffer, static_cast<int>(bytes));
  rec->step = WorkerResumeRecord::kRecvReposted;
  if (!_PostRecv(conn, io)) _CloseConnection(conn);
}
