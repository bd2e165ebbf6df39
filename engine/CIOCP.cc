// Engine lifecycle, worker and daemon threads, completion dispatch, messages.
#include "engine/CIOCP.h"

#include <algorithm>
#include <exception>
#include <cstring>
#include <new>

#include "engine/CrashFilter.h"
#include "engine/FaultDiag.h"
#include "engine/IocpLog.h"
#include "engine/PacketHooks.h"
#include "kvtool/CLogger.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {
constexpr uint32_t kDaemonPauseMs = 500;
// Faults one connection may cause and stay open; the next one, the fourth, closes it.
constexpr int kMaxExceptions = 3;
// The largest text _ShowMessage hands on, in characters.
constexpr size_t kMaxShowChars = 1u << 20;
}  // namespace

CIOCP::CIOCP()
    : m_fnNotify(nullptr),
      m_fnDataRecv(OnIocpDataRecv),
      m_fnSendDone(nullptr),
      m_fnUdpRecv(OnIocpUdpRecv),
      m_fnIoError(nullptr),
      m_fnTick(nullptr),
      m_pUdpContext(nullptr),
      m_nUdpPort(10008),
      m_dwCycleTick(plat::GetTickCount()),
      m_dwLastReplayTick(plat::GetTickCount()),
      m_nWorkerCount(0),
      m_bRunning(0),
      m_bShowMessages(1),
      m_nTcpPort(9902),
      m_nSendsInFlight(0),
      m_dwRateTick(0),
      m_nByteCount(0),
      m_pListenContext(nullptr),
      m_dwConnectTimeout(3000),
      m_bDaemonAuto(true),
      m_evDaemonWake(true, false) {}

// Stop comes first: it joins the workers and the daemon, so no engine thread can be in the
// reconnect list while its contexts are freed. The records left on that list own their contexts.
CIOCP::~CIOCP() {
  Stop();
  plat::CsGuard g(m_csReconnect);
  for (ReconnectRecord& r : m_ReconnectList) delete r.pContext;
  m_ReconnectList.clear();
}

// Brings the engine up in order: port and threads, then the TCP listener, then UDP. A failure in
// the first two runs Stop, which takes down whatever was already made. A second call on a running
// engine changes nothing and returns true. A port below 1 leaves that socket out.
bool CIOCP::Start() {
  if (m_bRunning.load() && m_pIOCP) return true;
  m_dwCycleTick.store(plat::GetTickCount());
  // Set before the threads exist, because the daemon tests this flag on entry and would leave at
  // once if it were still 0.
  m_bRunning.store(1);
  if (!_InitializeIOCP()) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::Start", L"初始化IOCP失败！\n");
    Stop();
    return false;
  }
  IOCP_LOG_SHOW(Trace, L"CIOCP::Start", L"IOCP初始化完毕.");
  if (m_nTcpPort >= 1) {
    if (!_InitializeListenSocket()) {
      IOCP_LOG_SHOW(Fatal, L"CIOCP::Start", L"Listen Socket初始化失败！\n");
      Stop();
      return false;
    }
    IOCP_LOG_SHOW(Trace, L"CIOCP::Start", L"Listen Socket初始化完毕. 端口号：%d\n", m_nTcpPort);
  }
  if (m_nUdpPort >= 1) {
    // A UDP failure does not fail Start; the engine goes on with TCP alone.
    if (_InitializeUDPListenSocket())
      IOCP_LOG_SHOW(Trace, L"CIOCP::Start", L"UDP Socket初始化完毕. 端口号：%d\n", m_nUdpPort);
  }
  if (m_nTcpPort >= 1 || m_nUdpPort >= 1)
    IOCP_LOG_SHOW(Trace, L"CIOCP::Start", L"系统准备就绪，等候连接....\n");
  return true;
}

