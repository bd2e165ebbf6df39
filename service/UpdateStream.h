// The update stream: a peer's raw answer to UpdateRequest (no PacketHeader),
// little-endian:
//   u32 file count N (also the first 4 bytes of the first block)
//   N times: a 260-byte block, then the file's bytes
//   N = 0: one 260-byte block, the count 0 and 256 zero bytes.
// Block (zero-filled):           first block   later blocks
//   u32 file count                 0             -
//   u32 file size                  4             0
//   MD5, 32 UTF-16LE hex chars     8             4
//   file name, UTF-16LE, zero-     72 (188 B)    68 (192 B)
//   ended, zero-padded
#pragma once
#include <cstdint>
#include <string>

#include "service/MaintenanceSettings.h"

constexpr int kUpdateBlockSize = 260;
constexpr int kUpdateDigestChars = 32;
constexpr int kUpdateFirstNameChars = 93;  // without the ending zero
constexpr int kUpdateLaterNameChars = 95;
// Without a byte for this long a download gives up.
constexpr uint32_t kUpdateStallMs = 30000;
// A download also gives up, as at a stall, once it has taken
// UpdateLimits::timeLimitMs plus kUpdateMsPerMiB for each MiB (or part) of
// the sizes its blocks declared so far, on the platform tick
// (plat::GetTickCount); at most 2^31-1 ms in all.

// Download results.
constexpr int kUpdateConnectFailed = -1;  // also a stall or an end inside a block
constexpr int kUpdateRejected = -2;       // a name, a cap or a digest failed

// Where the stream's bytes come from: the download socket, or a fake peer.
class UpdateByteSource {
 public:
  static constexpr int kTimedOut = -2;
  virtual ~UpdateByteSource() = default;
  // Up to `length` bytes: the count, 0 when the peer closed, -1 on an error,
  // kTimedOut after `timeoutMs` without a byte.
  virtual int Recv(char* buffer, int length, uint32_t timeoutMs) = 0;
};

// Reads one update stream into `folder` (UTF-8, ending in "/", existing
// and emptied by the caller). Frame packets ahead of the count (a station
// peer may still send some) are skipped whole. Returns N when every file
// arrived and matched its digest; 0 when the peer offered none or the count
// never arrived (or stalled, or ran out of time); a negative count
// unchanged; kUpdateConnectFailed when the stream ended inside a block, or
// stalled or ran out of time inside a block or a file;
// kUpdateRejected for a name that is no plain file name, a count or size
// over `limits`, a file that cannot be created, or a digest that differs
// (logged; the files verified before stay). Blocks the calling thread.
int ReadUpdateStream(UpdateByteSource& source, const std::string& folder, const UpdateLimits& limits,
                     uint32_t stallMs = kUpdateStallMs);

// The name in a block's name field of `fieldBytes` bytes, when it is a
// plain file name: not empty, ended within the field, valid UTF-16, none of
// "\", "/", ":" and no control character, not "." or "..".
bool ParseUpdateFileName(const unsigned char* field, int fieldBytes, std::wstring* name);
