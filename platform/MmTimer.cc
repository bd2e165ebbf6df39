#include "platform/MmTimer.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Sync.h"
#include "platform/Tick.h"

namespace plat {
namespace {

constexpr uint32_t kMinPeriod = 1;
constexpr uint32_t kMaxPeriod = 1000000;

struct Timer {
  uint32_t id = 0;
  uint32_t period = 0;
  bool periodic = false;
  MmTimerCallback cb = nullptr;
  uintptr_t user = 0;
  std::mutex mu;
  std::condition_variable cv;  // a kill wakes the sleeping thread at once
  bool stop = false;           // under mu
  std::thread thread;
};

struct Timers {
  Mutex mu;
  std::map<uint32_t, std::shared_ptr<Timer>> map KV_GUARDED_BY(mu);
  uint32_t next KV_GUARDED_BY(mu) = 1;
};

// Allocated once and not destroyed, so timer threads still running at process exit can go on using
// the map and its lock.
Timers& All() {
  static Timers* t = new Timers;
  return *t;
}

// The steady clock's nanoseconds (CLOCK_MONOTONIC).
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps until `deadline` or until the timer is stopped; true at the deadline.
bool SleepUntil(Timer& t, int64_t deadline) {
  const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(deadline)};
  std::unique_lock<std::mutex> g(t.mu);
  // The stop flag is tested before sleeping as well as after each wake, so a kill that comes
  // between two waits is not lost. Stop also wins over a deadline already passed.
  return !t.cv.wait_until(g, at, [&t] { return t.stop; });
}

void Run(std::shared_ptr<Timer> t) {
  pthread_setname_np(pthread_self(), "MmTimer");
  const int64_t period = static_cast<int64_t>(t->period) * 1000000LL;
  int64_t due = NowNs() + period;
  for (;;) {
    if (!SleepUntil(*t, due)) return;
    t->cb(t->id, 0, t->user, 0, 0);
    if (!t->periodic) break;
    due += period;
    int64_t now = NowNs();
    if (now > due + period) due = now + period;  // far behind: start afresh
  }
  // A fired one-shot timer frees itself unless a kill has it already.
  Timers& all = All();
  MutexLock g(all.mu);
  auto it = all.map.find(t->id);
  if (it != all.map.end() && it->second == t) {
    all.map.erase(it);
    t->thread.detach();
  }
}

}  // namespace

uint32_t MmTimeGetDevCaps(MmTimeCaps* caps) {
  if (!caps) return kTimerNoCanDo;
  caps->periodMin = kMinPeriod;
  caps->periodMax = kMaxPeriod;
  return kTimerNoError;
}

uint32_t MmTimeGetTime() { return GetTickCount(); }

uint32_t MmTimeBeginPeriod(uint32_t ms) {
  return ms >= kMinPeriod && ms <= kMaxPeriod ? kTimerNoError : kTimerNoCanDo;
}

uint32_t MmTimeEndPeriod(uint32_t ms) { return MmTimeBeginPeriod(ms); }

uint32_t MmTimeSetEvent(uint32_t delayMs, uint32_t resolutionMs, MmTimerCallback cb, uintptr_t user,
                        uint32_t flags) {
  if (!cb || delayMs < kMinPeriod || delayMs > kMaxPeriod) return 0;
  auto t = std::make_shared<Timer>();
  t->period = delayMs;
  t->periodic = (flags & kTimePeriodic) != 0;
  t->cb = cb;
  t->user = user;
  Timers& all = All();
  MutexLock g(all.mu);
  t->id = all.next++;
  if (all.next == 0) all.next = 1;
  try {
    t->thread = std::thread(Run, t);
  } catch (const std::system_error&) {
    return 0;
  }
  all.map.emplace(t->id, t);
  return t->id;
}

uint32_t MmTimeKillEvent(uint32_t id) {
  std::shared_ptr<Timer> t;
  {
    Timers& all = All();
    MutexLock g(all.mu);
    auto it = all.map.find(id);
    if (it == all.map.end()) return kTimerNoCanDo;
    t = std::move(it->second);
    all.map.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(t->mu);
    t->stop = true;
  }
  t->cv.notify_all();
  if (t->thread.get_id() == std::this_thread::get_id())
    t->thread.detach();  // the callback is ours: the thread ends after it returns
  else
    t->thread.join();
  return kTimerNoError;
}

}  // namespace plat
