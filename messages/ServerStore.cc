// Per-station store paths.
#include "messages/ServerStore.h"

#include <mutex>

#include "platform/Path.h"
#include "platform/Text.h"

namespace {

std::mutex g_folderMutex;
std::wstring g_dataFolder;  // empty: the default under the application folder

// A serial number names a folder only when it is one plain path element.
bool IsPlainFolderName(const std::wstring& sn) {
  // These names would make the store path the data folder itself or its parent instead of a folder
  // below it.
  if (sn.empty() || sn == L"." || sn == L"..") return false;
  for (wchar_t c : sn)
    if (c == L'\\' || c == L'/' || c == L':' || c == L'\0') return false;
  return true;
}

std::wstring StationFolder(const std::wstring& sn) {
  if (!IsPlainFolderName(sn)) return std::wstring();
  // GetDataFolder ends in "/" and locks g_folderMutex itself, so this must run without that lock.
  std::wstring folder = GetDataFolder() + sn;
  plat::MakeDirs(plat::WideToUtf8(folder));
  return folder;
}

}  // namespace

void SetDataFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_dataFolder = plat::FixSeparators(folder);
  // "/srv/qiv" becomes "/srv/qiv/". An empty folder stays empty, which brings the default back.
  if (!g_dataFolder.empty() && g_dataFolder.back() != L'/') g_dataFolder += L'/';
}

std::wstring GetDataFolder() {
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    // The copy is made under the lock, so a later SetDataFolder cannot change a string a caller is
    // using.
    if (!g_dataFolder.empty()) return g_dataFolder;
  }
  return plat::AppFolderW() + L"Data/";
}

std::wstring GetServerInfoPath(const std::wstring& sn) {
  std::wstring folder = StationFolder(sn);
  if (folder.empty()) return folder;
  return folder + L"/ServerInfo.dat";
}

std::wstring GetServerBinPath(const std::wstring& sn) {
  std::wstring folder = StationFolder(sn);
  if (folder.empty()) return folder;
  return folder + L"/" + sn + L".bin";
}
