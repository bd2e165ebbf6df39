// The completion-port network engine: one port, one daemon thread, twice as
// many workers as processors, an optional listening TCP socket, an optional
// UDP socket, and the lists of connection contexts.
//
// Lock order: reconnect list, then connected list or deferred-release list,
// then a connection's send lock, then its pool lock. No thread queues sends
// or raises a callback while it holds the connected-list lock. The
// reconnection pass raises its notifications without the reconnect-list lock.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/IocpCallbacks.h"
#include "engine/PacketHeader.h"
#include "engine/PacketHooks.h"
#include "engine/PerIoContext.h"
#include "engine/PerSocketContext.h"
#include "engine/PerUdpIoContext.h"
#include "engine/PerUdpSocketContext.h"
#include "platform/CompletionPort.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"

namespace qiv {
class IModel;
}
class FrameBuffer;
class CIOCP;

// A lost outgoing link waiting to be made again. The notify callback gets
// its address with NotifyReconnectRequest (valid during that call) and
// reads the first, second and fourth field.
struct ReconnectRecord {
  _PER_SOCKET_CONTEXT* pContext;
  plat::SOCKET oldSocket;
  uint32_t dwLastTry;
  int32_t nTriesLeft;
  uint32_t bAnnounced;
};

// A closed context waiting to be freed.
struct DeferredReleaseRecord {
  _PER_SOCKET_CONTEXT* pContext;
  uint32_t dwEntryTick;
  uint32_t bAnnounced;
};

struct WorkerThreadParam {
  CIOCP* pEngine;
  int nNumber;  // 1 .. worker count
};

// Where a worker stood in the completion it was handling, so that after a
// fault it can finish what was left undone.
struct WorkerResumeRecord {
  enum Step {
    kNone = 0,
    kRecvDelivering,   // received bytes being handed on; receive not posted again
    kRecvReposted,     // the next receive was posted
    kSendCompleting,   // send completion: in-flight word still set
    kSendNextStarted,  // in-flight cleared, next send started
    kSendCallback,     // send-done callback entered
    kSendReleased,     // I/O context given back
    kAcceptSetup,      // accept: the accept socket is still the I/O context's
    kAcceptDelivering, // accept: connection registered, first bytes being handed on
    kAcceptRecvPosted, // accept: first receive posted, accept not posted again
    kAcceptDone,
    kUdpRecv,          // a datagram being handed on; receive not posted again
    kUdpDone,
  };
  CIOCP* pEngine = nullptr;
  int nNumber = 0;
  uint32_t dwBytes = 0;
  _PER_SOCKET_CONTEXT* pContext = nullptr;
  _PER_IO_CONTEXT* pIoContext = nullptr;
  _PER_SOCKET_CONTEXT* pNewContext = nullptr;  // accept: the connection being made
  // The context whose pending-I/O count this completion still holds.
  _PER_SOCKET_CONTEXT* pPendingConn = nullptr;
  _PER_UDP_SOCKET_CONTEXT* pUdpContext = nullptr;
  _PER_UDP_IO_CONTEXT* pUdpIoContext = nullptr;
  Step step = kNone;
};

class CIOCP {
 public:
  CIOCP();
  virtual ~CIOCP();
  CIOCP(const CIOCP&) = delete;
  CIOCP& operator=(const CIOCP&) = delete;

  // Per daemon cycle, with the cycle tick. Daemon thread.
  virtual void OnDaemonTick(uint32_t tick) {}

  // Host thread. True when the port and every thread run and the listening
  // socket (when its port is 1 or more) listens. NOT on a worker or daemon.
  bool Start();
  // Host thread; waits for every thread. Safe when stopped.
  void Stop();
  bool IsRunning() const { return m_bRunning.load() != 0; }

