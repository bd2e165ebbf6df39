// A file opened by wide path and a C mode text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/WinTypes.h"

// NOT thread safe: one user at a time. Noncopyable; closes on destruction.
class KV_EXPORT CIOFile {
 public:
  CIOFile() = default;
  ~CIOFile();
  CIOFile(const CIOFile&) = delete;
  CIOFile& operator=(const CIOFile&) = delete;

  // Modes "rb", "wb", "wt" and "wt+" (also the other fopen modes, "t" being
  // the same as binary here). "wt"/"wb" create or empty the file. False when
  // it cannot be opened or the mode is unknown; a file already open is
  // closed first.
  bool Open(const wchar_t* path, const wchar_t* mode);
  bool Open(const wchar_t* path, const char* mode);
  // Elements of `size` bytes done; 0 at the end of the file or on error.
  size_t Read(void* buffer, size_t size, size_t count);
  size_t Write(const void* buffer, size_t size, size_t count);
  // Size of the open file in bytes (-1 when none is open).
  int64_t Size();
  void Flush();
  void Close();
  bool IsOpen() const { return m_file != nullptr; }

 private:
  FILE* m_file = nullptr;
};
