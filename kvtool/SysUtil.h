// Application folder, processes and file digests.
#pragma once
#include <string>

#include "platform/WinTypes.h"

class KV_EXPORT SysUtil {
 public:
  // Folder of the executable, ending in "/" (see plat::AppFolder).
  static std::wstring GetAppPath();
  // Ends (SIGKILL) every process of this user whose program name is `name`
  // (see plat::KillProcessesByName), never the calling process. Returns how
  // many were ended; 0 when none matched or `name` is empty or a path.
  static int KillProcessByName(const wchar_t* name);
  // MD5 of the file's bytes as 32 lower-case hexadecimal characters. False
  // (and `hash` emptied) when the file cannot be read.
  static bool CalcFileMD5Hash(const wchar_t* path, std::wstring& hash);
};
