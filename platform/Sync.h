// Locks, events and threads.
#pragma once
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace plat {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitTimeout = 258;     // WAIT_TIMEOUT
constexpr uint32_t kWaitObject0 = 0;       // WAIT_OBJECT_0
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Recursive lock: the owning thread may enter again. Use CsGuard to hold it.
// Annotated for clang's thread-safety analysis (platform/ThreadAnnotations.h).
class KV_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() KV_ACQUIRE() { m_.lock(); }
  bool TryEnter() KV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void Leave() KV_RELEASE() { m_.unlock(); }
  // Standard Lockable names, so std::lock_guard and friends work too.
  void lock() KV_ACQUIRE() { m_.lock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() KV_RELEASE() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class KV_SCOPED_CAPABILITY CsGuard {
 public:
  explicit CsGuard(CriticalSection& cs) KV_ACQUIRE(cs) : cs_(cs) { cs_.Enter(); }
  ~CsGuard() KV_RELEASE() { cs_.Leave(); }
  CsGuard(const CsGuard&) = delete;
  CsGuard& operator=(const CsGuard&) = delete;

 private:
  CriticalSection& cs_;
};

// Plain (not recursive) lock, seen by the thread-safety analysis. Use
// MutexLock to hold it.
class KV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() KV_ACQUIRE() { m_.lock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() KV_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class KV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Event object. A manual-reset event stays set until Reset(); an auto-reset
// event releases one waiter and clears itself: with threads blocked in
// Wait(), each Set() releases one more of them.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void Set();
  void Reset();
  bool IsSet() const;
  // kWaitObject0 when signalled, kWaitTimeout after `ms` (kInfinite: forever).
  uint32_t Wait(uint32_t ms = kInfinite);

 private:
  friend uint32_t WaitForMultiple(Event* const* events, size_t count, bool waitAll, uint32_t ms);
  struct Impl;
  std::shared_ptr<Impl> impl_;
  bool manual_;
};

// Waits for any (kWaitObject0 + index of the first set one) or all of
// `events` (kWaitObject0). kWaitTimeout after `ms`.
uint32_t WaitForMultiple(Event* const* events, size_t count, bool waitAll, uint32_t ms);

// Joinable named thread. The name shows in debuggers (first 15 bytes).
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins if still joinable; on the thread itself, detaches

  // False if the thread could not be started.
  bool Start(std::string name, std::function<void()> body);
  // Waits for the body to end. Called on the thread itself it detaches instead.
  void Join();
  bool Joinable() const { return t_.joinable(); }
  bool IsCurrent() const { return t_.get_id() == std::this_thread::get_id(); }

 private:
  std::thread t_;
};

int ProcessorCount();
// Numeric id of the calling thread.
uint32_t CurrentThreadId();
// Names the calling thread (its first 15 characters) for debuggers and
// /proc.
void SetCurrentThreadName(const std::string& name);

}  // namespace plat
