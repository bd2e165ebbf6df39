// Child processes and ending processes by name. No shell is involved: a
// program path and an argument list go to the program as they are.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Sync.h"

namespace plat {

constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE

// One started child. Thread safe; not copyable.
class Process {
 public:
  Process() = default;
  ~Process();  // the child keeps running and is reaped when it ends
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `exe` with argv = {exe, args...} in `workDir` ("" = the current
  // folder) and the caller's environment. The child gets descriptors 0-2 and
  // no other. False when it cannot be started (not found, not executable),
  // or when this object already holds a child. Call once.
  bool Start(const std::string& exe, const std::vector<std::string>& args, const std::string& workDir = "");

  // Waits up to `ms` (kInfinite = forever) for the child to end.
  // kWaitObject0 when it has ended, kWaitTimeout, or kWaitFailed without a child.
  uint32_t Wait(uint32_t ms);

  // Exit status: the child's exit code; 128 + n after signal n; the code
  // given to Terminate(); kStillActive while it runs. False without a child.
  bool GetExitCode(uint32_t* code);

  // Ends the child at once (SIGKILL), as TerminateProcess does. The exit
  // code becomes `exitCode`. False without a running child.
  bool Terminate(uint32_t exitCode);

  pid_t Pid() const { return pid_; }

 private:
  // Reaps the child if it has ended; true when ended.
  bool Reap(bool block) KV_REQUIRES(mu_);

  Mutex mu_;
  pid_t pid_ = 0;
  bool ended_ KV_GUARDED_BY(mu_) = false;
  bool terminated_ KV_GUARDED_BY(mu_) = false;
  uint32_t exitCode_ KV_GUARDED_BY(mu_) = kStillActive;
};

// Splits a Windows command line into arguments by the Windows rules
// (quotes group blanks, backslashes before a quote escape it). No shell.
std::vector<std::string> SplitCommandLine(const std::string& cmdline);

// Ends (SIGKILL) every process of this user whose name is `name`: the
// executable's file name, the name the kernel keeps (up to 15 bytes, so
// only names that fit), or the file name of its first argument. The calling process is spared.
// Names may hold blanks ("QIV Service.exe"). Returns how many were ended.
int KillProcessesByName(const std::string& name);
// Id of this process.
uint32_t CurrentProcessId();

// Gives the pages of freed heap memory back to the system, in every arena
// of the allocator (as _heapmin does): what the heap keeps for reuse stays
// reserved, but no longer resident. True when some were given back. Any
// thread; it holds each arena's lock in turn, for milliseconds at most.
bool ReleaseFreeHeapPages();

}  // namespace plat
