/*
 * Wraps a C stream behind wide-character paths and modes. Opening reduces the mode to a form fopen
 * takes and refuses folders; the other calls check for an open stream first, so they do nothing
 * harmful on a closed object.
 */
#include "kvtool/IOFile.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/Path.h"
#include "platform/Text.h"

CIOFile::~CIOFile() { Close(); }

bool CIOFile::Open(const wchar_t* path, const wchar_t* mode) {
  if (!mode) return false;
  return Open(path, plat::WideToUtf8(mode).c_str());
}

bool CIOFile::Open(const wchar_t* path, const char* mode) {
  Close();
  if (!path || !mode) return false;
  // r/w/a, then at most one '+', with any 't'/'b' around them.
  std::string m;
  // "wt+" and "w+t" both become "w+"; "rw", "+w" and a lone "b" are refused.
  bool plus = false;
  for (const char* p = mode; *p; ++p) {
    char c = *p;
    if (c == 't' || c == 'b') continue;
    if (c == '+' && !plus && !m.empty()) {
      plus = true;
      continue;
    }
    if ((c == 'r' || c == 'w' || c == 'a') && m.empty()) {
      m += c;
      continue;
    }
    return false;
  }
  if (m.empty()) return false;
  if (plus) m += '+';
  m += 'e';  // close on exec
  std::string p = plat::FixSeparators(plat::WideToUtf8(path));
  if (p.empty()) return false;
  m_file = std::fopen(p.c_str(), m.c_str());
  if (m_file) {
    struct stat st;
    // On Linux fopen can open a folder for reading, so the type is checked on the open descriptor.
    // Close clears m_file, which makes the result false.
    if (fstat(fileno(m_file), &st) != 0 || S_ISDIR(st.st_mode)) Close();
  }
  return m_file != nullptr;
}

size_t CIOFile::Read(void* buffer, size_t size, size_t count) {
  if (!m_file || !buffer || size == 0) return 0;
  return std::fread(buffer, size, count, m_file);
}

size_t CIOFile::Write(const void* buffer, size_t size, size_t count) {
  if (!m_file || !buffer || size == 0) return 0;
  return std::fwrite(buffer, size, count, m_file);
}

int64_t CIOFile::Size() {
  if (!m_file) return -1;
  // Written bytes still in the stream's buffer would otherwise be missing from the size.
  std::fflush(m_file);
  struct stat st;
  if (fstat(fileno(m_file), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void CIOFile::Flush() {
  if (m_file) std::fflush(m_file);
}

void CIOFile::Close() {
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
}
