// The exported network functions: thin layers over the network service and
// its engine.
#include "service/NetExports.h"

#include <cwchar>

#include "engine/PerSocketContext.h"
#include "kvtool/CLogger.h"
#include "kvtool/StrUtil.h"
#include "messages/FrameDispatcher.h"
#include "messages/Models.h"
#include "service/CNetService.h"

namespace {

// The pointer can be null, so callers test it or pass it to Live, which does.
CNetService* Svc() { return CNetService::GetInstance(); }

// Null for a missing service, an unknown id or a closed connection. A non-null result thus also
// proves that `svc` is non-null, which NetRQDatabin, NetSend and NetSendModel rely on when they
// use it untested.
_PER_SOCKET_CONTEXT* Live(CNetService* svc, int connId) {
  if (!svc) return nullptr;
  _PER_SOCKET_CONTEXT* conn = svc->FindConn(connId);
  return conn && !conn->IsClosed() ? conn : nullptr;
}

// Queues a command model on the link bound to the display channel.
int SendOnChannel(int channel, qiv::IModel* model) {
  CNetService* svc = Svc();
  return svc && svc->SendOnChannel(channel, model) ? 0 : -1;
}

int Lens(int channel, uint8_t action, uint8_t device) {
  RQLensCtrlModel m;
  m.m_Action = action;
  m.m_Device = device;
  return SendOnChannel(channel, &m);
}

// Sets all four fields on each call; the exports pass 0 for the ones their command does not take.
int Ptz(int channel, uint8_t command, int preset, int durationMs, int speed) {
  RQPTZCtrlModel m;
  m.m_Command = command;
  m.m_Preset = preset;
  m.m_Duration = durationMs;
  m.m_Speed = speed;
  return SendOnChannel(channel, &m);
}

}  // namespace

// Logging -------------------------------------------------------------------

void StartLog(const wchar_t* path) {
  if (path) CLogger::Start(path);
}

void StopLog() { CLogger::Stop(); }

// Engine and service life ------------------------------------------------------

int NetStart() {
  CNetService* svc = Svc();
  if (!svc) return -1;
  return svc->Start() ? 0 : -1;
}

int NetStop() {
  // Without a service there is nothing to stop, and the result is still 0.
  if (CNetService* svc = Svc()) svc->Stop();
  return 0;
}

void NetSetListenPort(int port) {
  if (CNetService* svc = Svc()) svc->Engine().SetListenPort(port);
}

int NetGetListenPort() {
  CNetService* svc = Svc();
  // 0 is also the answer when there is no service.
  return svc ? svc->Engine().GetListenPort() : 0;
}

void NetSetUdpPort(int port) {
  if (CNetService* svc = Svc()) svc->Engine().SetUdpPort(port);
}

int NetGetUdpPort() {
  CNetService* svc = Svc();
  return svc ? svc->Engine().GetUdpPort() : 0;
}

void NetDisableMsg(int disable) {
  // The flag is inverted: a nonzero `disable` turns the messages off, 0 turns them on.
  if (CNetService* svc = Svc()) svc->Engine().SetShowMessages(disable == 0);
}

// Connections ----------------------------------------------------------------

int NetConnect(const wchar_t* ip, int port) {
  CNetService* svc = Svc();
  if (!svc || !ip) return -1;
  // Hands back the service's own result instead of mapping it to 0 or -1. The converted string is
  // a temporary that lives until Connect returns.
  return svc->Connect(StrUtil::ts2s(ip).c_str(), port);
}

int NetDisconnect(int connId) {
  CNetService* svc = Svc();
  if (!svc) return -1;
  // Folds every negative engine result into -1 and all others, positive ones too, into 0.
  return svc->Engine().DisconnectUse(connId) < 0 ? -1 : 0;
}

int NetDisconnectAll() {
  if (CNetService* svc = Svc()) svc->Engine().DisconnectAll();
  return 0;
}

int NetSetConnParam(int connId, int connParam) {
  CNetService* svc = Svc();
  return svc && svc->SetConnParam(connId, connParam) ? 0 : -1;
}

int NetGetConnParam(int connId, int* connParam) {
  // `connParam` is written only when a live connection is found, so on -1 the caller's value is
  // untouched.
  if (!connParam) return -1;
  _PER_SOCKET_CONTEXT* conn = Live(Svc(), connId);
  if (!conn) return -1;
  *connParam = static_cast<int>(conn->m_ConnParam.load());
  return 0;
}