// Takes the engine down in the order its parts depend on each other: threads first, then
// connections, then sockets and the port. The port pointer also marks a started engine, so a call
// before Start or a second call returns early. It joins the engine's threads, so one of them
// calling it would wait for itself.
void CIOCP::Stop() {
  m_bRunning.store(0);
  if (!m_pIOCP) return;
  m_evDaemonWake.Set();
  // One quit packet for each worker, since a worker takes one and leaves its loop. m_hWorkers
  // holds just the workers that did start, so the count is also right after a Start that failed
  // halfway.
  for (size_t i = 0; i < m_hWorkers.size(); ++i) m_pIOCP->Post(0, static_cast<uintptr_t>(-1), nullptr);
  for (auto& t : m_hWorkers)
    if (t && t->Joinable()) t->Join();
  if (m_hDaemon && m_hDaemon->Joinable()) m_hDaemon->Join();
  // After the joins, so no worker is still handling a completion on these contexts.
  _ClearConnections();
  _DeInitialize();
  IOCP_LOG_SHOW(Trace, L"CIOCP::Stop", L"停止监听\n");
}

// Makes the port, the daemon and the workers. On false, what was already started stays in the
// members, and Start calls Stop to join and free it.
bool CIOCP::_InitializeIOCP() {
  std::unique_ptr<plat::CompletionPort> port(new (std::nothrow) plat::CompletionPort());
  if (!port || !port->Create()) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeIOCP", L"建立完成端口失败！错误代码: %d!\n",
                  static_cast<int>(plat::GetLastSocketError()));
    return false;
  }
  m_pIOCP = std::move(port);
  // Stop leaves this event signalled; without the reset a restarted daemon could skip its first
  // pause.
  m_evDaemonWake.Reset();
  m_hDaemon.reset(new plat::Thread());
  if (!m_hDaemon->Start("DaemonThread", [this] { _DaemonThread(); })) return false;
  // Four processors give 8 workers. The floor of 2 matters when the processor count comes back as
  // 0.
  m_nWorkerCount = plat::ProcessorCount() * 2;
  if (m_nWorkerCount < 2) m_nWorkerCount = 2;
  m_hWorkers.clear();
  for (int n = 1; n <= m_nWorkerCount; ++n) {
    // The worker deletes `param` once it runs; it is deleted here just when the thread could not
    // start.
    WorkerThreadParam* param = new WorkerThreadParam{this, n};
    std::unique_ptr<plat::Thread> t(new plat::Thread());
    if (!t->Start(plat::Format("Worker%d", n), [this, param] { _WorkerThread(param); })) {
      delete param;
      return false;
    }
    m_hWorkers.push_back(std::move(t));
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeIOCP", L"建立 _WorkerThread %d 个", m_nWorkerCount);
  return true;
}

// Frees what the threads used, so they must be joined before. The port is closed before the
// contexts go, and m_Accepts is emptied before the listening context whose pool owns its entries
// is deleted.
void CIOCP::_DeInitialize() {
  m_hWorkers.clear();
  m_hDaemon.reset();
  if (m_pIOCP) m_pIOCP->Close();
  {
    plat::CsGuard g(m_csAccept);
    for (_PER_SOCKET_CONTEXT* c : m_PendingAccepts) delete c;
    m_PendingAccepts.clear();
    // An accept may have connected a peer that no worker took on.
    for (_PER_IO_CONTEXT* io : m_Accepts) {
      if (io->m_Socket != plat::kInvalidSocket) {
        plat::SetLinger(io->m_Socket, true, 0);
        plat::CloseSocket(io->m_Socket);
      }
      io->m_Socket = plat::kInvalidSocket;
    }
    m_Accepts.clear();  // the listening context's pool owns them
  }
  // The exchange clears the pointer before the delete, so a later BoundListenPort finds null and
  // returns 0.
  delete m_pListenContext.exchange(nullptr);
  delete m_pUdpContext.exchange(nullptr);
  m_pIOCP.reset();
  IOCP_LOG_SHOW(Trace, L"CIOCP::_DeInitialize", L"释放资源完毕.\n");
}

// ---------------------------------------------------------------- workers

