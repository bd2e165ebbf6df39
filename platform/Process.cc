#include "platform/Process.h"

#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/Sync.h"
#include "platform/Tick.h"

extern char** environ;

namespace plat {

Process::~Process() {
  plat::MutexLock g(mu_);
  if (pid_ <= 0 || Reap(false)) return;
  // Still running: reap it when it ends, so it leaves no zombie behind.
  pid_t pid = pid_;
  try {
    std::thread([pid] {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

bool Process::Start(const std::string& exe, const std::vector<std::string>& args, const std::string& workDir) {
  plat::MutexLock g(mu_);
  if (pid_ > 0 || exe.empty()) return false;
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(exe);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  // Only 0-2 reach the child, also descriptors that some library opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (SIGPIPE is ignored here).
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int r = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  pid_ = pid;
  ended_ = false;
  exitCode_ = kStillActive;
  return true;
}

bool Process::Reap(bool block) {
  if (ended_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Only the non-blocking form gives 0: the child is still running.
  if (r == 0) return false;
  ended_ = true;
  if (r < 0) return true;  // reaped elsewhere: the code is unknown
  // After Terminate the caller's code stays. Otherwise the SIGKILL would show as 128 + 9 = 137.
  if (!terminated_) {
    if (WIFEXITED(st))
      exitCode_ = static_cast<uint32_t>(WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
      exitCode_ = 128u + static_cast<uint32_t>(WTERMSIG(st));
  }
  return true;
}

uint32_t Process::Wait(uint32_t ms) {
  uint64_t start = MonotonicMicros();
  uint32_t pause = 1;
  for (;;) {
    int pidfd = -1;
    {
      plat::MutexLock g(mu_);
      if (pid_ <= 0) return kWaitFailed;
      if (Reap(false)) return kWaitObject0;
      // Not reaped yet, so the pid still names our child.
      pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    uint64_t spent = (MonotonicMicros() - start) / 1000;
    if (ms != kInfinite && spent >= ms) {
      if (pidfd >= 0) close(pidfd);
      return kWaitTimeout;
    }
    if (pidfd >= 0) {
      // Readable once the child has ended: no polling.
      pollfd p{pidfd, POLLIN, 0};
      const uint64_t left = ms == kInfinite ? 0 : ms - spent;
      int wait = ms == kInfinite ? -1 : static_cast<int>(left < INT32_MAX ? left : INT32_MAX);
      int r = poll(&p, 1, wait);
      close(pidfd);
      if (r >= 0 || errno == EINTR) continue;
    }
    // Without a pidfd (an old kernel): short naps.
    uint32_t nap = pause;
    if (ms != kInfinite && spent + nap > ms) nap = static_cast<uint32_t>(ms - spent);
    Sleep(nap);
    if (pause < 20) pause *= 2;
  }
}

bool Process::GetExitCode(uint32_t* code) {
  plat::MutexLock g(mu_);
  if (pid_ <= 0) return false;
  Reap(false);
  *code = ended_ ? exitCode_ : kStillActive;
  return true;
}

bool Process::Terminate(uint32_t exitCode) {
  plat::MutexLock g(mu_);
  if (pid_ <= 0 || Reap(false)) return false;
  if (kill(pid_, SIGKILL) != 0) return false;
  terminated_ = true;
  exitCode_ = exitCode;
  Reap(true);
  return true;
}

std::vector<std::string> SplitCommandLine(const std::string& cmdline) {
  std::vector<std::string> out;
  size_t i = 0, n = cmdline.size();
  for (;;) {
    while (i < n && (cmdline[i] == ' ' || cmdline[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = cmdline[i];
      if (c == '\\') {
        size_t bs = 0;
        while (i < n && cmdline[i] == '\\') {
          ++bs;
          ++i;
        }
        // Backslashes are special only before a quote. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote then opens or closes a
        // group. In C:\dir the backslash stays as it is.
        if (i < n && cmdline[i] == '"') {
          arg.append(bs / 2, '\\');
          if (bs % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(bs, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && cmdline[i + 1] == '"') {  // "" inside quotes: a literal quote
          arg.push_back('"');
          i += 2;
          continue;
        }
        // A quote switches grouping without ending the argument: a"b c"d becomes ab cd. An
        // unclosed quote runs to the end of the line.
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so "" on its own yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

namespace {

std::string BaseName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ReadSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s;
  if (!f) return s;
  char buf[4096];
  f.read(buf, sizeof(buf));
  s.assign(buf, static_cast<size_t>(f.gcount()));
  return s;
}

bool Matches(const std::string& pidDir, const std::string& name) {
  // Zombies and kernel threads are skipped.
  std::string stat = ReadSmall(pidDir + "/stat");
  // The process name sits in parentheses and may itself hold blanks or ")", so the last one is
  // sought. In "12 (a) b) S 1" the state letter S stands two places after it. A process that has
  // vanished reads as empty and does not match.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
  char buf[4096];
  ssize_t n = readlink((pidDir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    // The kernel adds this to the link when the program file has been removed or replaced while
    // running.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (BaseName(exe) == name) return true;
  }
  std::string comm = ReadSmall(pidDir + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (!comm.empty() && comm == name) return true;
  std::string cmd = ReadSmall(pidDir + "/cmdline");
  // Arguments in cmdline are separated by zero bytes, so this takes the first one.
  std::string argv0 = cmd.substr(0, cmd.find('\0'));
  return !argv0.empty() && BaseName(argv0) == name;
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

int KillProcessesByName(const std::string& name) {
  if (name.empty()) return 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t self = getpid();
  int count = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are not numbers and drop out here.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (!Matches(std::string("/proc/") + e->d_name, name)) continue;
    // A process that has gone, or that we may not signal, is not counted.
    if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++count;
  }
  closedir(d);
  return count;
}

bool ReleaseFreeHeapPages() { return malloc_trim(0) != 0; }

}  // namespace plat
