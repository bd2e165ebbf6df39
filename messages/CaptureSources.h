// The capture sources a station runs, as the frame dispatcher sees them.
// Each writer sets or clears its own flag and stores ActiveSourceCount anew
// from both flags (2 both, 1 one, 0 none); nobody adds or subtracts.
#pragma once
#include <atomic>

#include "platform/WinTypes.h"

// Number of running capture sources, 0 to 2. Read by the dispatcher's tick.
extern std::atomic<int> ActiveSourceCount;
// Running flags of the CCD capture and of the USB IR channel (0 or 1).
extern std::atomic<int> CcdSourceFlag;
extern std::atomic<int> UsbIrSourceFlag;

// Set or clear one flag, then recompute ActiveSourceCount. Any thread.
void SetCcdSourceRunning(bool running);
void SetUsbIrSourceRunning(bool running);

// ConnParam bits of the sections the running sources fill: bit 0 for the
// USB IR channel, bit 3 for the CCD capture. When no flag is set but the
// count says otherwise (a writer that only stores the count), both.
DWORD RunningSourceMask();
