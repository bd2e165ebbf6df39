// Reader-writer lock: many readers or one writer. Not recursive.
#pragma once
#include <shared_mutex>

#include "platform/WinTypes.h"

class KV_EXPORT RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void ReadLock() { m_.lock_shared(); }
  void ReadUnlock() { m_.unlock_shared(); }
  void WriteLock() { m_.lock(); }
  void WriteUnlock() { m_.unlock(); }

  // Standard names, so std::shared_lock / std::unique_lock work too.
  void lock_shared() { m_.lock_shared(); }
  void unlock_shared() { m_.unlock_shared(); }
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::shared_mutex m_;
};
