// Counts the system calls of this thread and of every thread it starts from
// now on, through the kernel's raw_syscalls:sys_enter tracepoint. Needs the
// tracing file system (mounted at /sys/kernel/tracing or under debugfs) and
// the right to open the event; Valid() is false otherwise and WhyNot() says
// which of the two was missing.
//
// Where the tracepoint cannot be had, CountUnderStrace() counts the calls of
// a child process with `strace -f -c` (every thread of the child).
#pragma once
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

class SyscallCounter {
 public:
  SyscallCounter() {
    long id = TracepointId();
    if (id < 0) {
      why_ = "the tracing file system is not mounted (no raw_syscalls/sys_enter/id under /sys/kernel/tracing "
             "or /sys/kernel/debug/tracing)";
      return;
    }
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = static_cast<uint64_t>(id);
    a.inherit = 1;
    a.exclude_kernel = 0;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    if (fd_ < 0) why_ = std::string("perf_event_open of the tracepoint failed: ") + strerror(errno);
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Empty when valid; otherwise why nothing is counted.
  const std::string& WhyNot() const { return why_; }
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
  std::string why_;
};

// Runs `args` (args[0] a path) under `strace -f -c` and gives the total of
// the calls it made, every thread included; -1 with *why set when strace is
// not installed, cannot trace, or the child failed.
inline int64_t CountUnderStrace(const std::vector<std::string>& args, std::string* why) {
  const char* strace = nullptr;
  for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(p, X_OK) == 0) strace = p;
  if (!strace) {
    *why = "strace is not installed";
    return -1;
  }
  char path[] = "/tmp/kv_strace_XXXXXX";
  int out = mkstemp(path);
  if (out < 0) {
    *why = std::string("no temporary file: ") + strerror(errno);
    return -1;
  }
  close(out);
  std::vector<std::string> all = {strace, "-f", "-c", "-qq", "-o", path, "--"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(strace, argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "strace or the traced child failed (ptrace not allowed?)";
    unlink(path);
    return -1;
  }
  FILE* f = fopen(path, "r");
  int64_t total = -1;
  if (f) {
    char line[512];
    while (fgets(line, sizeof line, f)) {
      // "100.00    0.001234           3       456        12 total": the
      // fourth column is the number of calls.
      std::istringstream in(line);
      std::vector<std::string> cols;
      for (std::string c; in >> c;) cols.push_back(c);
      if (cols.size() >= 5 && cols.back() == "total") total = strtoll(cols[3].c_str(), nullptr, 10);
    }
    fclose(f);
  }
  unlink(path);
  if (total < 0) *why = "strace wrote no summary";
  return total;
}
