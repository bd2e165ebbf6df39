/*
 * Copies the listed names into strings and frees the original list, so that callers have nothing
 * to release themselves.
 */
#include "imaging/StitchFolder.h"

#include "kvtool/IoUtil.h"

bool StitchFolderExists(const std::wstring& folder) { return IoUtil::FolderExists(folder.c_str()); }

std::vector<std::wstring> StitchListFiles(const std::wstring& folder) {
  std::vector<wchar_t*> list;
  IoUtil::GetFileList(folder.c_str(), L"*.*", list);
  std::vector<std::wstring> files(list.begin(), list.end());
  IoUtil::FreeFileList(list);
  return files;
}
