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

// Size in bytes; -1 when missing or not a regular file.
int64_t FileSize(const std::string& path);

// DeleteFileW: removes a file (not a folder). False when it did not exist
// or could not be removed.
bool DeleteFile(const std::string& path);

// MoveFileW: renames `from` to `to`, also across file systems (copy, then
// delete). Fails when `to` exists already, unless `replace`.
bool MoveFile(const std::string& from, const std::string& to, bool replace = false);

}  // namespace plat
