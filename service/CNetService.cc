// The network service: start, connections, channel bindings and the small
// engine callbacks that give frame-buffer uses and channel pictures back.
#include "service/CNetService.h"
#include "service/CNetServiceTest.h"

#include <cstring>
#include <new>

#include "engine/DispatcherCalls.h"
#include "engine/PacketHooks.h"
#include "engine/PerIoContext.h"
#include "engine/PerSocketContext.h"
#include "kvtool/CLogger.h"
#include "kvtool/StrUtil.h"
#include "messages/FrameBuffer.h"
#include "messages/FrameDispatcher.h"
#include "messages/Models.h"
#include "pelidor/Pelidor.h"
#include "platform/Text.h"
#include "service/FrameRelay.h"
#include "service/Maintenance.h"

// Starts in client mode, in which Start() and Stop() leave the dispatcher alone. IsStationMode()
// reads it anew at each call.
std::atomic<int> WorkMode{ClientMode};

namespace {

std::mutex g_serviceMutex;
std::atomic<CNetService*> g_service{nullptr};
std::atomic<const CNetService::Handlers*> g_handlers{nullptr};

// A dispatcher made later (after NetStopDispatch) still sends through the
// service's engine.
void OnDispatcherMade(FrameDispatcher& d) {
  // Peek() and not GetInstance(): making a dispatcher must not bring a service into being.
  CNetService* svc = CNetService::Peek();
  if (svc && IsStationMode()) svc->AttachDispatcher(d);
}

}  // namespace

// Instance -------------------------------------------------------------------

CNetService* CNetService::GetInstance() {
  CNetService* svc = g_service.load();
  if (svc) return svc;
  std::lock_guard<std::mutex> lock(g_serviceMutex);
  // Looked up again under the lock, as another thread may have made the service since the first
  // look. If the allocation fails, null is stored and the next call tries again.
  svc = g_service.load();
  if (!svc) {
    svc = new (std::nothrow) CNetService();
    g_service.store(svc);
  }
  return svc;
}

CNetService* CNetService::Peek() { return g_service.load(); }

void CNetService::FreeInstance() {
  std::lock_guard<std::mutex> lock(g_serviceMutex);
  CNetService* svc = g_service.load();
  if (!svc) return;
  // No connection announced from here on joins the dispatcher: the engine
  // deletes its contexts without notice as it stops.
  {
    plat::MutexLock join(svc->m_JoinLock);
    svc->m_bLeaving = true;
  }
  svc->LeaveDispatcher();
  // Engine threads still reach the service through Peek() until they end.
  svc->m_Engine.Stop();
  g_service.store(nullptr);
  delete svc;
}

CNetService::CNetService() { FrameDispatcher::SetMadeHook(OnDispatcherMade); }

CNetService::~CNetService() {
  FrameDispatcher::SetMadeHook(nullptr);
  m_Engine.Stop();
  m_Engine.SetTickCallback(nullptr);
  // Pictures still registered with the imaging library are detached (which
  // waits for a copy in progress) before their arrays go.
  plat::CsGuard g(m_csService);
  for (auto& [channel, rec] : m_BufferMap)
    if (rec) SetChannelOrgRealRGBBuf(channel, nullptr, 0);
  m_BufferMap.clear();
  m_BufferList.clear();
}

// Life -----------------------------------------------------------------------

void CNetService::SetHandlers(const Handlers* handlers) { g_handlers.store(handlers); }

void CNetService::InstallHandlers() {
  PacketHooks* hooks = PacketHooks::Get();  // made before the engine starts
  const Handlers* h = g_handlers.load();
  if (!h) return;
  m_Engine.SetNotifyCallback(h->notify);
  m_Engine._InstallRecvCallbacks(h->packet);
  m_Engine.SetSendDoneCallback(h->sendDone);
  m_Engine.SetIoErrorCallback(h->ioError);
  m_Engine.SetTickCallback(h->tick);
  if (hooks) hooks->SetUdpHandler(h->udp);
  m_fnTaskForward.store(h->taskForward);
}