void CIOCP::_WorkerThread(WorkerThreadParam* param) {
  const int n = param->nNumber;
  delete param;
  qiv::InstallThreadAltStack();  // a stack overflow still reaches the fatal-signal dump
  CLogger::NDCPush(plat::FormatWide(L"WorkerThread%d", n).c_str());
  _ShowMessage(L"工作线程启动，ID: %d.\n", n);
  IOCP_LOG(Trace, L"CIOCP::_WorkerThread", L"工作线程启动，ID: %d.", n);
  for (;;) {
    // Declared outside the try, so that the handler can still read how far _WorkerLoop got when
    // the exception left it.
    WorkerResumeRecord rec;
    rec.pEngine = this;
    rec.nNumber = n;
    bool quit = false;
    try {
      quit = _WorkerLoop(n, &rec);
    } catch (...) {
      // A fault does not end the thread: it is turned into text, counted against the connection,
      // the interrupted completion is finished from `rec`, and the outer loop enters _WorkerLoop
      // again.
      wchar_t text[256] = {0};
      CrashFilter(text, 256, std::current_exception());
      _OnWorkerFault(&rec, text);
      _WorkerThreadResume(&rec);
      // Counted down after the resume, which still uses the context; doing it earlier could
      // release a closed connection's buffers under it.
      if (rec.pPendingConn) _PendingIoDone(rec.pPendingConn);
      // The restarted worker announces itself as a new one does.
      _ShowMessage(L"工作线程启动，ID: %d.\n", n);
      IOCP_LOG(Trace, L"CIOCP::_WorkerThread", L"工作线程启动，ID: %d.", n);
    }
    if (quit) break;
  }
  CLogger::NDCPop();
}

// Takes one completion at a time and sorts it by key: quit, UDP context, listening context, or a
// connection. `rec` is cleared for each completion and filled in as it proceeds, so a fault finds
// nothing left from the one before.
bool CIOCP::_WorkerLoop(int n, WorkerResumeRecord* rec) {
  for (;;) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    plat::Overlapped* ov = nullptr;
    uint32_t error = 0;
    *rec = WorkerResumeRecord();
    rec->pEngine = this;
    rec->nNumber = n;
    bool ok = m_pIOCP->Dequeue(&bytes, &key, &ov, &error, plat::kInfinite);
    // Tested before `ok` and `ov`, because a quit packet carries a null overlapped and would
    // otherwise be skipped below.
    if (key == static_cast<uintptr_t>(-1)) {
      _ShowMessage(L"退出线程，ID: %d.\n", n);
      IOCP_LOG(Trace, L"CIOCP::_WorkerThread", L"退出线程，ID: %d.", n);
      return true;
    }
    if (!ok && !ov && error == plat::kErrAbandonedWait) return true;  // port closed
    rec->dwBytes = bytes;
    if (!ok) {
      _HandleDequeueFailure(key, ov, bytes, error, rec);
      continue;
    }
    if (!key || !ov) continue;
    // The key is a bare pointer of either context type, so UDP must be ruled out before it is cast
    // to a TCP context.
    _PER_UDP_SOCKET_CONTEXT* udp = m_pUdpContext.load();
    if (udp && key == reinterpret_cast<uintptr_t>(udp)) {
      rec->pUdpContext = udp;
      rec->pUdpIoContext = _PER_UDP_IO_CONTEXT::FromOverlapped(ov);
      _ProcessUDPIOMessage(udp, rec->pUdpIoContext, bytes, rec);
      continue;
    }
    _PER_IO_CONTEXT* io = _PER_IO_CONTEXT::FromOverlapped(ov);
    _PER_SOCKET_CONTEXT* conn = reinterpret_cast<_PER_SOCKET_CONTEXT*>(key);
    rec->pContext = conn;
    rec->pIoContext = io;
    // The listening context's key means a peer has connected. An accept operation under another
    // key is the first receive of a connection already accepted.
    if (conn == m_pListenContext.load()) {
      _AcceptCompleted(io, bytes, true, rec);
    } else if (io->m_OpType == IoOpAccept) {
      _DoAccpet(conn, io, bytes, true, rec);
    } else {
      // Set while this completion holds a pending count, so that a fault knows to give it back. It
      // is cleared before the normal countdown, which keeps the count from dropping twice.
      rec->pPendingConn = conn;
      _ProcessIOMessage(conn, io, bytes, rec);
      rec->pPendingConn = nullptr;
      _PendingIoDone(conn);
    }
  }
}

