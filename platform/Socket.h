// Sockets with Windows semantics over POSIX.
//
// Handles come from a process-wide counter that runs through 0x10000 ..
// INT_MAX - 1 and then starts again, passing over handles still open: never
// 0 or -1, and a closed handle comes back only after all the others were
// handed out (days at thousands of sockets a second). The file descriptor
// behind a handle is private. Every call is thread safe.
// Calls on a closed or unknown handle fail with 10038 (WSAENOTSOCK).
// Blocking-style calls return 0 (or a count) on success and -1 with
// GetLastSocketError() on failure. SIGPIPE is ignored from library load on,
// and every send uses MSG_NOSIGNAL.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "platform/CompletionPort.h"
#include "platform/Errors.h"

namespace plat {

// New IPv4 sockets; kInvalidSocket with GetLastSocketError() on failure
// (10024 when every handle is open).
SOCKET TcpSocket();
SOCKET UdpSocket();

// Cancels the pending operations (each completes with 995), then closes.
// An SO_LINGER of {on, 0} makes the close abortive (RST). Returns 0, or -1
// with 10038 for an unknown handle. The handle is dead at once.
int CloseSocket(SOCKET s);

// Every pending operation of `s` completes with 995. Returns 0 or -1 (10038).
int CancelIo(SOCKET s);

int Bind(SOCKET s, const sockaddr_in& addr);
int Listen(SOCKET s, int backlog);
// Directions of Shutdown(), equal to SHUT_RD, SHUT_WR and SHUT_RDWR.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
int Shutdown(SOCKET s, int how);

int SetLinger(SOCKET s, bool on, int secs);
// Bounds each blocking Send() (0: no bound); overlapped sends are not
// affected. GetSendTimeout() reads back what was set (0 when never set).
int SetSendTimeout(SOCKET s, int ms);
int GetSendTimeout(SOCKET s, int* ms);
// Bounds a blocking Recv() called with kInfinite (0: no bound).
int SetRecvTimeout(SOCKET s, int ms);
int SetReuseAddr(SOCKET s, bool on);
int SetNoDelay(SOCKET s, bool on);
int SetBroadcast(SOCKET s, bool on);
int SetSendBuffer(SOCKET s, int bytes);
int SetRecvBuffer(SOCKET s, int bytes);
// Bounds the bytes a TCP socket holds that are not sent yet: a send that
// finds `bytes` or more of them waits (an overlapped send stays pending
// until they drain below), so that what waits for a slow peer stays in the
// caller's queue. One send may still bring the unsent bytes above the bound.
// 0 gives back the system's default (no bound).
int SetNotSentLowWater(SOCKET s, int bytes);
// Joins IPv4 multicast `group` (dotted text) on any interface and sets the
// outgoing TTL and whether own datagrams loop back.
int JoinMulticast(SOCKET s, const char* group, int ttl, bool loop);
int LeaveMulticast(SOCKET s, const char* group);

// Blocking connect bounded by `timeoutMs` (10060 when it runs out; 10061
// when refused). The socket stays usable for overlapped calls afterwards.
int ConnectWithTimeout(SOCKET s, const sockaddr_in& to, uint32_t timeoutMs);

int GetPeerName(SOCKET s, sockaddr_in* out);
int GetSockName(SOCKET s, sockaddr_in* out);

// First non-loopback IPv4 address of this host, else "127.0.0.1".
std::string GetLocalIP();

// Address helpers: dotted text and host-order port. Texts are read as
// inet_addr() reads them ("10.0.0.1", also "010.0.0.1" or "10.1");
// ParseAddr() is false for anything else (host names, "10.0.0.300").
// MakeAddr() of such a text gives 255.255.255.255, like inet_addr();
// null or "" gives any address (0.0.0.0).
bool ParseAddr(const char* ip, uint16_t port, sockaddr_in* out);
sockaddr_in MakeAddr(const char* ip, uint16_t port);
std::string AddrToString(const sockaddr_in& a);  // "1.2.3.4"
uint16_t AddrPort(const sockaddr_in& a);         // host order

// Blocking send of all `len` bytes (bounded by SetSendTimeout, 10060 when it
// runs out). Returns len or -1.
int Send(SOCKET s, const void* data, int len);
// Blocking receive of up to `len` bytes, waiting up to `timeoutMs`
// (kInfinite = forever). Returns the count, 0 when the peer closed, or -1
// (10060 on time-out).
int Recv(SOCKET s, void* data, int len, uint32_t timeoutMs);
// Blocking datagram calls (for plain clients).
int SendTo(SOCKET s, const void* data, int len, const sockaddr_in& to);
int RecvFrom(SOCKET s, void* data, int len, sockaddr_in* from, uint32_t timeoutMs);

// ---- Overlapped operations ----
// Each returns 0 when the operation was started: exactly one completion
// packet will then be queued on the port the socket is associated with (even
// when the operation finished at once). Returns -1 with GetLastSocketError()
// when it failed at once (no packet then): 10038 unknown handle, 10022 socket
// not associated. The buffers and `ov` must stay valid until the packet is
// taken. Several operations may be pending on one socket; those of one kind
// finish in the order they were posted. A stream receive or send on a
// connection the peer reset fails with 64 (the blocking calls give 10054).
// A send or receive that can go at once is done on the calling thread.

// Receives into one buffer (length > 0). Completes with the count (>0),
// with 0 bytes when the peer closed the connection, or with an error code.
// After a local Shutdown() of the receive side, pending receives stay pending
// until cancelled and new ones fail with 10058.
int PostRecv(SOCKET s, WsaBuf* buf, Overlapped* ov);

// Gather send of `count` buffers (the array itself is copied; the bytes are
// read while sending). Completes only when every byte was sent (bytes = the
// total), or with an error (bytes = what left before it). Sends of one
// socket leave in the order they were posted, never interleaved.
int PostSend(SOCKET s, const WsaBuf* bufs, uint32_t count, Overlapped* ov);

// AcceptEx. `acceptSocket` is a fresh TcpSocket() of the caller that becomes
// the new connection. With recvLen > 0 the operation completes when a peer
// connected AND sent its first bytes (up to recvLen into buf; bytes = the
// count), or with 0 bytes when the peer closed before sending; with
// recvLen == 0 it completes on connect. A peer that resets first fails it
// with its error code; an accept socket closed meanwhile fails it with
// 10038. Addresses via GetAcceptAddrs(). The packet carries the listen
// socket's key. Cancelling/closing the listen socket completes it with 995.
int PostAccept(SOCKET listenSocket, SOCKET acceptSocket, char* buf, uint32_t recvLen, Overlapped* ov);
// Addresses of the connection a finished PostAccept() made.
void GetAcceptAddrs(const Overlapped* ov, sockaddr_in* local, sockaddr_in* remote);
// SO_UPDATE_ACCEPT_CONTEXT: nothing to do here; returns 0 for known handles.
int UpdateAcceptContext(SOCKET acceptSocket, SOCKET listenSocket);

// Receives one datagram and its sender's address into *from. A datagram
// longer than the buffer completes with 10040 and the truncated count.
int PostRecvFrom(SOCKET s, WsaBuf* buf, sockaddr_in* from, Overlapped* ov);
// Sends one datagram (the address is copied).
int PostSendTo(SOCKET s, const WsaBuf* buf, const sockaddr_in& to, Overlapped* ov);

}  // namespace plat