void CNetService::AttachDispatcher(FrameDispatcher& d) { d.AttachEngine(&m_Engine, DispatcherEngineCalls()); }

void CNetService::LeaveDispatcher() {
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::Current();
  if (!d) return;
  FrameBufferSet& set = d->GetHub().Set();
  if (set.GetEngine() == &m_Engine || set.GetEngine() == nullptr) d->ForgetEngine();
}

bool CNetService::JoinDispatcher(_PER_SOCKET_CONTEXT* conn) {
  plat::MutexLock join(m_JoinLock);
  if (m_bLeaving) return false;
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance();
  if (!d) return false;
  // Entries marked gone do not count: a context may sit where a freed one was.
  if (!d->GetHub().HasLiveClient(conn)) d->GetHub().AddClient(conn, ConnId(conn));
  return true;
}

bool CNetService::Start() {
  std::lock_guard<std::mutex> lock(m_StartStop);
  bool ok = true;
  if (m_nStartCount.load() == 0) {
    {
      plat::MutexLock join(m_JoinLock);
      m_bLeaving = false;
    }
    InstallHandlers();
    if (IsStationMode()) {
      if (std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance()) AttachDispatcher(*d);
    }
    ok = m_Engine.Start();
  }
  m_nStartCount.fetch_add(1);
  return ok;
}

void CNetService::Stop() {
  std::lock_guard<std::mutex> lock(m_StartStop);
  if (IsStationMode()) {
    if (std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance()) d->Stop();
  }
  int count = m_nStartCount.load() - 1;
  if (count <= 0) {
    m_nStartCount.store(0);
    // The engine frees its contexts without notice as it stops: none may stay
    // listed where a thread reads it, whether the dispatcher ran or not.
    {
      plat::MutexLock join(m_JoinLock);
      m_bLeaving = true;
    }
    LeaveDispatcher();
    m_Engine.Stop();
    // Waiting links keep their records across the stop, not their viewers.
    m_Engine.ForEachReconnecting([](_PER_SOCKET_CONTEXT* link) { link->m_Hub.RemoveAllClients(); });
  } else {
    m_nStartCount.store(count);
  }
}

// Connections ----------------------------------------------------------------

_PER_SOCKET_CONTEXT* CNetService::FindConn(int connId) {
  // -1 is what Connect() returns on failure and 0 what GetConnOfChannel() returns for an unbound
  // channel. Neither is passed on to the engine as a socket.
  if (connId == -1 || connId == 0) return nullptr;
  return m_Engine.FindConnectionBySocket(connId);
}

bool CNetService::SendOnChannel(int channel, qiv::IModel* model) {
  // GetConnOfChannel() has released the service lock by the time it returns, so the send runs
  // without it.
  _PER_SOCKET_CONTEXT* conn = FindConn(GetConnOfChannel(channel));
  return conn != nullptr && !conn->IsClosed() && m_Engine.ASendModel(conn, model);
}

int CNetService::Connect(const char* address, int port) {
  if (!address) return -1;
  _PER_SOCKET_CONTEXT* conn = nullptr;
  if (!m_Engine.ConnectTo(address, port, &conn) || !conn) return -1;
  RQServerModel rq;
  m_Engine.ASendModel(conn, &rq);
  return conn->m_Socket.load();
}

bool CNetService::SetConnParam(int connId, int connParam) {
  _PER_SOCKET_CONTEXT* conn = FindConn(connId);
  if (!conn) return false;
  // Stored even when the send below is refused. BindChannelToConn() reads this word back to decide
  // which bits an unbind has to clear.
  conn->m_ConnParam.store(static_cast<uint32_t>(connParam));
  RQSocketParamModel m;
  m.SetConnParam(static_cast<uint32_t>(connParam));
  return m_Engine.ASendModel(conn, &m);
}

