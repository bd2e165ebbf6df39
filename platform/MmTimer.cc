#include "platform/MmTimer.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Tick.h"

namespace plat {
namespace {

constexpr uint32_t kMinPeriod = 1;
constexpr uint32_t kMaxPeriod = 1000000;
// Longest single sleep, so that a kill is seen soon.
constexpr int64_t kSliceNs = 20 * 1000000LL;

struct Timer {
  uint32_t id = 0;
  uint32_t period = 0;
  bool periodic = false;
  MmTimerCallback cb = nullptr;
  uintptr_t user = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Timers {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Timer>> map;
  uint32_t next = 1;
};

Timers& All() {
  static Timers* t = new Timers;
  return *t;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Sleeps until `deadline` or until the timer is stopped; true at the deadline.
bool SleepUntil(const Timer& t, int64_t deadline) {
  for (;;) {
    if (t.stop.load(std::memory_order_acquire)) return false;
    int64_t now = NowNs();
    if (now >= deadline) return true;
    int64_t until = deadline - now > kSliceNs ? now + kSliceNs : deadline;
    timespec ts{static_cast<time_t>(until / 1000000000LL), static_cast<long>(until % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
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
  std::lock_guard<std::mutex> g(all.mu);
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
  std::lock_guard<std::mutex> g(all.mu);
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
    std::lock_guard<std::mutex> g(all.mu);
    auto it = all.map.find(id);
    if (it == all.map.end()) return kTimerNoCanDo;
    t = std::move(it->second);
    all.map.erase(it);
  }
  t->stop.store(true, std::memory_order_release);
  if (t->thread.get_id() == std::this_thread::get_id())
    t->thread.detach();  // the callback is ours: the thread ends after it returns
  else
    t->thread.join();
  return kTimerNoError;
}

}  // namespace plat
