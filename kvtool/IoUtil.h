// File and folder helpers on wide paths ("\" separators allowed).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

class KV_EXPORT IoUtil {
 public:
  static bool FileExists(const wchar_t* path);    // a regular file
  static bool FolderExists(const wchar_t* path);  // a directory
  // Makes the folder and every missing parent. True when it exists after.
  static bool MakeDirectoryEx(const wchar_t* path);
  // Appends the full path of every regular file in `folder` whose name
  // matches `pattern` ("*" and "?", case-insensitive; "*.*" matches every
  // name) to `list`, sorted by name. Each path is a new[] array the caller
  // frees with delete[] (or FreeFileList). Returns how many were appended;
  // 0 when the folder cannot be read.
  static int GetFileList(const wchar_t* folder, const wchar_t* pattern, std::vector<wchar_t*>& list);
  static void FreeFileList(std::vector<wchar_t*>& list);
  // The last part of the path, after its last "/" or "\".
  static std::wstring GetFileName(const wchar_t* path);
  // Size in bytes, -1 when it is not a readable regular file.
  static int64_t GetFileSize(const wchar_t* path);
};
