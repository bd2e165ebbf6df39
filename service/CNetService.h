// The process-wide network service: the engine with the service's handlers,
// the bindings between display channels and connections, a picture buffer
// for every bound channel, and the host's callbacks.
//
// Lock order: an engine list lock (connected, reconnect, deferred release)
// or a frame-buffer set's picture locks may be held when the service lock is
// taken, never the other way round. Nothing sends on a connection or calls
// into the engine while it holds the service lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CIOCPEx.h"
#include "engine/PacketHooks.h"
#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"
#include "service/NetExports.h"

struct _PER_SOCKET_CONTEXT;
struct _PER_IO_CONTEXT;
class FrameDispatcher;

// The picture buffer of a bound display channel. The imaging library copies
// every decoded picture of the channel into `picture`, without the service
// lock; readers accept a picture that is being overwritten.
struct ChannelRGBBuffer {
  std::unique_ptr<uint8_t[]> picture;  // size bytes, 4 bytes per pixel, rows from the top
  int size = 0;                        // width x height x 4
  int width = 0;                       // the channel's picture size when bound
  int height = 0;
  int releaseCountdown = 20;
  int releaseFlag = 0;  // 1 once the channel was unbound
};

// ConnParam bits: the frame sections a connection wants.
constexpr uint32_t kConnParamRawIR = 0x01;      // section 2
constexpr uint32_t kConnParamIR = 0x02;         // section 7
constexpr uint32_t kConnParamReserved = 0x04;   // section 4
constexpr uint32_t kConnParamCCD = 0x08;        // section 8
constexpr uint32_t kConnParamMultiView = 0x10;  // section 9

// FrameKind of a display channel.
constexpr int kFrameKindRawIR = 1;
constexpr int kFrameKindIR = 2;
constexpr int kFrameKindCCD = 4;
constexpr int kFrameKindMultiView = 16;

// Housekeeping cycles an unbound channel's record stays listed.
constexpr int kChannelBufferCountdown = 20;

// WorkMode of the process (SetWorkMode); StationMode when it is 1.
extern std::atomic<int> WorkMode;
inline bool IsStationMode() { return WorkMode.load() == StationMode; }

class CNetService {
 public:
  // The engine and packet handlers that the first start installs. The
  // library's root gives them at attach (service/LibraryLife.h); without
  // them the engine runs with none. They must outlive every start.
  struct Handlers {
    IocpNotifyFn notify;
    PacketHandlerFn packet;
    IocpSendDoneFn sendDone;
    IocpIoErrorFn ioError;
    IocpTickFn tick;
    UdpHandlerFn udp;
    NetTaskUpdateFn taskForward;
  };
  static void SetHandlers(const Handlers* handlers);

  // The service, made on first use; null when it cannot be allocated.
  static CNetService* GetInstance();
  // The service if it exists, else null.
  static CNetService* Peek();
  // Library unload: detaches the dispatcher from the engine and destroys the
  // service (the engine stops and waits for its threads first).
  static void FreeInstance();

  CNetService();
  ~CNetService();
  CNetService(const CNetService&) = delete;
  CNetService& operator=(const CNetService&) = delete;

  // ---- life (host thread; Start and Stop are serialised) ----
  // Counts the call; the call that finds the count at 0 installs the
  // handlers and starts the engine, and its result is the engine's. Every
  // other call gives true.
  bool Start();
  // In StationMode stops the dispatcher first; then counts down and stops
  // the engine at 0 (the count never goes below 0). At 0, before the engine
  // frees its contexts, joins are refused and the dispatcher lets go of
  // every client; after it, the links waiting for reconnection let go of
  // their viewers. No NotifyDisconnected is raised for the freed contexts.
  void Stop();
  int StartCount() const { return m_nStartCount.load(); }

  // ---- connections (any thread but the service lock's holder) ----
  // A blocking connect (or the reuse of a live link to the same address and
  // port), then RQServerModel. The socket, or -1.
  int Connect(const char* address, int port);
  // Stores the word and sends RQSocketParamModel. False for a connection
  // that is not live, or when the send is refused.
  bool SetConnParam(int connId, int connParam);
  // RQRedirectModel, RQServerModel and, with ConnParam bit 0, RQDatabinModel.
  // False for a connection that is not live or an address that is null or
  // longer than 15 characters; nothing is sent then.
  bool SetRedirectParam(int connId, const wchar_t* address, uint16_t port);
  // One UDP datagram.
  bool SendTo(const wchar_t* address, int port, const char* data, int length);

  // ---- channel bindings (host threads; lookups from any thread) ----
  // connId -1 unbinds. Always 0.
  int BindChannelToConn(int channel, int connId);
  // The connection bound to the channel, or 0.
  int GetConnOfChannel(int channel);
  // Appends the channels bound to the connection, in ascending order; their
  // number.
  int GetChannelsOfConn(int connId, std::list<int>& out);
  // The lowest channel of the connection with that FrameKind, or 0.
  int GetChannelOfKind(int connId, int frameKind);
  int GetChannelsOfKind(int connId, std::list<int>& out, int frameKind);
  // Under the service lock: every channel map entry naming `oldConn` names
  // `newConn`. The channels moved, in ascending order.
  std::vector<int> MoveBindings(int oldConn, int newConn);

  // The relay's view of the channel pictures: runs `fn` under the service
  // lock with the channel's record, or returns false without calling it when
  // the channel has none. `fn` must not call into the engine.
  template <class Fn>
  bool WithChannelBuffer(int channel, Fn&& fn) {
    plat::CsGuard g(m_csService);
    auto it = m_BufferMap.find(channel);
    if (it == m_BufferMap.end() || it->second == nullptr) return false;
    fn(static_cast<const ChannelRGBBuffer&>(*it->second));
    return true;
  }

