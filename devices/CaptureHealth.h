// What the library's start-up and shutdown code needs of the two capture
// sources: whether each runs and when it last delivered a frame, and their
// teardown at unload.
#pragma once
#include <cstdint>

struct CaptureSourceState {
  bool active = false;     // CCD capture running / USB IR channel handle above 0
  uint32_t lastTick = 0;   // millisecond tick of the last delivered frame
};

// Each fetches its source through its accessor (made on first use).
CaptureSourceState CcdSourceState();
CaptureSourceState UsbIrSourceState();

// Unload steps: free the USB IR channel record (unhooking the frame callback
// first, without closing the display channel), then destroy the CCD monitor
// (stopping a running capture). Each does nothing when never made.
void FreeUsbIrChannel();
void FreeCcdMonitor();
