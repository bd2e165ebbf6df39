// Remote maintenance seen from the network service: the UDP handler of
// PacketHooks slot 1 and the update-folder stream of message 0x0003.
#pragma once
#include <netinet/in.h>

struct _PER_SOCKET_CONTEXT;
struct _PER_UDP_SOCKET_CONTEXT;

// Slot 1 of PacketHooks: maintenance commands, every other datagram to the
// host's NetUdpDataFn. Worker thread.
int OnUdpData(_PER_UDP_SOCKET_CONTEXT* udp, const char* data, int length, const sockaddr_in* from,
              bool injected);
// Answers an UpdateRequest (0x0003): streams the update folder to `conn`.
// False when nothing was sent. Worker thread.
bool SendUpdateFileList(_PER_SOCKET_CONTEXT* conn);