  // ---- sending (any thread) ----
  // Sends started in its scope by this thread wake at most one worker for
  // their completions, at the scope's end: for a frame sent to every client.
  using SendBatch = plat::WakeBatch;
  bool ASendModel(_PER_SOCKET_CONTEXT* conn, qiv::IModel* model);
  bool ASend(_PER_SOCKET_CONTEXT* conn, const plat::WsaBuf* bufs);  // two buffers
  bool ASendRaw(_PER_SOCKET_CONTEXT* conn, const char* data, uint32_t length);
  // Queues the packet on every live connection whose hub holds `client` as
  // an entry not marked gone (the station links a viewer joined).
  bool ASendToClient(_PER_SOCKET_CONTEXT* client, const PacketHeader* header, const char* body,
                     int bodyLength);
  // The caller added one use of `frame`; a refused frame's use is given back
  // here. False when refused.
  bool ASendFrame(_PER_SOCKET_CONTEXT* conn, FrameBuffer* frame);
  bool ASendFile(_PER_SOCKET_CONTEXT* conn, const char* block260, const wchar_t* path);
  bool ASendTo(const char* address, int port, const char* data, int length);
  // Pieces that must stay together (the update offer): hold conn->m_csSend,
  // queue with QueueRawLocked and drop frames with DropQueuedFramesLocked,
  // leave the lock, then StartQueuedSends. QueueRawLocked keeps no queue
  // limit and sends nothing yet; false (nothing queued) when the contexts
  // cannot be had or the connection is closed.
  bool QueueRawLocked(_PER_SOCKET_CONTEXT* conn, const char* data, size_t length)
      KV_REQUIRES(conn->m_csSend);
  // Frame packets queued and not yet sending go to the send-done callback
  // with 0 bytes and back to the pool. Returns how many.
  int DropQueuedFramesLocked(_PER_SOCKET_CONTEXT* conn) KV_REQUIRES(conn->m_csSend);
  void StartQueuedSends(_PER_SOCKET_CONTEXT* conn) { _PostSend(conn); }

  // ---- links (any thread; ConnectTo blocks up to the connect time-out) ----
  bool ConnectTo(const char* address, int port, _PER_SOCKET_CONTEXT** out);
  _PER_SOCKET_CONTEXT* FindConnection(const char* address, int port);
  _PER_SOCKET_CONTEXT* FindConnectionBySocket(plat::SOCKET s);
  bool DisconnectAll();
  // Hard close; the context moves to the reconnect list (an outgoing link
  // with ConnReconnect) or to the deferred-release list. Any thread; the
  // service calls it for a torn update stream.
  void _CloseConnection(_PER_SOCKET_CONTEXT* conn);
  // Drops one use of the live link with socket `s`. -1 when no live link
  // has it or its socket is closed; 0 when uses remain; 1 when it was the
  // last: the flags are cleared and the link is taken off the live list
  // under the connected-list lock (so no reuse can get it), and its release
  // is queued after that lock. Any thread.
  int DisconnectUse(plat::SOCKET s);

  // Runs `fn` on every live connection under the connected-list lock (the
  // lock the engine holds while the callback runs). `fn` may take hub locks;
  // it must not queue sends or wait for another engine list lock.
  void ForEachConnection(const std::function<void(_PER_SOCKET_CONTEXT*)>& fn);
  // Runs `fn` on the context of every lost link waiting for reconnection,
  // under the reconnect-list lock; the same rules as ForEachConnection.
  void ForEachReconnecting(const std::function<void(_PER_SOCKET_CONTEXT*)>& fn);

  std::string GetLocalIP();

  // ---- callbacks (read at each use; an empty one is skipped). Any thread. ----
  void SetNotifyCallback(IocpNotifyFn fn) { m_fnNotify.store(fn); }
  void SetSendDoneCallback(IocpSendDoneFn fn) { m_fnSendDone.store(fn); }
  void SetIoErrorCallback(IocpIoErrorFn fn) { m_fnIoError.store(fn); }
  void SetTickCallback(IocpTickFn fn) { m_fnTick.store(fn); }
  // The receive path: OnIocpDataRecv as the data callback and `onPacket`
  // (the network service's start passes OnIocpRecvPacket) in slot 0 of
  // PacketHooks.
  void _InstallRecvCallbacks(PacketHandlerFn onPacket);

