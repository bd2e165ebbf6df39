// What other threads of the test are doing, read from /proc: lets a test
// wait until its threads are blocked instead of sleeping for a guess.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Sync.h"

namespace plattest {

inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The thread is blocked in the kernel ('S' in /proc).
inline bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// True once every thread named (0: not started yet) is blocked; false after
// about timeoutMs.
inline bool WaitAsleep(const std::vector<std::atomic<pid_t>>& tids, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    bool all = true;
    for (const auto& t : tids) all = all && t.load() != 0 && Sleeping(t.load());
    if (all) return true;
    plat::Sleep(2);
  }
  return false;
}

}  // namespace plattest
