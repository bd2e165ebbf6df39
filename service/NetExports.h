// Plain functions of the service library: logging, the network service and
// its connections, sending, the station's frame dispatcher, host callbacks
// and the lens and pan-tilt commands sent over a display channel's link.
//
// Results: 0 success, -1 failure unless noted. Strings are read only during
// the call. Parameters that can carry a pointer are pointer-sized.
#pragma once
#include <cstdint>

#include "platform/WinTypes.h"

struct PacketHeader;
namespace qiv {
class IModel;
}

// Host callbacks. Each runs on the thread that raised the event.
typedef void (*NetNotifyFn)(int code, intptr_t param1, intptr_t param2);
typedef void (*NetRecvPacketFn)(void* connContext, const PacketHeader* header, const char* body,
                                int bodyLength);
typedef void (*NetRecvModelFn)(int connId, qiv::IModel* model);
typedef void (*NetUdpDataFn)(const char* data, int length);
typedef int (*NetTaskUpdateFn)(int taskType, const wchar_t* monitorIp);

enum WorkModeValue { ClientMode = 0, StationMode = 1 };

// Start-up state.
KV_API int SetWorkMode(int mode);
KV_API int IsSystemWork(unsigned int nowTick);

// Logging.
KV_API void StartLog(const wchar_t* path);
KV_API void StopLog();

// Engine and service life.
KV_API int NetStart();
KV_API int NetStop();
KV_API void NetSetListenPort(int port);
KV_API int NetGetListenPort();
KV_API void NetSetUdpPort(int port);
KV_API int NetGetUdpPort();
KV_API void NetDisableMsg(int disable);

// Connections.
KV_API int NetConnect(const wchar_t* ip, int port);
KV_API int NetDisconnect(int connId);
KV_API int NetDisconnectAll();
KV_API int NetSetConnParam(int connId, int connParam);
KV_API int NetGetConnParam(int connId, int* connParam);
KV_API int NetRQDatabin(int connId);
KV_API int NetGetConnSerialNo(int connId, wchar_t* dst, int dstChars);
KV_API int NetSetRedirectParam(int connId, const wchar_t* ip, int port);
KV_API int BindChannelToConn(int channel, int connId);

// Sending.
KV_API int NetSend(int connId, const char* data, int length);
KV_API int NetSockSend(void* connContext, const char* data, int length);
KV_API int NetSendModel(int connId, qiv::IModel* model);
KV_API int NetSockSendModel(void* connContext, qiv::IModel* model);
KV_API int NetSendTo(const wchar_t* ip, int port, const char* data, int length);

// Frame dispatcher of a station.
KV_API int NetStartDispatch();
KV_API int NetStopDispatch();

// Host callbacks and hooks.
KV_API void NetSetFnNotiy(NetNotifyFn fn);
KV_API void NetSetFnRecvPacketCallBack(NetRecvPacketFn fn);
KV_API void NetSetFnRecvModelCallBack(NetRecvModelFn fn);
KV_API void NetSetFnUdpDataCallBack(NetUdpDataFn fn);
KV_API void NetTaskUpdate(NetTaskUpdateFn fn);
KV_API int TASKUpdate(const wchar_t* monitorIp, int taskType);
KV_API int NetSetIRFPS();

// Lens commands on the link bound to a display channel.
KV_API int NetIrAutoFocus(int channel);
KV_API int NetIrFocusNear(int channel);
KV_API int NetIrFocusFar(int channel);
KV_API int NetIrShutter(int channel);
KV_API int NetCCDFocusNear(int channel);
KV_API int NetCCDFocusFar(int channel);
KV_API int NetCCDFocusReset(int channel);
KV_API int NetCCDPresetSave(int channel);
KV_API int NetCCDPresetExec(int channel);
KV_API int NetCCDViewCorrect(int channel, int direction, int step);

// Pan-tilt commands on the link bound to a display channel.
KV_API int PTZStop(int channel);
KV_API int PTZSetPresetAddr(int channel, int preset);
KV_API int PTZGotoPresetAddr(int channel, int preset);
KV_API int PTZClearPresetAddr(int channel, int preset);
KV_API int PTZUp(int channel, int durationMs, int speed);
KV_API int PTZDown(int channel, int durationMs, int speed);
KV_API int PTZLeft(int channel, int durationMs, int speed);
KV_API int PTZRight(int channel, int durationMs, int speed);
KV_API int PTZReset(int channel);
KV_API int PTZLeftUp(int channel, int durationMs, int speed);
KV_API int PTZLeftDown(int channel, int durationMs, int speed);
KV_API int PTZRightUp(int channel, int durationMs, int speed);
KV_API int PTZRightDown(int channel, int durationMs, int speed);
