#include "platform/Sync.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace plat {

// All events share one condition variable group per event; multi-object
// waits register a shared waiter on every event they watch.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool poked = false;
};

struct Event::Impl {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  // Auto-reset: threads blocked in Wait(), and releases handed to them by
  // Set() that they have not taken yet (the event stays clear meanwhile).
  int waiting = 0;
  int grants = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

Event::Event(bool manualReset, bool initialState) : impl_(std::make_shared<Impl>()), manual_(manualReset) {
  impl_->set = initialState;
}

Event::~Event() = default;

void Event::Set() {
  // A released waiter may destroy the Event at once: work on our own
  // reference to the state from here on.
  std::shared_ptr<Impl> impl = impl_;
  const bool manual = manual_;
  std::vector<std::shared_ptr<Waiter>> w;
  {
    std::lock_guard<std::mutex> g(impl->m);
    if (!manual && impl->waiting > impl->grants) {
      // Release one blocked waiter now, as a second Set() must release another.
      ++impl->grants;
      impl->cv.notify_one();
      return;
    }
    impl->set = true;
    w = impl->waiters;
  }
  if (manual)
    impl->cv.notify_all();
  else
    impl->cv.notify_one();
  for (auto& x : w) {
    std::lock_guard<std::mutex> g(x->m);
    x->poked = true;
    x->cv.notify_all();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->set = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->set;
}

uint32_t Event::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> l(impl_->m);
  Impl& e = *impl_;
  auto ready = [&e] { return e.set || e.grants > 0; };
  ++e.waiting;
  bool got = true;
  if (ms == kInfinite)
    e.cv.wait(l, ready);
  else
    got = e.cv.wait_for(l, std::chrono::milliseconds(ms), ready);
  --e.waiting;
  if (!got) return kWaitTimeout;
  if (e.grants > 0)
    --e.grants;
  else if (!manual_)
    e.set = false;
  return kWaitObject0;
}

uint32_t WaitForMultiple(Event* const* events, size_t count, bool waitAll, uint32_t ms) {
  if (count == 0) return kWaitFailed;
  auto waiter = std::make_shared<Waiter>();
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> g(events[i]->impl_->m);
    events[i]->impl_->waiters.push_back(waiter);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint32_t result = kWaitTimeout;
  for (;;) {
    {
      std::unique_lock<std::mutex> wl(waiter->m);
      waiter->poked = false;
    }
    // Check the states; consume auto-reset events only when satisfied.
    if (waitAll) {
      // Lock each distinct event once, in address order, so that callers
      // listing the same events in other orders cannot deadlock.
      std::vector<Event*> order(events, events + count);
      std::sort(order.begin(), order.end(), [](Event* a, Event* b) { return a->impl_.get() < b->impl_.get(); });
      order.erase(std::unique(order.begin(), order.end(),
                              [](Event* a, Event* b) { return a->impl_ == b->impl_; }),
                  order.end());
      std::vector<std::unique_lock<std::mutex>> locks;
      bool all = true;
      for (Event* e : order) {
        locks.emplace_back(e->impl_->m);
        all = all && e->impl_->set;
      }
      if (all) {
        for (Event* e : order)
          if (!e->manual_) e->impl_->set = false;
        result = kWaitObject0;
        break;
      }
    } else {
      bool found = false;
      for (size_t i = 0; i < count && !found; ++i) {
        std::lock_guard<std::mutex> g(events[i]->impl_->m);
        if (events[i]->impl_->set) {
          if (!events[i]->manual_) events[i]->impl_->set = false;
          result = kWaitObject0 + static_cast<uint32_t>(i);
          found = true;
        }
      }
      if (found) break;
    }
    std::unique_lock<std::mutex> wl(waiter->m);
    if (waiter->poked) continue;
    if (ms == kInfinite) {
      waiter->cv.wait(wl, [&] { return waiter->poked; });
    } else if (!waiter->cv.wait_until(wl, deadline, [&] { return waiter->poked; })) {
      result = kWaitTimeout;
      break;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> g(events[i]->impl_->m);
    auto& v = events[i]->impl_->waiters;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (*it == waiter) {
        v.erase(it);
        break;
      }
  }
  return result;
}

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Thread::~Thread() { Join(); }

bool Thread::Start(std::string name, std::function<void()> body) {
  if (t_.joinable()) return false;
  try {
    t_ = std::thread([name, body = std::move(body)] {
      SetCurrentThreadName(name);
      body();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Thread::Join() {
  if (!t_.joinable()) return;
  // A thread cannot join itself; let it run to its end on its own.
  if (t_.get_id() == std::this_thread::get_id())
    t_.detach();
  else
    t_.join();
}

int ProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace plat