bool CNetService::SetRedirectParam(int connId, const wchar_t* address, uint16_t port) {
  if (!address) return false;
  std::string text = StrUtil::ts2s(address);
  // The length must stay below kAddrSize, which leaves room for a terminating zero. It is tested
  // before the first send, so a refused address changes nothing at the other end.
  if (text.size() >= static_cast<size_t>(RQRedirectModel::kAddrSize)) return false;  // never cut
  _PER_SOCKET_CONTEXT* conn = FindConn(connId);
  if (!conn) return false;
  RQRedirectModel redirect;
  redirect.SetAddress(text.c_str());
  redirect.m_Port = port;
  redirect.m_Reserved = 0;
  // The results of these sends are not looked at: true means that the address fitted and the
  // connection was found.
  m_Engine.ASendModel(conn, &redirect);
  RQServerModel server;
  m_Engine.ASendModel(conn, &server);
  if (conn->m_ConnParam.load() & kConnParamRawIR) {
    RQDatabinModel databin;
    m_Engine.ASendModel(conn, &databin);
  }
  return true;
}

bool CNetService::SendTo(const wchar_t* address, int port, const char* data, int length) {
  // Null data is accepted only with length 0.
  if (!address || length < 0 || (!data && length > 0)) return false;
  return m_Engine.ASendTo(StrUtil::ts2s(address).c_str(), port, data, length);
}

// Bindings -------------------------------------------------------------------

int CNetService::BindChannelToConn(int channel, int connId) {
  if (connId != -1) {
    int kind = 0;
    // A channel whose kind cannot be read is stored with kind 0. That is none of the FrameKind
    // constants, so the counts in UnbindLocked() pass over it.
    if (MediaGetFrameType(channel, &kind) != 0) kind = 0;
    int width = 0, height = 0;
    if (GetChannelOriginalSize(channel, &width, &height) != 0) width = height = 0;
    plat::CsGuard g(m_csService);
    m_ChannelMap[channel] = connId;
    m_KindMap[channel] = kind;
    // A channel bound again without an unbind keeps its record, which is already registered with
    // the imaging library, at the size it was made with.
    if (m_BufferMap.count(channel)) return 0;
    // Computed in 64 bits: 640 x 512 gives 1310720 bytes, while 30000 x 20000 gives 2400000000,
    // more than an int holds. With no usable size the channel stays bound but has no record, and
    // WithChannelBuffer() returns false for it.
    const int64_t size = static_cast<int64_t>(width) * height * 4;
    if (width <= 0 || height <= 0 || size > INT32_MAX) return 0;
    ChannelRGBBuffer rec;
    rec.picture.reset(new uint8_t[static_cast<size_t>(size)]());
    rec.size = static_cast<int>(size);
    rec.width = width;
    rec.height = height;
    m_BufferList.push_back(std::move(rec));
    // The address is taken only after the move into the list. A std::list never relocates its
    // elements, so this pointer holds until OnTick() or the destructor erases the record.
    ChannelRGBBuffer* listed = &m_BufferList.back();
    m_BufferMap[channel] = listed;
    // Registered under the lock, so that an unbind cannot free it first.
    SetChannelOrgRealRGBBuf(channel, listed->picture.get(), listed->size);
    return 0;
  }

  // If the channel was not bound, oldConn stays -1, FindConn() gives null, the word is 0 and no
  // model is sent.
  int oldConn = -1, kind1 = 0, kind4 = 0, kind16 = 0;
  {
    plat::CsGuard g(m_csService);
    UnbindLocked(channel, &oldConn, &kind1, &kind4, &kind16);
  }
  _PER_SOCKET_CONTEXT* conn = FindConn(oldConn);
  uint32_t word = conn ? conn->m_ConnParam.load() : 0;
  // A kind with no channel left loses its bit, one model per bit.
  const struct {
    int channels;
    uint32_t bit;
  } kinds[] = {{kind1, kConnParamRawIR}, {kind4, kConnParamCCD}, {kind16, kConnParamMultiView}};
  for (const auto& k : kinds) {
    // With word 0x09 (raw IR and CCD) and the last CCD channel gone, 0x08 is cleared and 0x01 is
    // sent. If no raw IR channel is left either, 0x08 is sent first and then 0x00. The bit of
    // kFrameKindIR is not in the table and stays as it is.
    if (k.channels != 0 || !(word & k.bit)) continue;
    word &= ~k.bit;
    SetConnParam(oldConn, static_cast<int>(word));
  }
  return 0;
}

