// The engine's notifications: the station's distribution follows its
// connections, a closed connection drops its queued sends, and a lost
// outgoing link is made again with its bindings, viewers and settings.
#include <vector>

#include "engine/PerIoContext.h"
#include "engine/PerSocketContext.h"
#include "kvtool/CLogger.h"
#include "messages/FrameDispatcher.h"
#include "messages/Models.h"
#include "pelidor/Pelidor.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/FrameRelay.h"

namespace {

constexpr int kReconnectTries = 8640;
constexpr uint32_t kServerModelPauseMs = 200;
constexpr size_t kDrainTextChars = 99;
constexpr size_t kRetryTextChars = 49;

void SetOverlay(int channel, const wchar_t* text) { SetChannelMsg(channel, text, 20, 700, 0xFFFFFF, 5); }

void OnConnected(CNetService* svc, _PER_SOCKET_CONTEXT* conn) {
  if (!conn) return;
  conn->m_Hub.Set().SetEngine(&svc->Engine());
  if (IsStationMode()) svc->JoinDispatcher(conn);
}

void OnDisconnected(CNetService* svc, _PER_SOCKET_CONTEXT* conn) {
  if (!conn) return;
  if (IsStationMode()) {
    if (std::shared_ptr<FrameDispatcher> d = FrameDispatcher::Current()) d->GetHub().RemoveClient(conn);
  }
  // A viewer that went is marked gone wherever it was joined, so that no hub
  // entry outlives its context.
  svc->Engine().ForEachConnection([conn](_PER_SOCKET_CONTEXT* c) {
    if (c != conn && c->m_Hub.HasLiveClient(conn)) c->m_Hub.RemoveClient(conn);
  });
  // Drained here, the context's destructor cannot give a use back again.
  const int dropped = conn->DrainSendQueue(ReleaseFrameUse);
  std::wstring text = plat::FormatWide(L"清除客户端 %s:%d 发送缓存:%d", conn->PeerIpW().c_str(), conn->PeerPort(), dropped);
  if (text.size() > kDrainTextChars) text.resize(kDrainTextChars);
  CLogger::Info(L"%s() line %d:%s", L"OnIocpNotify", __LINE__, text.c_str());
  svc->ShowHostMessage(text.c_str());
}

// The record is the engine's, given with the request; its socket must be
// the one the request names. Returns the new socket, 0 when the attempt
// failed.
int OnReconnectRequest(CNetService* svc, intptr_t oldSocket, const ReconnectRecord* rec) {
  CIOCPEx& engine = svc->Engine();
  if (!rec || !rec->pContext || rec->oldSocket != static_cast<plat::SOCKET>(oldSocket)) return 0;
  _PER_SOCKET_CONTEXT* old = rec->pContext;
  const uint32_t connParam = old->m_ConnParam.load();
  RQSocketParamModel param;
  param.SetConnParam(connParam);
  param.SetReconnectMark(true);

  const std::string ip = old->PeerIp();
  const int port = old->PeerPort();
  _PER_SOCKET_CONTEXT* existing = engine.FindConnection(ip.c_str(), port);
  if (existing && existing->IsClosed()) existing = nullptr;
  _PER_SOCKET_CONTEXT* conn = nullptr;
  if (!engine.ConnectTo(ip.c_str(), port, &conn) || !conn) {
    std::wstring text = plat::FormatWide(L"第%d次重试连接失败", kReconnectTries - rec->nTriesLeft);
    if (text.size() > kRetryTextChars) text.resize(kRetryTextChars);
    std::list<int> channels;
    svc->GetChannelsOfConn(static_cast<int>(oldSocket), channels);
    for (int ch : channels) SetOverlay(ch, text.c_str());
    return 0;
  }

  conn->m_ConnParam.store(connParam);
  if (conn == existing) {
    // ConnectTo counted one use for the reuse; the old link's uses join it.
    conn->m_nUseCount.fetch_add(old->m_nUseCount.load() - 1);
  } else {
    conn->m_nUseCount.store(old->m_nUseCount.load());
  }
  // The station's serial number and the viewers joined to the old link go
  // with it: an entry only when a live connection is the one that joined,
  // pointer and id alike; no entry is read through.
  std::wstring sn = GetConnSerialNo(old);
  if (!sn.empty()) SetConnSerialNo(conn, sn);
  const LiveConnSet live = LiveConnections(engine);
  std::vector<FrameHub::Client> viewers =
      old->m_Hub.CollectJoined([&live](_PER_SOCKET_CONTEXT* c, int id) { return live.count({c, id}) != 0; });
  for (const FrameHub::Client& v : viewers)
    if (v.conn != conn && !conn->m_Hub.HasLiveClient(v.conn)) conn->m_Hub.AddClient(v.conn, v.connId);

  const int newSocket = conn->m_Socket.load();
  std::vector<int> moved = svc->MoveBindings(static_cast<int>(oldSocket), newSocket);
  for (int ch : moved) SetOverlay(ch, nullptr);

  RQServerModel server;
  engine.ASendModel(conn, &server);
  plat::Sleep(kServerModelPauseMs);
  engine.ASendModel(conn, &param);
  return newSocket;
}

void OnLinkLost(CNetService* svc, intptr_t socket) {
  std::list<int> channels;
  svc->GetChannelsOfConn(static_cast<int>(socket), channels);
  for (int ch : channels) SetOverlay(ch, L"网络断线，重新连接中...");
}

}  // namespace

int OnIocpNotify(int code, intptr_t param1, intptr_t param2) {
  CNetService* svc = CNetService::Peek();
  if (!svc) return 0;
  int result = 0;
  switch (code) {
    case NotifyConnected:
      OnConnected(svc, reinterpret_cast<_PER_SOCKET_CONTEXT*>(param2));
      break;
    case NotifyDisconnected:
      OnDisconnected(svc, reinterpret_cast<_PER_SOCKET_CONTEXT*>(param2));
      break;
    case NotifyReconnectRequest:
      result = OnReconnectRequest(svc, param1, reinterpret_cast<const ReconnectRecord*>(param2));
      break;
    case NotifyLinkLost:
      OnLinkLost(svc, param2);
      break;
    default:
      break;
  }
  svc->NotifyHost(code, param1, param2);
  return result;
}
