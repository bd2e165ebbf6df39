/*
 * Derives ticks from the monotonic clock plus a shared atomic offset, which shifts GetTickCount()
 * but neither MonotonicMicros() nor Sleep().
 */
#include "platform/Tick.h"

#include <sched.h>
#include <time.h>

#include <atomic>

namespace plat {
namespace {
std::atomic<int64_t> g_offset{0};

int64_t MonotonicMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

uint32_t GetTickCount() {
  return static_cast<uint32_t>(MonotonicMillis() + g_offset.load(std::memory_order_relaxed));
}

void AdvanceTick(int64_t delta) { g_offset.fetch_add(delta); }

void SetTickNow(uint32_t value) {
  // With now at 1000 and value 500 the offset is 4294966796; the sum, 4294967796, cuts to 500 in
  // 32 bits.
  int64_t now = MonotonicMillis();
  // Keep the offset small: only the low 32 bits of the sum matter.
  g_offset.store(static_cast<int64_t>(static_cast<uint32_t>(value - static_cast<uint32_t>(now))));
}

void Sleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
  // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the loop sleeps
  // only the remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

uint64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + ts.tv_nsec / 1000;
}

}  // namespace plat