void CIOCP::_PendingIoDone(_PER_SOCKET_CONTEXT* conn) {
  // The last completion of a closed connection: its large buffers go now,
  // the context waits out its 30 s. Before the count drops: once it is 0 the
  // daemon may free the context. (Two last ones at once both leave the
  // buffers to the daemon's next cycle.)
  if (conn->IsClosed() && conn->m_nPendingIo.load() == 1) conn->ReleaseBuffers(1);
  conn->m_nPendingIo.fetch_sub(1);
}

void CIOCP::_HandleDequeueFailure(uintptr_t key, plat::Overlapped* ov, uint32_t bytes,
                                  uint32_t error, WorkerResumeRecord* rec) {
  IOCP_LOG(Error, L"CIOCP::_WorkerThread",
           L"完成端口请求失败，错误代码: %u. 参数dwBytesTransfered=%u, pSocketContext=0x%llx, "
           L"pOverlapped=0x%llx",
           error, bytes, static_cast<unsigned long long>(key), IOCP_PTR(ov));
  if (!key) return;
  _PER_UDP_SOCKET_CONTEXT* udp = m_pUdpContext.load();
  if (udp && key == reinterpret_cast<uintptr_t>(udp)) {
    if (!ov) return;
    _PER_UDP_IO_CONTEXT* uio = _PER_UDP_IO_CONTEXT::FromOverlapped(ov);
    rec->pUdpContext = udp;
    rec->pUdpIoContext = uio;
    // Injected datagrams are not posted as receives again; their contexts go back to the pool, as
    // do those of a closed socket and of failed sends.
    if (uio->m_OpType == IoOpRecv && !uio->m_bInjected && !udp->IsClosed()) {
      // A cut or failed datagram is dropped; the receive stays outstanding.
      rec->step = WorkerResumeRecord::kUdpRecv;
      _PostUdpRecv(uio);
      rec->step = WorkerResumeRecord::kUdpDone;
    } else {
      udp->m_IoPool.ReleaseUdp(uio);
      rec->step = WorkerResumeRecord::kUdpDone;
    }
    return;
  }
  _PER_SOCKET_CONTEXT* conn = reinterpret_cast<_PER_SOCKET_CONTEXT*>(key);
  if (conn == m_pListenContext.load()) {
    // A failed accept: its socket is closed and the accept posted again.
    if (ov) _AcceptCompleted(_PER_IO_CONTEXT::FromOverlapped(ov), bytes, false, rec);
    return;
  }
  // An error with no I/O context has no operation to finish, so it concerns the link alone.
  if (!ov) {
    _HandleError(conn, error);
    return;
  }
  _PER_IO_CONTEXT* io = _PER_IO_CONTEXT::FromOverlapped(ov);
  rec->pContext = conn;
  rec->pIoContext = io;
  if (io->m_OpType == IoOpAccept) {
    _DoAccpet(conn, io, bytes, false, rec);
    return;
  }
  // Counted down when this completion is done with.
  struct PendingDone {
    CIOCP* engine;
    _PER_SOCKET_CONTEXT* c;
    WorkerResumeRecord* rec;
    ~PendingDone() {
      // While a fault unwinds, the worker's guard counts down after resuming.
      if (std::uncaught_exceptions() == 0 && rec->pPendingConn == c) {
        rec->pPendingConn = nullptr;
        engine->_PendingIoDone(c);
      }
    }
  } pendingDone{this, conn, rec};
  // From here the guard above gives the count back on each normal way out.
  rec->pPendingConn = conn;
  if (IocpIoErrorFn fn = m_fnIoError.load()) fn(NotifyIoFailed, conn, io, static_cast<int>(bytes));
  if (io->m_OpType == IoOpSend) {
    // A failed send undoes its in-flight marks before the error is handled. The compare-exchange
    // clears m_pSendingIo just when it still names this I/O, so another send's entry is not wiped.
    // If the link survives, _PostSend carries on with the queue.
    m_nSendsInFlight.fetch_sub(1);
    _PER_IO_CONTEXT* expected = io;
    conn->m_pSendingIo.compare_exchange_strong(expected, nullptr);
    conn->m_nSendInFlight.fetch_sub(1);
    _HandleError(conn, error);
    conn->m_IoPool.Release(io);
    if (!conn->IsClosed()) _PostSend(conn);
  } else if (io->m_OpType == IoOpRecv) {
    // The receive has ended, so it leaves the count before a new one is posted below.
    conn->m_nRecvPosted.fetch_sub(1);
    _HandleError(conn, error);
    // A link that stays must not go deaf: post the receive again.
    if (!conn->IsClosed() && _IsListed(conn)) {
      if (!_PostRecv(conn, io)) _CloseConnection(conn);
    }
  } else {
    _HandleError(conn, error);
  }
}