// The caller holds m_csService. The three counters are only added to, so they must come in as 0.
void CNetService::UnbindLocked(int channel, int* oldConn, int* kind1, int* kind4, int* kind16) {
  auto it = m_ChannelMap.find(channel);
  if (it != m_ChannelMap.end()) {
    *oldConn = it->second;
    m_ChannelMap.erase(it);
  }
  m_KindMap.erase(channel);
  auto b = m_BufferMap.find(channel);
  if (b != m_BufferMap.end()) {
    // Detached before the record is flagged, so that the library has let go of the picture when
    // the countdown to freeing it begins.
    SetChannelOrgRealRGBBuf(channel, nullptr, 0);
    // The record stays in m_BufferList for OnTick() to free. As its map entry goes now, binding
    // the channel again makes a new record instead of reviving this one.
    if (b->second) b->second->releaseFlag = 1;
    m_BufferMap.erase(b);
  }
  // The channel itself is already erased, so this counts only the channels the connection has
  // left.
  for (const auto& [ch, conn] : m_ChannelMap) {
    if (conn != *oldConn) continue;
    auto k = m_KindMap.find(ch);
    int kind = k == m_KindMap.end() ? 0 : k->second;
    if (kind == kFrameKindRawIR) ++*kind1;
    if (kind == kFrameKindCCD) ++*kind4;
    if (kind == kFrameKindMultiView) ++*kind16;
  }
}

int CNetService::GetConnOfChannel(int channel) {
  plat::CsGuard g(m_csService);
  auto it = m_ChannelMap.find(channel);
  return it == m_ChannelMap.end() ? 0 : it->second;
}

int CNetService::GetChannelsOfConn(int connId, std::list<int>& out) {
  plat::CsGuard g(m_csService);
  int n = 0;
  for (const auto& [ch, conn] : m_ChannelMap) {
    if (conn != connId) continue;
    out.push_back(ch);
    ++n;
  }
  return n;
}

int CNetService::GetChannelOfKind(int connId, int frameKind) {
  plat::CsGuard g(m_csService);
  for (const auto& [ch, conn] : m_ChannelMap) {
    if (conn != connId) continue;
    auto k = m_KindMap.find(ch);
    // The map is walked in ascending key order, so the first match is the lowest channel.
    if (k != m_KindMap.end() && k->second == frameKind) return ch;
  }
  return 0;
}

int CNetService::GetChannelsOfKind(int connId, std::list<int>& out, int frameKind) {
  plat::CsGuard g(m_csService);
  int n = 0;
  for (const auto& [ch, conn] : m_ChannelMap) {
    if (conn != connId) continue;
    auto k = m_KindMap.find(ch);
    if (k == m_KindMap.end() || k->second != frameKind) continue;
    out.push_back(ch);
    ++n;
  }
  return n;
}

std::vector<int> CNetService::MoveBindings(int oldConn, int newConn) {
  std::vector<int> moved;
  plat::CsGuard g(m_csService);
  for (auto& [ch, conn] : m_ChannelMap) {
    if (conn != oldConn) continue;
    // `conn` refers to the map's value, so the entry changes in place. Kinds and pictures are
    // keyed by channel and need no move.
    conn = newConn;
    moved.push_back(ch);
  }
  return moved;
}

size_t CNetServiceTest::BufferListSize(CNetService& svc) {
  plat::CsGuard g(svc.m_csService);
  return svc.m_BufferList.size();
}

const ChannelRGBBuffer* CNetServiceTest::BufferOfChannel(CNetService& svc, int channel) {
  plat::CsGuard g(svc.m_csService);
  auto it = svc.m_BufferMap.find(channel);
  return it == svc.m_BufferMap.end() ? nullptr : it->second;
}