  // ---- daemon passes (daemon thread; tests call them with a moved tick) ----
  // One whole cycle: throughput, watch, accepts, reconnection, release,
  // OnDaemonTick, tick callback.
  void _DaemonCycle(uint32_t now);
  void _CheckSocketStatus(uint32_t now);
  void _CheckAcceptTimeouts(uint32_t now);
  void _ProcReconnect(uint32_t now);
  void _ProcDeferredRelease(uint32_t now);
  // False: the daemon thread runs no cycles of its own (tests drive them).
  void SetDaemonAutoCycle(bool on) { m_bDaemonAuto.store(on); }

  // Shown texts to the notify callback (NotifyMessage). Any thread; the
  // frame dispatcher reaches it through engine/DispatcherCalls.h.
  void _ShowMessage(const wchar_t* fmt, ...);

  // ---- settings (before Start) ----
  void SetListenPort(int port) { m_nTcpPort = port; }
  int GetListenPort() const { return m_nTcpPort; }
  void SetUdpPort(int port) { m_nUdpPort = port; }
  int GetUdpPort() const { return m_nUdpPort; }
  void SetConnectTimeout(uint32_t ms) { m_dwConnectTimeout = ms; }
  uint32_t GetConnectTimeout() const { return m_dwConnectTimeout; }
  // Closed contexts kept for their 30 s; past this many the oldest idle ones
  // older than 5 s are freed early. Any thread.
  void SetDeferredLimit(size_t records) { m_nDeferredLimit.store(records); }
  void SetShowMessages(bool on) { m_bShowMessages.store(on ? 1 : 0); }
  // Local port of the listening socket, of the UDP socket (0 when none).
  int BoundListenPort();
  int BoundUdpPort();
  int GetWorkerCount() const { return m_nWorkerCount; }
  uint32_t GetCycleTick() const { return m_dwCycleTick.load(); }

  // Counts (tests and diagnostics).
  size_t ConnectedCount();
  size_t ReconnectCount();
  size_t DeferredCount();
  size_t PendingAcceptCount();  // accepted, first bytes not yet there
  int SendsInFlight() const { return m_nSendsInFlight.load(); }

 protected:
  int _Notify(int code, intptr_t param1, intptr_t param2);

  bool _InitializeIOCP();
  void _DeInitialize();
  void _WorkerThread(WorkerThreadParam* param);
  void _WorkerThreadResume(WorkerResumeRecord* rec);
  // Handles completions until the key -1 (true) or a fault escapes.
  bool _WorkerLoop(int n, WorkerResumeRecord* rec);
  void _OnWorkerFault(WorkerResumeRecord* rec, const wchar_t* text);
  void _DaemonThread();
  bool _ProcessIOMessage(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, uint32_t bytes,
                         WorkerResumeRecord* rec);
  void _HandleDequeueFailure(uintptr_t key, plat::Overlapped* ov, uint32_t bytes, uint32_t error,
                             WorkerResumeRecord* rec);

  // accept and receive
  bool _InitializeListenSocket();
  bool _PostAccept(_PER_IO_CONTEXT* io);
  // A connect on the listening socket completed (or failed).
  void _AcceptCompleted(_PER_IO_CONTEXT* io, uint32_t bytes, bool ok, WorkerResumeRecord* rec);
  // The first receive of an accepted connection completed (or failed).
  bool _DoAccpet(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, uint32_t bytes, bool ok,
                 WorkerResumeRecord* rec);
  void _RecycleAccept(_PER_IO_CONTEXT* io);
  bool _AssociateWithIOCP(plat::SOCKET s, uintptr_t key);
  void _AddConnection(_PER_SOCKET_CONTEXT* conn);
  bool _PostRecv(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io);
  void _RecvCompleted(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, uint32_t bytes,
                      WorkerResumeRecord* rec);

  // sending
  void _PostSend(_PER_SOCKET_CONTEXT* conn);
  void _DoSend(_PER_IO_CONTEXT* io, _PER_SOCKET_CONTEXT* conn, uint32_t bytes,
               WorkerResumeRecord* rec);
  void _FinishSendResume(WorkerResumeRecord* rec);
  // Takes `count` fresh send contexts under the caller's send lock; all or
  // none.
  bool _TakeSendContexts(_PER_SOCKET_CONTEXT* conn, int count, std::vector<_PER_IO_CONTEXT*>* out)
      KV_REQUIRES(conn->m_csSend);
  // Queues `length` bytes of `data` (length > 0) in 8192-byte pieces under
  // the caller's send lock; all or none (false when the contexts cannot be had).
  bool _QueueRawPieces(_PER_SOCKET_CONTEXT* conn, const char* data, size_t length)
      KV_REQUIRES(conn->m_csSend);

