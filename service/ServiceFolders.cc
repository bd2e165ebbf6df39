#include "service/ServiceFolders.h"

#include <mutex>

#include "kvtool/ConfigUtil.h"
#include "kvtool/SysUtil.h"
#include "messages/ServerStore.h"

namespace {

std::mutex g_folderMutex;
std::wstring g_updateFolder;
std::wstring g_dataFolder;

}  // namespace

void MakeServiceFolders() {
  const std::wstring app = SysUtil::GetAppPath();
  std::wstring update = app + L"Update/";
  std::wstring data = app + L"Data/";
  if (update.size() > kFolderPathChars) update.clear();
  if (data.size() > kFolderPathChars) data.clear();
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_updateFolder = update;
    g_dataFolder = data;
  }
  if (!data.empty()) {
    SetDataFolder(data);
    if (CDynamicConfigUtil* config = CDynamicConfigUtil::GetInstance()) config->SetBasePath(data.c_str());
  }
}

std::wstring GetUpdateFolderPath() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_updateFolder;
}

std::wstring GetDataFolderPath() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_dataFolder;
}