int NetRQDatabin(int connId) {
  CNetService* svc = Svc();
  _PER_SOCKET_CONTEXT* conn = Live(svc, connId);
  if (!conn) return -1;
  RQDatabinModel m;
  return svc->Engine().ASendModel(conn, &m) ? 0 : -1;
}

int NetGetConnSerialNo(int connId, wchar_t* dst, int dstChars) {
  // `dstChars` counts the terminator, so at least 1 is needed; this also keeps dstChars - 1 from
  // going negative before the cast to size_t.
  if (!dst || dstChars < 1) return -1;
  _PER_SOCKET_CONTEXT* conn = Live(Svc(), connId);
  if (!conn) return -1;
  std::wstring sn = GetConnSerialNo(conn);
  size_t n = sn.size();
  // A long serial number is cut, still with result 0: with dstChars 5 and 8 characters, 4 are
  // copied and dst[4] gets the terminator.
  if (n > static_cast<size_t>(dstChars - 1)) n = static_cast<size_t>(dstChars - 1);
  wmemcpy(dst, sn.data(), n);
  dst[n] = L'\0';
  return 0;
}

int NetSetRedirectParam(int connId, const wchar_t* ip, int port) {
  CNetService* svc = Svc();
  return svc && svc->SetRedirectParam(connId, ip, static_cast<uint16_t>(port)) ? 0 : -1;
}

int BindChannelToConn(int channel, int connId) {
  // Lens and pan-tilt exports reach their link by its channel, so bind before sending. The 0 is
  // fixed and does not tell whether the binding took place.
  if (CNetService* svc = Svc()) svc->BindChannelToConn(channel, connId);
  return 0;
}

// Sending --------------------------------------------------------------------

int NetSend(int connId, const char* data, int length) {
  // Null data passes only with length 0. A negative length must stop here, since the cast below
  // would turn -1 into 4294967295.
  if (length < 0 || (!data && length > 0)) return -1;
  CNetService* svc = Svc();
  _PER_SOCKET_CONTEXT* conn = Live(svc, connId);
  if (!conn) return -1;
  return svc->Engine().ASendRaw(conn, data, static_cast<uint32_t>(length)) ? 0 : -1;
}

// Takes the connection itself in place of an id, so there is no lookup and no closed test.
// `connContext` must point to a valid _PER_SOCKET_CONTEXT; the cast cannot check that.
// NetSockSendModel has the same precondition.
int NetSockSend(void* connContext, const char* data, int length) {
  if (!connContext || length < 0 || (!data && length > 0)) return -1;
  CNetService* svc = Svc();
  if (!svc) return -1;
  auto* conn = static_cast<_PER_SOCKET_CONTEXT*>(connContext);
  return svc->Engine().ASendRaw(conn, data, static_cast<uint32_t>(length)) ? 0 : -1;
}

int NetSendModel(int connId, qiv::IModel* model) {
  if (!model) return -1;
  CNetService* svc = Svc();
  _PER_SOCKET_CONTEXT* conn = Live(svc, connId);
  if (!conn) return -1;
  return svc->Engine().ASendModel(conn, model) ? 0 : -1;
}

int NetSockSendModel(void* connContext, qiv::IModel* model) {
  if (!connContext || !model) return -1;
  CNetService* svc = Svc();
  if (!svc) return -1;
  return svc->Engine().ASendModel(static_cast<_PER_SOCKET_CONTEXT*>(connContext), model) ? 0 : -1;
}

int NetSendTo(const wchar_t* ip, int port, const char* data, int length) {
  CNetService* svc = Svc();
  return svc && svc->SendTo(ip, port, data, length) ? 0 : -1;
}

// Frame dispatcher -------------------------------------------------------------

int NetStartDispatch() {
  if (std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance()) d->Start();
  return 0;
}

int NetStopDispatch() {
  // The local shared_ptr keeps the dispatcher alive during Stop and lets go at the end of this
  // statement, before DestroyInstance runs.
  if (std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance()) d->Stop();
  FrameDispatcher::DestroyInstance();
  return 0;
}

// Host callbacks ---------------------------------------------------------------

void NetSetFnNotiy(NetNotifyFn fn) {
  // Without a service the callback is not remembered, and the host must set it again once there is
  // one. The same goes for the four setters below.
  if (CNetService* svc = Svc()) svc->SetNotifyFn(fn);
}

void NetSetFnRecvPacketCallBack(NetRecvPacketFn fn) {
  if (CNetService* svc = Svc()) svc->SetRecvPacketFn(fn);
}