bool CIOCP::_ProcessIOMessage(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, uint32_t bytes,
                              WorkerResumeRecord* rec) {
  if (conn->IsClosed()) {
    // A send that finished as the link closed still ends its bookkeeping.
    if (io->m_OpType == IoOpSend && bytes > 0) _DoSend(io, conn, bytes, rec);
    return false;
  }
  // A TCP receive of 0 bytes means the peer has closed its side. The test stands before the
  // switch, so a send that completes with 0 bytes closes the link as well.
  if (bytes == 0) {
    IOCP_LOG_SHOW(Trace, L"CIOCP::_ProcessIOMessage", L"客户端 %s:%d 断开连接.",
                  conn->PeerIpW().c_str(), conn->PeerPort());
    if (IocpIoErrorFn fn = m_fnIoError.load()) fn(NotifyDisconnected, conn, io, 0);
    _CloseConnection(conn);
    return false;
  }
  // Sends and receives both count as activity.
  conn->m_dwLastActivity.exchange(plat::GetTickCount());
  switch (io->m_OpType) {
    case IoOpSend:
      _DoSend(io, conn, bytes, rec);
      break;
    case IoOpRecv:
      _RecvCompleted(conn, io, bytes, rec);
      break;
    default:
      IOCP_LOG_SHOW(Error, L"CIOCP::_ProcessIOMessage", L"_WorkThread中的 pIoContext->m_OpType=%d 参数异常.\n",
                    io->m_OpType);
      break;
  }
  return true;
}

void CIOCP::_OnWorkerFault(WorkerResumeRecord* rec, const wchar_t* text) {
  const int n = rec->nNumber;
  try {
    // During an accept the fault belongs to the connection being made. The listening context is
    // left out below, since closing it over a few faults would end all accepting.
    _PER_SOCKET_CONTEXT* target = rec->pNewContext ? rec->pNewContext : rec->pContext;
    if (target == m_pListenContext.load()) target = nullptr;
    if (target) {
      // fetch_add returns the old value: after three faults it gives 3, `count` is 4, and 4 > 3
      // closes the link.
      int count = target->m_nExceptions.fetch_add(1) + 1;
      if (count > kMaxExceptions) {
        _HandleError(target, plat::kErrNetnameDeleted);
        IOCP_LOG(Error, L"CIOCP::_WorkerThread", L" [%s:%d] socket出错次数超过%d次，关闭.",
                 target->PeerIpW().c_str(), target->PeerPort(), kMaxExceptions);
      }
    }
  } catch (...) {
    IOCP_LOG(Error, L"CIOCP::_WorkerThread", L" 工作线程[%d]: %s", n, L"未知异常错误");
    // The contexts can no longer be relied on, so the receive, accept and UDP cases of
    // _WorkerThreadResume find null and do nothing. pPendingConn stays, so the pending count is
    // still given back.
    rec->pContext = nullptr;
    rec->pIoContext = nullptr;
    rec->pNewContext = nullptr;
    rec->pUdpContext = nullptr;
    rec->pUdpIoContext = nullptr;
  }
  _ShowMessage(L"工作线程[%d]异常退出: %s. 重新启动工作线程[%d].\n", n, text, n);
  IOCP_LOG(Error, L"CIOCP::_WorkerThread", L"工作线程[%d]异常退出: %s. 重新启动工作线程[%d].", n, text, n);
}