void CNetService::OnTick() {
  plat::CsGuard g(m_csService);
  for (auto it = m_BufferList.begin(); it != m_BufferList.end();) {
    // Bound records fail the first test, so their countdown does not move. An unbound one goes
    // from 20 to 19 on the first tick, reaches 0 on the 20th and is erased on the 21st at -1.
    if (it->releaseFlag == 1 && --it->releaseCountdown < 0) {
      it = m_BufferList.erase(it);
      continue;
    }
    ++it;
  }
}

// Host callbacks ---------------------------------------------------------------

void CNetService::NotifyHost(int code, intptr_t param1, intptr_t param2) {
  // Loaded once, so the pointer tested is the pointer called even if the host changes it
  // meanwhile.
  if (NetNotifyFn fn = m_fnNotify.load()) fn(code, param1, param2);
}

void CNetService::ShowHostMessage(const wchar_t* text) {
  // The host receives the address of the text itself, so the text must stay valid during the call.
  NotifyHost(NotifyMessage, reinterpret_cast<intptr_t>(text), 0);
}

// Engine callbacks -------------------------------------------------------------

int ConnId(const _PER_SOCKET_CONTEXT* conn) { return static_cast<int>(conn->m_Socket.load()); }

void ReleaseFrameUse(_PER_IO_CONTEXT* io) {
  if (!io || io->m_BufKind != IoBufFrame) return;
  FrameBuffer* frame = io->m_pFrameBuffer;
  io->m_pFrameBuffer = nullptr;
  if (frame) frame->ReleaseUse();
}

void OnIoSendDone(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes) { ReleaseFrameUse(io); }

int OnIoError(int code, _PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes) {
  if (code == NotifyIoFailed || code == NotifyDisconnected) ReleaseFrameUse(io);
  return 0;
}

void OnEngineTick(uint32_t tick) {
  CNetService* svc = CNetService::Peek();
  if (!svc) return;
  svc->OnTick();
  // A viewer that closed while its station's link waits leaves that hub too
  // (its close is announced under the deferred-release lock, where the
  // reconnect list cannot be looked at).
  LeaveWaitingLinks(svc->Engine());
}

int OnTaskUpdate(int taskType, const wchar_t* monitorIp) {
  CNetService* svc = CNetService::Peek();
  if (!svc) return 0;
  NetTaskUpdateFn fn = svc->GetTaskUpdateFn();
  return fn ? fn(taskType, monitorIp) : -1;
}

// Serial number ----------------------------------------------------------------

std::wstring GetConnSerialNo(_PER_SOCKET_CONTEXT* conn) {
  if (!conn) return std::wstring();
  char16_t copy[kSerialNoLength];
  {
    plat::CsGuard g(conn->m_csSend);
    // Copied out whole, so that the conversion runs after the send lock is released.
    memcpy(copy, conn->m_SerialNo, sizeof(copy));
  }
  // Bounded by the array length, so a number that fills the array without a zero is still read
  // correctly.
  size_t n = 0;
  while (n < static_cast<size_t>(kSerialNoLength) && copy[n] != 0) ++n;
  return plat::Utf16ToWide(copy, n);
}

bool SetConnSerialNo(_PER_SOCKET_CONTEXT* conn, const std::wstring& sn) {
  if (!conn) return false;
  std::u16string units = plat::WideToUtf16(sn);
  // Counts UTF-16 units, not characters: one outside the basic plane takes two. Equality is
  // refused too, which keeps a unit for the terminating zero.
  if (units.size() >= static_cast<size_t>(kSerialNoLength)) return false;  // never cut
  plat::CsGuard g(conn->m_csSend);
  // Clearing the whole field ends the new number with a zero and leaves no tail of a longer
  // earlier one.
  memset(conn->m_SerialNo, 0, sizeof(conn->m_SerialNo));
  memcpy(conn->m_SerialNo, units.data(), units.size() * sizeof(char16_t));
  return true;
}
