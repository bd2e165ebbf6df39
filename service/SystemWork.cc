// The work mode and the health query.
#include "devices/CaptureHealth.h"
#include "service/CNetService.h"
#include "service/NetExports.h"

namespace {

constexpr int32_t kStallMs = 60000;

bool Stalled(bool active, uint32_t lastTick, uint32_t now) {
  return active && static_cast<int32_t>(now - lastTick) >= kStallMs;
}

}  // namespace

int SetWorkMode(int mode) {
  WorkMode.store(mode);
  return mode;
}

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
