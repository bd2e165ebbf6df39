// Remote maintenance: the UDP commands "qivupdate", "qivrestart" and
// "qivgetip", the update download from a maintenance host, and the swap of
// the service program "QIVService.exe".
//
// Every command handler runs on an engine worker (a replayed line on the
// worker that took it). Downloads and swaps run one at a time; a second
// one waits for the first.
#pragma once
#include <netinet/in.h>

#include <string>

#include "platform/WinTypes.h"

struct _PER_SOCKET_CONTEXT;
struct _PER_UDP_SOCKET_CONTEXT;

constexpr UINT WM_SERVICE_RESTART = 6035;
constexpr UINT WM_WINDOWS_RESTART = 6134;
constexpr UINT WM_SERVICE_UPDATED = 6038;

// Command results.
enum MaintenanceResult { kNoCommand = 0, kUpdateCommand = 1, kRestartServer = 2, kRestartWindows = 3, kGetIp = 4 };

// Where a datagram came from: its sender, and whether it is a line replayed
// from "KvCmd.txt" (which counts as coming from a maintenance host).
struct UdpCommandOrigin {
  in_addr_t sender = INADDR_NONE;  // network order
  bool replayed = false;
};

// The engine's UDP hook (PacketHooks slot 1). The datagram's text ends at
// its first zero byte or after `length` bytes. Returns the result of the
// command found, else hands (data, length) to the host's NetUdpDataFn and
// returns 0. The own address, the UDP reply and the connect time-out are
// those of the network service's engine.
int OnUdpData(_PER_UDP_SOCKET_CONTEXT* udp, const char* data, int length, const sockaddr_in* from,
              bool injected);

// Each searches its pattern anywhere in `text`, case ignored, at a cost
// linear in the text's length; 0 when not found.
int OnUpdateCommand(const std::string& text, const UdpCommandOrigin& origin);
int OnRestartCommand(const std::string& text, const UdpCommandOrigin& origin);
int OnGetIpCommand(const std::string& text);

// An empty list names every station; else one entry must equal the
// station's own address text exactly.
bool IsTargetedStation(const std::string& targetList);

// Downloads an update from the peer into "UpdateFiles/" (emptied first):
// the file count, 0, -1 or -2 (see ReadUpdateStream). The address must be
// dotted decimal (else -1). Does not check that the peer is a maintenance
// host; OnUpdateCommand does. Blocks the calling thread.
int OnUpdate(const char* peerAddress, int peerPort);

// Answers UpdateRequest (0x0003) on `conn` with the offer of "Update/"
// through the network service's engine (service/UpdateOffer.h). False when
// no file was offered. Worker thread.
bool SendUpdateFileList(_PER_SOCKET_CONTEXT* conn);