// Finishes a completion that a fault cut short, going by the last step recorded. The aim is that a
// receive or accept that was outstanding is posted again; otherwise the link would stay open but
// hear nothing more.
void CIOCP::_WorkerThreadResume(WorkerResumeRecord* rec) {
  try {
    typedef WorkerResumeRecord R;
    switch (rec->step) {
      case R::kRecvDelivering: {
        _PER_SOCKET_CONTEXT* conn = rec->pContext;
        if (conn && rec->pIoContext) {
          // Cleared before the receive is posted: the fault may have left a packet half read, and
          // after posting another worker may already be feeding the analyzer.
          conn->m_Analyzer.Clear();
          if (!conn->IsClosed() && !_PostRecv(conn, rec->pIoContext)) _CloseConnection(conn);
        }
        break;
      }
      case R::kSendCompleting:
      case R::kSendNextStarted:
      case R::kSendCallback:
        _FinishSendResume(rec);
        break;
      case R::kAcceptSetup:
        // The connection was not made yet, so the accept context goes back to waiting for the next
        // peer.
        if (rec->pIoContext) _RecycleAccept(rec->pIoContext);
        break;
      case R::kAcceptDelivering: {
        _PER_SOCKET_CONTEXT* conn = rec->pNewContext;
        if (conn && rec->pIoContext) {
          conn->m_Analyzer.Clear();
          if (!conn->IsClosed() && !_PostRecv(conn, rec->pIoContext)) _CloseConnection(conn);
        }
        break;
      }
      case R::kUdpRecv: {
        _PER_UDP_IO_CONTEXT* uio = rec->pUdpIoContext;
        _PER_UDP_SOCKET_CONTEXT* udp = rec->pUdpContext;
        if (uio && udp) {
          if (uio->m_bInjected || udp->IsClosed()) {
            udp->m_IoPool.ReleaseUdp(uio);
          } else {
            _PostUdpRecv(uio);
          }
        }
        break;
      }
      default:
        break;
    }
  } catch (...) {
    // A second fault during the clean-up ends here, so it cannot leave the handler in
    // _WorkerThread and end the process.
    CrashFilter(nullptr, 0, std::current_exception());
  }
}

// ---------------------------------------------------------------- daemon

void CIOCP::_DaemonThread() {
  qiv::InstallThreadAltStack();
  CLogger::NDCPush(L"DaemonThread");
  while (m_bRunning.load()) {
    // The try covers one cycle, so a fault costs the rest of that cycle and the daemon goes on
    // after its usual pause.
    try {
      if (m_bDaemonAuto.load()) _DaemonCycle(plat::GetTickCount());
    } catch (...) {
      wchar_t text[256] = {0};
      CrashFilter(text, 256, std::current_exception());
      _ShowMessage(L"守护线程异常退出: %s. 重新启动守护线程.\n", text);
      IOCP_LOG(Error, L"CIOCP::_DaemonThread", L"守护线程异常退出: %s. 重新启动守护线程.", text);
    }
    if (!m_bRunning.load()) break;
    // A pause that Stop cuts short by setting the event, so shutdown need not wait out the 500 ms.
    m_evDaemonWake.Wait(kDaemonPauseMs);
  }
  _ShowMessage(L"守护线程退出.\n");
  IOCP_LOG(Trace, L"CIOCP::_DaemonThread", L"守护线程退出...");
  CLogger::NDCPop();
}

