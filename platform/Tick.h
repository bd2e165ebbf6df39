// Millisecond ticks and sleeping.
#pragma once
#include <cstdint>

namespace plat {

// 32-bit millisecond tick that wraps after ~49.7 days. Thread safe.
// The value is the monotonic clock plus an offset that tests may move.
uint32_t GetTickCount();

// Moves every later GetTickCount() by `delta` ms (may be negative). For tests.
void AdvanceTick(int64_t delta);
// Sets the offset so that GetTickCount() returns about `value` now. For tests.
void SetTickNow(uint32_t value);

// Signed elapsed time from `since` to `now`; negative when `since` is later.
inline int32_t TickElapsed(uint32_t now, uint32_t since) {
  return static_cast<int32_t>(now - since);
}

// Sleeps `ms` milliseconds (0 yields).
void Sleep(uint32_t ms);

// Microsecond monotonic clock, unaffected by the test offset.
uint64_t MonotonicMicros();

}  // namespace plat
