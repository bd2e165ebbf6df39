/*
 * Runs multimedia-style timers against real time and watches their callbacks through a Probe whose
 * address travels as the timer's user value. A test starts a timer, waits on the probe's event or
 * call count, and then checks what happens around the kill: no later calls, waiting for a callback
 * in flight, and no waiting when the callback kills its own timer. The last test reads thread
 * statistics from /proc to show that an idle timer really sleeps.
 */
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/MmTimer.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

namespace plat {
namespace {

// Lives on the test's stack, so no callback may run after the test returns. The event is
// manual-reset: it stays set after the first call, and further Sets from a periodic timer change
// nothing.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  // Starts at a marker value, so a result that was never stored does not pass for success.
  std::atomic<uint32_t> killResult{12345};
  std::atomic<uint32_t> id{0};
  uint32_t lastId = 0;
  Event first{true, false};
};

void Count(uint32_t id, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  auto* p = reinterpret_cast<Probe*>(user);
  p->lastId = id;
  ++p->calls;
  p->first.Set();
}

void SlowCallback(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  auto* p = reinterpret_cast<Probe*>(user);
  ++p->calls;
  // Set before the event, so the woken test is sure to see it; finished follows only after the
  // sleep, leaving 100 ms in which a kill meets a running callback.
  p->inside = true;
  p->first.Set();
  Sleep(100);
  p->finished = true;
}

void KillSelf(uint32_t id, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  auto* p = reinterpret_cast<Probe*>(user);
  ++p->calls;
  // Stored before the event is set, so the test reads the result of the kill and not the marker.
  p->killResult = MmTimeKillEvent(id);
  p->first.Set();
}

TEST(MmTimerTest, CapsAndRefusals) {
  MmTimeCaps caps{};
  ASSERT_EQ(MmTimeGetDevCaps(&caps), kTimerNoError);
  EXPECT_EQ(caps.periodMin, 1u);
  EXPECT_GE(caps.periodMax, 1000u);
  EXPECT_EQ(MmTimeBeginPeriod(caps.periodMin), kTimerNoError);
  EXPECT_EQ(MmTimeEndPeriod(caps.periodMin), kTimerNoError);
  Probe p;
  // A zero delay and a null callback are both refused with id 0, which is why the other tests
  // assert a nonzero id first.
  EXPECT_EQ(MmTimeSetEvent(0, 1, Count, reinterpret_cast<uintptr_t>(&p), kTimePeriodic), 0u);
  EXPECT_EQ(MmTimeSetEvent(8, 1, nullptr, 0, kTimePeriodic), 0u);
  EXPECT_EQ(MmTimeKillEvent(0xFFFFFF), kTimerNoCanDo);
  // timeGetTime follows the movable tick.
  uint32_t t = MmTimeGetTime();
  AdvanceTick(55);
  EXPECT_GE(TickElapsed(MmTimeGetTime(), t), 55);
  // The tick offset is shared by the whole process; undo the shift for the tests that follow.
  AdvanceTick(-55);
}

TEST(MmTimerTest, PeriodicCallsWithUserValueUntilKilled) {
  Probe p;
  uint64_t t0 = MonotonicMicros();
  uint32_t id = MmTimeSetEvent(8, 1, Count, reinterpret_cast<uintptr_t>(&p), kTimePeriodic);
  ASSERT_NE(id, 0u);
  while (p.calls < 10 && MonotonicMicros() - t0 < 3000000) Sleep(2);
  uint64_t spent = MonotonicMicros() - t0;
  EXPECT_EQ(MmTimeKillEvent(id), kTimerNoError);
  // Read after the kill, since a call may still arrive between the loop's end and the kill.
  int after = p.calls;
  EXPECT_GE(after, 10);
  EXPECT_EQ(p.lastId, id);
  // Ten periods of 8 ms are 80000 us; 2000 us of slack leaves a floor of 78000.
  EXPECT_GE(spent, 10 * 8000u - 2000u);  // not faster than the period
  Sleep(30);
  EXPECT_EQ(p.calls.load(), after);  // nothing after the kill
  EXPECT_EQ(MmTimeKillEvent(id), kTimerNoCanDo);
}

TEST(MmTimerTest, OneShotFiresOnce) {
  Probe p;
  uint32_t id = MmTimeSetEvent(5, 1, Count, reinterpret_cast<uintptr_t>(&p), kTimeOneShot);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(p.first.Wait(2000), kWaitObject0);
  // Six times the delay, enough for a wrongly repeated call to show.
  Sleep(30);
  EXPECT_EQ(p.calls.load(), 1);
}

TEST(MmTimerTest, KillWaitsForTheCallbackInFlight) {
  Probe p;
  uint32_t id = MmTimeSetEvent(5, 1, SlowCallback, reinterpret_cast<uintptr_t>(&p), kTimePeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(p.first.Wait(2000), kWaitObject0);
  ASSERT_TRUE(p.inside);
  EXPECT_EQ(MmTimeKillEvent(id), kTimerNoError);
  EXPECT_TRUE(p.finished);  // the kill returned only after the callback
  int calls = p.calls;
  Sleep(30);
  EXPECT_EQ(p.calls.load(), calls);
}

// A kill that waited for the running callback here would wait for itself and never return.
TEST(MmTimerTest, KillFromInsideTheCallbackReturnsAtOnce) {
  Probe p;
  uint32_t id = MmTimeSetEvent(3, 1, KillSelf, reinterpret_cast<uintptr_t>(&p), kTimePeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(p.first.Wait(2000), kWaitObject0);
  Sleep(30);
  EXPECT_EQ(p.calls.load(), 1);
  EXPECT_EQ(p.killResult.load(), kTimerNoError);
}

// Voluntary context switches of this process's threads named `name`.
long SwitchesOf(const char* name) {
  long total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(dir + "/status");
    // The match is anchored at the line's start, so the nonvoluntary line is not counted; 24 is
    // the length of the matched prefix.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
  }
  closedir(d);
  return total;
}

// A timer thread sleeps until its time or its kill, without waking up in
// between; the kill wakes it at once.
TEST(MmTimerTest, AWaitingTimerDoesNotWakeUpUntilItsTimeOrItsKill) {
  Probe p;
  // 1000000 ms is over 16 minutes, so the timer cannot fall due during the test.
  uint32_t id = MmTimeSetEvent(1000000, 1, Count, reinterpret_cast<uintptr_t>(&p), 0);
  ASSERT_NE(id, 0u);
  Sleep(50);  // the thread is asleep
  const long before = SwitchesOf("MmTimer");
  ASSERT_GE(before, 0);
  Sleep(300);
  const long woken = SwitchesOf("MmTimer") - before;
  // A thread polling every 10 ms would show about 30 switches here; two are allowed as noise.
  EXPECT_LE(woken, 2) << "woke " << woken << " times in 300 ms";
  const uint32_t start = GetTickCount();
  EXPECT_EQ(MmTimeKillEvent(id), kTimerNoError);
  EXPECT_LT(GetTickCount() - start, 1000u);
  EXPECT_EQ(p.calls.load(), 0);
}

}  // namespace
}  // namespace plat
