/*
 * Wide-path front end to the platform's file helpers: paths are converted to UTF-8 with fixed
 * separators, and null paths are answered here.
 */
#include "kvtool/IoUtil.h"

#include <cwchar>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {
// Needs a non-null path; callers test for null first.
std::string Narrow(const wchar_t* path) { return plat::FixSeparators(plat::WideToUtf8(path)); }
}  // namespace

bool IoUtil::FileExists(const wchar_t* path) { return path && plat::FileExists(Narrow(path)); }

bool IoUtil::FolderExists(const wchar_t* path) { return path && plat::FolderExists(Narrow(path)); }

bool IoUtil::MakeDirectoryEx(const wchar_t* path) { return path && plat::MakeDirs(Narrow(path)); }

// Appends full paths to `list` without clearing it and returns how many were added. The caller
// owns the strings and releases them with FreeFileList.
int IoUtil::GetFileList(const wchar_t* folder, const wchar_t* pattern, std::vector<wchar_t*>& list) {
  if (!folder) return 0;
  std::string dir = Narrow(folder);
  if (dir.empty()) return 0;
  if (dir.back() != '/') dir += '/';
  std::string pat = pattern ? plat::WideToUtf8(pattern) : "*";
  std::vector<std::string> names = plat::ListFiles(dir, pat);
  for (const auto& n : names) {
    std::wstring full = plat::Utf8ToWide(dir + n);
    wchar_t* p = new wchar_t[full.size() + 1];
    std::wmemcpy(p, full.c_str(), full.size() + 1);
    list.push_back(p);
  }
  return static_cast<int>(names.size());
}

// Each entry must come from new[], as GetFileList makes them.
void IoUtil::FreeFileList(std::vector<wchar_t*>& list) {
  for (wchar_t* p : list) delete[] p;
  list.clear();
}

std::wstring IoUtil::GetFileName(const wchar_t* path) {
  if (!path) return std::wstring();
  std::wstring p = path;
  // Both separators count: "a\b/c.txt" gives "c.txt", and a path ending in one gives "".
  size_t slash = p.find_last_of(L"/\\");
  return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

int64_t IoUtil::GetFileSize(const wchar_t* path) {
  return path ? plat::FileSize(Narrow(path)) : -1;
}
