// Process attach and detach of the service library, the work mode and the
// health query.
#include "service/LibraryLife.h"

#include <mutex>

#include "devices/CaptureHealth.h"
#include "devices/PTZControl.h"
#include "engine/FaultDiag.h"
#include "engine/PacketHooks.h"
#include "imaging/PTZCorrect.h"
#include "kvtool/ConfigUtil.h"
#include "kvtool/FFmpegH264.h"
#include "kvtool/SysUtil.h"
#include "messages/ServerStore.h"
#include "service/CNetService.h"

namespace {

// Guards both folder strings; the getters return copies, so no caller reads them outside the lock.
std::mutex g_folderMutex;
std::wstring g_updateFolder;
std::wstring g_dataFolder;

constexpr int32_t kStallMs = 60000;

// The unsigned difference stays right when the 32-bit tick wraps: from 0xFFFFFFF0 to 0x0000EA60 is
// 60016 ms, a stall. A lastTick slightly ahead of now turns negative after the cast and does not
// count.
bool Stalled(bool active, uint32_t lastTick, uint32_t now) {
  return active && static_cast<int32_t>(now - lastTick) >= kStallMs;
}

}  // namespace

void KvServiceAttach() {
  qiv::InstallMemoryHandler();
  // Sockets need no start-up here.
  CFFmpeg_H264::LoadFFmpegLib();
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
  // A refused data folder leaves the configuration store's base path untouched.
  if (!data.empty()) {
    SetDataFolder(data);
    if (CDynamicConfigUtil* config = CDynamicConfigUtil::GetInstance()) config->SetBasePath(data.c_str());
  }
}

// Attach makes no pan-tilt or network objects itself, so this must also work when nothing was used
// in between.
void KvServiceDetach() {
  // Pan-tilt correction tasks end here, before the head and the network
  // service go: they steer the head and read the channels.
  EndAllPTZCorrect();

  CPTZControl::FreeInstance();
  FreeUsbIrChannel();
  FreeCcdMonitor();
  CNetService::FreeInstance();
  PacketHooks::Free();
  CFFmpeg_H264::FreeFFmpegLib();
}

std::wstring GetUpdateFolderPath() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_updateFolder;
}

std::wstring GetDataFolderPath() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_dataFolder;
}

int SetWorkMode(int mode) {
  WorkMode.store(mode);
  return mode;
}

// Returns 0 when nothing has stalled and one less for each stalled part: IR source, CCD source,
// engine. The lowest result is -3. A part that is not active does not count, however old its tick.
int IsSystemWork(unsigned int nowTick) {
  int result = 0;
  CaptureSourceState ir = UsbIrSourceState();
  if (Stalled(ir.active, ir.lastTick, nowTick)) --result;
  CaptureSourceState ccd = CcdSourceState();
  if (Stalled(ccd.active, ccd.lastTick, nowTick)) --result;
  if (CNetService* svc = CNetService::GetInstance()) {
    CIOCPEx& engine = svc->Engine();
    if (Stalled(engine.IsRunning(), engine.GetCycleTick(), nowTick)) --result;
  }
  return result;
}