  // UDP
  bool _InitializeUDPListenSocket();
  bool _ProcessUDPIOMessage(_PER_UDP_SOCKET_CONTEXT* udp, _PER_UDP_IO_CONTEXT* io, uint32_t bytes,
                            WorkerResumeRecord* rec);
  bool _PostUdpRecv(_PER_UDP_IO_CONTEXT* io);
  bool _PostUdpSend(_PER_UDP_IO_CONTEXT* io);

  // links
  void _ClearConnections();
  void _HandleError(_PER_SOCKET_CONTEXT* conn, uint32_t code);
  void _TryHandleError(_PER_SOCKET_CONTEXT* conn, uint32_t code);
  bool _IsSocketAlive(plat::SOCKET s);
  void _ReleaseContext(_PER_SOCKET_CONTEXT* conn);
  // Counts one pending I/O of `conn` done; the last one of a closed
  // connection gives back its large buffers. Any thread.
  void _PendingIoDone(_PER_SOCKET_CONTEXT* conn);
  bool _IsListed(_PER_SOCKET_CONTEXT* conn);

  void _ShowMessageV(const wchar_t* fmt, va_list ap);

 private:
  friend class CIOCPEx;    // the service's engine: replay and injected datagrams
  friend class CIOCPTest;  // engine/CIOCPTest.h

  // Callbacks, set through their setters.
  std::atomic<IocpNotifyFn> m_fnNotify;
  std::atomic<IocpDataRecvFn> m_fnDataRecv;
  std::atomic<IocpSendDoneFn> m_fnSendDone;
  std::atomic<IocpUdpRecvFn> m_fnUdpRecv;
  std::atomic<IocpIoErrorFn> m_fnIoError;
  std::atomic<IocpTickFn> m_fnTick;

  // Fields.
  plat::CriticalSection m_csConnList;
  std::list<_PER_SOCKET_CONTEXT*> m_ConnList KV_GUARDED_BY(m_csConnList);
  plat::CriticalSection m_csReconnect;
  std::list<ReconnectRecord> m_ReconnectList KV_GUARDED_BY(m_csReconnect);
  plat::CriticalSection m_csReconnectPass;  // one reconnection pass at a time; before m_csReconnect
  plat::CriticalSection m_csDeferred;
  std::list<DeferredReleaseRecord> m_DeferredList KV_GUARDED_BY(m_csDeferred);
  std::atomic<size_t> m_nDeferredLimit{16384};
  std::unique_ptr<plat::CompletionPort> m_pIOCP;
  std::atomic<_PER_UDP_SOCKET_CONTEXT*> m_pUdpContext;
  int m_nUdpPort;
  std::atomic<uint32_t> m_dwCycleTick;
  std::atomic<uint32_t> m_dwLastReplayTick;
  std::vector<std::unique_ptr<plat::Thread>> m_hWorkers;
  std::unique_ptr<plat::Thread> m_hDaemon;
  int m_nWorkerCount;
  std::atomic<uint8_t> m_bRunning;
  std::atomic<uint8_t> m_bShowMessages;
  int m_nTcpPort;
  std::atomic<int32_t> m_nSendsInFlight;
  uint32_t m_dwRateTick;
  std::atomic<int32_t> m_nByteCount;
  std::atomic<_PER_SOCKET_CONTEXT*> m_pListenContext;
  // The accept I/O contexts of the listening socket, and the accepted
  // connections that wait for their first bytes; under m_csAccept.
  plat::CriticalSection m_csAccept;
  std::vector<_PER_IO_CONTEXT*> m_Accepts KV_GUARDED_BY(m_csAccept);
  std::list<_PER_SOCKET_CONTEXT*> m_PendingAccepts KV_GUARDED_BY(m_csAccept);
  uint32_t m_dwConnectTimeout;
  std::atomic<bool> m_bDaemonAuto;
  plat::Event m_evDaemonWake;
};
