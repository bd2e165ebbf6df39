// The offer: what a process answers UpdateRequest with, every file of its
// folder "Update/" as the update stream (service/UpdateStream.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CIOCP;
struct _PER_SOCKET_CONTEXT;

// One file as it stood when it was read: size, digest and bytes agree.
struct UpdateOfferFile {
  std::wstring name;    // no folder
  std::string bytes;
  std::wstring digest;  // 32 lower-case hex characters
};

// Snapshots of the files of `folder` (listing order) that can be sent
// whole: readable, not empty, and with a name that fits its block (93
// characters for the first file offered, 95 for the others).
std::vector<UpdateOfferFile> SnapshotUpdateFolder(const std::wstring& folder);

// The stream's bytes for these files (one count-0 block when none).
std::string BuildUpdateBlock(const UpdateOfferFile& file, bool first, uint32_t count);
std::string BuildEmptyOffer();

// Queues the offer of `folder` (ending in "/"; "" offers nothing) on `conn` in one hold of its send lock. On a station the connection
// leaves the frame dispatcher's hub and its queued frame packets are dropped
// in that same hold, so no frame lands inside the stream. True when files
// were offered, false for none. Worker thread; does not wait for the peer.
bool SendUpdateFileList(CIOCP* engine, _PER_SOCKET_CONTEXT* conn, const std::wstring& folder);
