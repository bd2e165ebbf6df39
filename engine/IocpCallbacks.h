// Notification codes and callback types of the network engine.
//
// Parameters that carry a context, a text or a record are pointer-sized and
// valid only during the call.
#pragma once
#include <netinet/in.h>

#include <cstdint>

struct _PER_SOCKET_CONTEXT;
struct _PER_IO_CONTEXT;
struct _PER_UDP_SOCKET_CONTEXT;
struct _PER_UDP_IO_CONTEXT;

enum IocpNotifyCode {
  NotifyIoFailed = 2024,          // I/O-error callback (code, conn, io, bytes)
  NotifyMessage = 2025,           // (code, wide text, buffer size in characters)
  NotifyConnected = 2026,         // (code, 1, new context)
  NotifyDisconnected = 2027,      // (code, 1, context); I/O-error callback on a 0-byte read
  NotifyReconnectRequest = 2028,  // (code, old socket, ReconnectRecord*) -> new socket or 0
  NotifyReconnected = 2029,       // (code, old socket, new socket)
  NotifyReconnectGaveUp = 2030,   // (code, old socket, 0)
  NotifyNoResponse = 2031,        // (code, 0, context)
  NotifyLinkLost = 2032,          // (code, 0, socket)
  NotifyThroughput = 2034,        // (code, bytes per ms, sends in flight)
};

// Result used only for NotifyReconnectRequest.
typedef int (*IocpNotifyFn)(int code, intptr_t param1, intptr_t param2);
// Received bytes of a connection, valid only during the call.
typedef void (*IocpDataRecvFn)(_PER_SOCKET_CONTEXT* conn, const char* data, int count);
// A finished send; 0 bytes for a queued frame that was dropped or not posted.
// Must not block: the completions of other sends wait for the worker that
// runs it.
typedef void (*IocpSendDoneFn)(_PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes);
typedef int (*IocpUdpRecvFn)(_PER_UDP_SOCKET_CONTEXT* udp, _PER_UDP_IO_CONTEXT* io, int count);
typedef int (*IocpIoErrorFn)(int code, _PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes);
typedef void (*IocpTickFn)(uint32_t tick);

// The engine's default data callback: reassembles the stream of `conn` and
// hands each packet to slot 0 of PacketHooks. Worker thread; one call per
// connection at a time.
void OnIocpDataRecv(_PER_SOCKET_CONTEXT* conn, const char* data, int count);
// The engine's default UDP callback: hands the datagram to slot 1 of
// PacketHooks and returns its result (0 when the slot is empty).
int OnIocpUdpRecv(_PER_UDP_SOCKET_CONTEXT* udp, _PER_UDP_IO_CONTEXT* io, int count);
