// Multimedia timer stand-in (timeSetEvent family): periodic or one-shot
// callbacks on a timer thread of their own, paced by absolute deadlines of
// the monotonic clock so the period does not drift.
#pragma once
#include <cstdint>

namespace plat {

// Callback as the multimedia timer calls it: (timer id, 0, user value, 0, 0).
// Runs on the timer's own thread; one call at a time per timer.
using MmTimerCallback = void (*)(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t dw1, uintptr_t dw2);

constexpr uint32_t kTimeOneShot = 0;   // TIME_ONESHOT
constexpr uint32_t kTimePeriodic = 1;  // TIME_PERIODIC
constexpr uint32_t kTimerNoError = 0;  // TIMERR_NOERROR
constexpr uint32_t kTimerNoCanDo = 97;  // TIMERR_NOCANDO

struct MmTimeCaps {
  uint32_t periodMin;  // ms
  uint32_t periodMax;  // ms
};

// Fills the smallest and largest supported periods (1 and 1000000 ms).
// Returns kTimerNoError. Thread safe.
uint32_t MmTimeGetDevCaps(MmTimeCaps* caps);
// timeGetTime: milliseconds, wrapping at 32 bits. The same clock as
// GetTickCount() (platform/Tick.h), so tests move both with AdvanceTick().
uint32_t MmTimeGetTime();
// Raise / give back the system timer resolution: nothing to do here; give
// kTimerNoError for a period within the caps, kTimerNoCanDo otherwise.
uint32_t MmTimeBeginPeriod(uint32_t ms);
uint32_t MmTimeEndPeriod(uint32_t ms);

// Starts a timer whose first call comes `delayMs` after now and, with
// kTimePeriodic, every `delayMs` after that (late calls do not pile up: a
// call that is more than one period late restarts the schedule). The
// resolution is accepted and ignored. Returns the timer id (never 0), or 0
// when `delayMs` is outside the caps, `cb` is null or no thread can start.
// Thread safe.
uint32_t MmTimeSetEvent(uint32_t delayMs, uint32_t resolutionMs, MmTimerCallback cb, uintptr_t user,
                        uint32_t flags);

// Stops the timer. When called from another thread, returns after a call in
// flight has finished, and no call follows. Called from inside the timer's
// own callback it returns at once and no further call follows. Returns
// kTimerNoError, or kTimerNoCanDo for an unknown (or already killed) id.
// Thread safe.
uint32_t MmTimeKillEvent(uint32_t id);

}  // namespace plat