void NetSetFnRecvModelCallBack(NetRecvModelFn fn) {
  if (CNetService* svc = Svc()) svc->SetRecvModelFn(fn);
}

void NetSetFnUdpDataCallBack(NetUdpDataFn fn) {
  if (CNetService* svc = Svc()) svc->SetUdpDataFn(fn);
}

void NetTaskUpdate(NetTaskUpdateFn fn) {
  if (CNetService* svc = Svc()) svc->SetTaskUpdateFn(fn);
}

int TASKUpdate(const wchar_t* monitorIp, int taskType) {
  CNetService* svc = Svc();
  // The pointer is fetched once, so the one tested is the one called even if the host replaces it
  // meanwhile.
  NetTaskUpdateFn fn = svc ? svc->GetTaskUpdateFn() : nullptr;
  if (!fn) return -1;
  // The callback takes the task type first, the reverse of this function's parameters. Its own
  // result is dropped, so 0 means called, not succeeded.
  fn(taskType, monitorIp);
  return 0;
}

int NetSetIRFPS() { return 0; }

// Lens commands ----------------------------------------------------------------

int NetIrAutoFocus(int channel) { return Lens(channel, LensIrAutoFocus, LensDeviceIR); }
int NetIrFocusNear(int channel) { return Lens(channel, LensIrFocusNear, LensDeviceIR); }
int NetIrFocusFar(int channel) { return Lens(channel, LensIrFocusFar, LensDeviceIR); }
int NetIrShutter(int channel) { return Lens(channel, LensIrShutter, LensDeviceIR); }
int NetCCDFocusNear(int channel) { return Lens(channel, LensCcdFocusNear, LensDeviceCCD); }
int NetCCDFocusFar(int channel) { return Lens(channel, LensCcdFocusFar, LensDeviceCCD); }
int NetCCDFocusReset(int channel) { return Lens(channel, LensCcdFocusReset, LensDeviceCCD); }
int NetCCDPresetSave(int channel) { return Lens(channel, LensCcdPresetSave, LensDeviceCCD); }
int NetCCDPresetExec(int channel) { return Lens(channel, LensCcdPresetExec, LensDeviceCCD); }

int NetCCDViewCorrect(int channel, int direction, int step) {
  RQCCDRectModel m;
  // Only the low byte is kept: -1 becomes 255 and 256 becomes 0.
  m.m_Direction = static_cast<uint8_t>(direction & 0xFF);
  m.m_Step = static_cast<uint8_t>(step & 0xFF);
  return SendOnChannel(channel, &m);
}

// Pan-tilt commands ------------------------------------------------------------

int PTZStop(int channel) { return Ptz(channel, PTZCmdStop, 0, 0, 0); }
// Preset commands carry just the preset number; duration and speed stay 0.
int PTZSetPresetAddr(int channel, int preset) { return Ptz(channel, PTZCmdSetPreset, preset, 0, 0); }
int PTZGotoPresetAddr(int channel, int preset) { return Ptz(channel, PTZCmdGotoPreset, preset, 0, 0); }
int PTZClearPresetAddr(int channel, int preset) { return Ptz(channel, PTZCmdClearPreset, preset, 0, 0); }
int PTZUp(int channel, int durationMs, int speed) { return Ptz(channel, PTZCmdUp, 0, durationMs, speed); }
int PTZDown(int channel, int durationMs, int speed) { return Ptz(channel, PTZCmdDown, 0, durationMs, speed); }
int PTZLeft(int channel, int durationMs, int speed) { return Ptz(channel, PTZCmdLeft, 0, durationMs, speed); }
int PTZRight(int channel, int durationMs, int speed) { return Ptz(channel, PTZCmdRight, 0, durationMs, speed); }
int PTZReset(int channel) { return Ptz(channel, PTZCmdReset, 0, 0, 0); }
// A diagonal is one command code of its own, not two moves sent in a row.
int PTZLeftUp(int channel, int durationMs, int speed) { return Ptz(channel, PTZCmdLeftUp, 0, durationMs, speed); }
int PTZLeftDown(int channel, int durationMs, int speed) {
  return Ptz(channel, PTZCmdLeftDown, 0, durationMs, speed);
}
int PTZRightUp(int channel, int durationMs, int speed) { return Ptz(channel, PTZCmdRightUp, 0, durationMs, speed); }
int PTZRightDown(int channel, int durationMs, int speed) {
  return Ptz(channel, PTZCmdRightDown, 0, durationMs, speed);
}
