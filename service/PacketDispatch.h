// Dispatch of the packets a connection receives: OnIocpRecvPacket answers from the station store, records what the
// sender wants, joins viewers to station links, stores what a station says
// about itself, forwards commands to the station, decodes and relays frame
// packets, and passes packets and models to the host.
#pragma once
#include <string>

#include "engine/PacketHooks.h"

// The network service's packet handler, which its start hands to
// CIOCP::_InstallRecvCallbacks for slot 0 of PacketHooks.
void OnIocpRecvPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body,
                      int bodyLength);

// Longest message text of the dispatch, in characters.
constexpr int kDispatchTextChars = 319;

// A station description may give a channel a frame rate above 0 and up to
// this; other rates (NaN included) are refused.
constexpr double kMaxChannelFps = 1000.0;

// Writes `data` as the whole file `path`: into a temporary file beside it,
// then renamed over it, so that a reader never sees a half-written file.
// False (the old file kept) when any step fails.
bool WriteStoreFile(const std::wstring& path, const void* data, size_t length);

// Walks the section table of a frame packet body: decodes every section that
// lies inside the body, then relays the packet when the link's hub has any
// client entry. Receiving thread of `conn`.
void DispatchFramePacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body,
                         int bodyLength);
