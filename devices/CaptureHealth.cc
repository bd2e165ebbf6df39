/*
 * Reports each capture source's activity and last frame tick, and forwards the unload calls to
 * their owners.
 */
#include "devices/CaptureHealth.h"

#include "devices/CCDMonitor.h"
#include "devices/UsbIrChannel.h"

CaptureSourceState CcdSourceState() {
  CCDMonitor* m = CCDMonitor::GetInstance();
  if (m == nullptr) return {};
  return {m->IsRunning(), m->LastFrameTick()};
}

CaptureSourceState UsbIrSourceState() {
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
  // No channel record reads as inactive with tick 0.
  if (!rec) return {};
  return {rec->Channel() > 0, rec->LastDataTick()};
}

void FreeUsbIrChannel() { UsbIrChannel::FreeInstance(); }

void FreeCcdMonitor() { CCDMonitor::FreeInstance(); }
