// Small file helpers. Paths are UTF-8 with "/" (FixSeparators() applied).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Whole file into *out. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* out);
// Writes `data` as the whole file (created or truncated). False on failure.
bool WriteWholeFile(const std::string& path, const std::string& data);

// Names (not paths) of the regular files in `folder` that match `pattern`,
// sorted. Windows wildcards: '*' and '?', case ignored; "*.*" means every
// file. Empty when the folder cannot be read.
std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern);

// Reads the regular file `path` whole into *out when it holds at most
// `maxBytes`. A symbolic link is not followed. False when it is missing, no
// regular file, larger, or unreadable.
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out);

// A copy of a file that no other user can reach or change: a new file
// created exclusively in a new folder of mode 0700. The object removes the
// file (when it is still there) and the folder. Not thread safe.
class PrivateCopy {
 public:
  PrivateCopy() = default;
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  // Copies the regular file `from` (a symbolic link is not followed) to
  // "<folderPrefix>.XXXXXX/<name>" (a fresh folder), with the permissions
  // `mode`. False when `from` is no regular file, holds more than
  // `maxBytes`, or on any failure; nothing is left then. Call once.
  bool Make(const std::string& from, const std::string& folderPrefix, const std::string& name, uint64_t maxBytes,
            unsigned mode);
  // The copy, open for reading only (so it can be run); its offset is the
  // caller's. -1 before Make.
  int Fd() const { return fd_; }
  // The copy's path, for moving it into its place.
  const std::string& Path() const { return path_; }

 private:
  void Remove();

  int fd_ = -1;
  std::string folder_, path_;
};

// Size in bytes; -1 when missing or not a regular file.
int64_t FileSize(const std::string& path);

// DeleteFileW: removes a file (not a folder). False when it did not exist
// or could not be removed.
bool DeleteFile(const std::string& path);

// MoveFileW: renames `from` to `to`, also across file systems (copy, then
// delete). Fails when `to` exists already, unless `replace`.
bool MoveFile(const std::string& from, const std::string& to, bool replace = false);

}  // namespace plat
