// Counts the system calls of this thread and of every thread it starts from
// now on, through the kernel's raw_syscalls:sys_enter tracepoint. Needs the
// tracing file system (mounted at /sys/kernel/tracing or under debugfs) and
// the right to open the event; Valid() is false otherwise.
#pragma once
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

class SyscallCounter {
 public:
  SyscallCounter() {
    long id = TracepointId();
    if (id < 0) return;
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = static_cast<uint64_t>(id);
    a.inherit = 1;
    a.exclude_kernel = 0;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Calls so far (the threads that ended included); -1 when not valid.
  int64_t Count() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    return static_cast<int64_t>(v);
  }

 private:
  static long TracepointId() {
    for (const char* p : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                          "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      FILE* f = fopen(p, "r");
      if (!f) continue;
      long id = -1;
      if (fscanf(f, "%ld", &id) != 1) id = -1;
      fclose(f);
      if (id >= 0) return id;
    }
    return -1;
  }
  int fd_ = -1;
};