// One daemon pass. `now` is handed to each step, so their time-outs are measured against the same
// tick, and a caller can pass a moved tick to make them expire.
void CIOCP::_DaemonCycle(uint32_t now) {
  m_dwCycleTick.store(now);
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFF9C to 100 gives 200.
  uint32_t span = now - m_dwRateTick;
  if (span > 1000) {
    int32_t bytes = m_nByteCount.load();
    // Bytes per millisecond, cut to a whole number: 5,000,000 bytes over 1250 ms give 4000.
    int rate = static_cast<int>(static_cast<double>(bytes) / static_cast<double>(span));
    m_nByteCount.exchange(0);
    m_dwRateTick = now;
    _Notify(NotifyThroughput, rate, m_nSendsInFlight.load());
  }
  _CheckSocketStatus(now);
  _CheckAcceptTimeouts(now);
  _ProcReconnect(now);
  _ProcDeferredRelease(now);
  OnDaemonTick(now);
  if (IocpTickFn fn = m_fnTick.load()) fn(now);
}

// ---------------------------------------------------------------- messages

void CIOCP::_ShowMessage(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  _ShowMessageV(fmt, ap);
  va_end(ap);
}

void CIOCP::_ShowMessageV(const wchar_t* fmt, va_list ap) {
  // Loaded once, so the null test and the call below use the same callback even if another thread
  // replaces it in between.
  IocpNotifyFn fn = m_fnNotify.load();
  if (!m_bShowMessages.load() || !fn) return;
  // FormatWideV survives encoding errors; the buffer doubles from 1024
  // until the text fits whole, up to a bound.
  std::wstring text = plat::FormatWideV(fmt, ap);
  // One place is kept for the terminator: 1023 characters fit in 1024, while 1024 need 2048. At
  // the bound of 1,048,576 longer text is cut to 1,048,575 characters.
  size_t size = 1024;
  while (size <= text.size() && size < kMaxShowChars) size *= 2;
  if (text.size() >= size) text.resize(size - 1);
  std::vector<wchar_t> buf(size, L'\0');
  std::copy(text.begin(), text.end(), buf.begin());
  // The callback gets the buffer's address and its size, not the text's length. The buffer is
  // freed on return, so a callback that needs the text later must copy it.
  fn(NotifyMessage, reinterpret_cast<intptr_t>(buf.data()), static_cast<intptr_t>(size));
}

// Returns the callback's own answer, or 0 when none is set, so a caller cannot tell a missing
// callback from one that answers 0.
int CIOCP::_Notify(int code, intptr_t param1, intptr_t param2) {
  IocpNotifyFn fn = m_fnNotify.load();
  return fn ? fn(code, param1, param2) : 0;
}

std::string CIOCP::GetLocalIP() { return plat::GetLocalIP(); }

void CIOCP::_InstallRecvCallbacks(PacketHandlerFn onPacket) {
  m_fnDataRecv = OnIocpDataRecv;
  if (PacketHooks* hooks = PacketHooks::Get()) hooks->SetPacketHandler(onPacket);
}

void CIOCP::_ReleaseContext(_PER_SOCKET_CONTEXT* conn) { delete conn; }

// Asks the socket itself rather than m_nTcpPort, so it gives 0 while nothing listens, whatever
// port is configured.
int CIOCP::BoundListenPort() {
  _PER_SOCKET_CONTEXT* l = m_pListenContext.load();
  sockaddr_in a{};
  if (!l || plat::GetSockName(l->m_Socket.load(), &a) != 0) return 0;
  return plat::AddrPort(a);
}

int CIOCP::BoundUdpPort() {
  _PER_UDP_SOCKET_CONTEXT* u = m_pUdpContext.load();
  sockaddr_in a{};
  if (!u || plat::GetSockName(u->m_Socket.load(), &a) != 0) return 0;
  return plat::AddrPort(a);
}

// A snapshot: links may come and go as soon as the lock is released. The counts below work the
// same way under their own locks.
size_t CIOCP::ConnectedCount() {
  plat::CsGuard g(m_csConnList);
  return m_ConnList.size();
}

size_t CIOCP::ReconnectCount() {
  plat::CsGuard g(m_csReconnect);
  return m_ReconnectList.size();
}

size_t CIOCP::PendingAcceptCount() {
  plat::CsGuard g(m_csAccept);
  return m_PendingAccepts.size();
}

size_t CIOCP::DeferredCount() {
  plat::CsGuard g(m_csDeferred);
  return m_DeferredList.size();
}