  // ---- host callbacks (plain words, read at each use) ----
  void SetNotifyFn(NetNotifyFn fn) { m_fnNotify.store(fn); }
  void SetRecvPacketFn(NetRecvPacketFn fn) { m_fnRecvPacket.store(fn); }
  void SetRecvModelFn(NetRecvModelFn fn) { m_fnRecvModel.store(fn); }
  void SetUdpDataFn(NetUdpDataFn fn) { m_fnUdpData.store(fn); }
  void SetTaskUpdateFn(NetTaskUpdateFn fn) { m_fnTaskUpdate.store(fn); }
  NetNotifyFn GetNotifyFn() const { return m_fnNotify.load(); }
  NetRecvPacketFn GetRecvPacketFn() const { return m_fnRecvPacket.load(); }
  NetRecvModelFn GetRecvModelFn() const { return m_fnRecvModel.load(); }
  NetUdpDataFn GetUdpDataFn() const { return m_fnUdpData.load(); }
  // The host's task-update callback, null when it set none.
  NetTaskUpdateFn GetTaskUpdateFn() const { return m_fnTaskUpdate.load(); }
  // The service's forwarding entry (OnTaskUpdate once the service started).
  NetTaskUpdateFn GetTaskForwardFn() const { return m_fnTaskForward.load(); }

  // Each calls the host's callback when it is set.
  void NotifyHost(int code, intptr_t param1, intptr_t param2);
  // A shown message of the service: NotifyMessage (2025, text, 0) to the host.
  void ShowHostMessage(const wchar_t* text);

  // The engine (the exports, the handlers, and tests that drive the
  // housekeeping passes with a moved tick).
  CIOCPEx& Engine() { return m_Engine; }
  // The live connection with this socket, or null.
  _PER_SOCKET_CONTEXT* FindConn(int connId);
  // Queues `model` on the open link bound to the display channel; false
  // when the channel has none or the engine refuses the send.
  bool SendOnChannel(int channel, qiv::IModel* model);

  // Housekeeping, once per engine cycle: frees the records unbound more than
  // 20 cycles ago.
  void OnTick();
  // A frame dispatcher (new or current) sends through this engine.
  void AttachDispatcher(FrameDispatcher& d);
  // A station connection joins the dispatcher (made if none), unless the
  // service is stopping or going: false then, until the next start.
  bool JoinDispatcher(_PER_SOCKET_CONTEXT* conn);

 private:
  friend class CNetServiceTest;  // service/CNetServiceTest.h
  void InstallHandlers();
  // The engine is about to free its contexts: the dispatcher, when it sends
  // through this engine (or none), lets go of it and of every client after a
  // send pass in progress. Host thread.
  void LeaveDispatcher();
  void UnbindLocked(int channel, int* oldConn, int* kind1, int* kind4, int* kind16) KV_REQUIRES(m_csService);

  std::atomic<NetTaskUpdateFn> m_fnTaskUpdate{nullptr};   // the host's
  std::atomic<NetTaskUpdateFn> m_fnTaskForward{nullptr};  // the service's entry
  plat::CriticalSection m_csService;
  std::map<int, int> m_ChannelMap KV_GUARDED_BY(m_csService);               // channel -> connection
  std::map<int, int> m_KindMap KV_GUARDED_BY(m_csService);                  // channel -> FrameKind
  std::map<int, ChannelRGBBuffer*> m_BufferMap KV_GUARDED_BY(m_csService);  // channel -> record
  std::list<ChannelRGBBuffer> m_BufferList KV_GUARDED_BY(m_csService);
  CIOCPEx m_Engine;
  std::atomic<int> m_nStartCount{0};
  std::mutex m_StartStop;
  plat::Mutex m_JoinLock;
  bool m_bLeaving KV_GUARDED_BY(m_JoinLock) = false;  // the last Stop or FreeInstance began
  std::atomic<NetNotifyFn> m_fnNotify{nullptr};
  std::atomic<NetRecvPacketFn> m_fnRecvPacket{nullptr};
  std::atomic<NetRecvModelFn> m_fnRecvModel{nullptr};
  std::atomic<NetUdpDataFn> m_fnUdpData{nullptr};
};

// Engine handlers installed by CNetService::Start.
// Notify callback: the service's work for 2026, 2027, 2028 and 2032, then
// the host's NetNotifyFn. The new socket for 2028 (0 when the reconnection
// failed), else 0.
int OnIocpNotify(int code, intptr_t param1, intptr_t param2);
// Send done and I/O error: give back the frame-buffer use of the I/O
// context (the error only for 2024 and 2027) and clear its pointer.
void OnIoSendDone(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes);
int OnIoError(int code, _PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes);
// Gives back the frame-buffer use of a send context once (the pointer is
// cleared first); nothing for other kinds or null.
void ReleaseFrameUse(_PER_IO_CONTEXT* io);
// The connection id the exports and the channel bindings use.
int ConnId(const _PER_SOCKET_CONTEXT* conn);
void OnEngineTick(uint32_t tick);
// The forwarding entry of the task-update hook: the host's callback's
// result, or -1 when the host set none (0 without a service).
int OnTaskUpdate(int taskType, const wchar_t* monitorIp);

// The serial number of a connection (UTF-16 in the context) as wide text.
// Takes the connection's send lock.
std::wstring GetConnSerialNo(_PER_SOCKET_CONTEXT* conn);
// Stores `sn` as UTF-16; false (nothing changed) when it needs more than 29
// UTF-16 units. Takes the send lock.
bool SetConnSerialNo(_PER_SOCKET_CONTEXT* conn, const std::wstring& sn);
