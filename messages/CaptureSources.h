// The capture sources a station runs, as the frame dispatcher sees them.
// Both running flags live in one word, changed with atomic bit operations;
// ActiveSourceCount is taken from that word whenever it is read, so two
// sources that start or stop at the same moment can never leave a count
// that disagrees with the flags.
#pragma once
#include <atomic>

#include "platform/WinTypes.h"

// Flag bits: the ConnParam bits of the sections each source fills.
constexpr DWORD kUsbIrSourceBit = 0x01;  // section 2
constexpr DWORD kCcdSourceBit = 0x08;    // section 8

// Running flags of the USB IR channel and of the CCD capture.
extern std::atomic<DWORD> CaptureSourceFlags;

// Number of running capture sources, 0 to 2, from both flags at once.
// Read by the dispatcher's tick; any thread.
struct SourceCount {
  int load() const;
  operator int() const { return load(); }
};
extern const SourceCount ActiveSourceCount;

// Set or clear one flag. Any thread.
void SetCcdSourceRunning(bool running);
void SetUsbIrSourceRunning(bool running);

// ConnParam bits of the sections the running sources fill: bit 0 for the
// USB IR channel, bit 3 for the CCD capture.
DWORD RunningSourceMask();
