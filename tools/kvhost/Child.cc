/*
 * Runs a program with posix_spawn and turns its output into a growing list of lines. A reader
 * thread per start fills lines_ and wakes WaitLine through cv_, while the caller's thread starts,
 * signals and reaps. The end of the output (eof_) and the end of the process (ended_) are separate
 * facts, so lines may still arrive after the exit status was collected. Start refuses to run until
 * Reap has set ended_.
 */
#include "tools/kvhost/Child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace kvhost {

Child::Child(std::string name, std::function<bool(const std::string&)> echo)
    : name_(std::move(name)), echo_(std::move(echo)) {}

Child::~Child() {
  // The kill comes before the join, because the reader ends only at end of file, which a living
  // child would hold off.
  if (Running()) {
    Signal(SIGKILL);
    Reap(true);
  }
  if (reader_.joinable()) reader_.join();
  if (in_ >= 0) ::close(in_);
}

bool Child::Start(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile,
                  std::string* why) {
  if (!ended_) {
    *why = name_ + " still runs";
    return false;
  }
  // Assigning to a joinable std::thread would terminate the program, so the earlier reader is
  // joined first. Its lines stay in lines_ over a restart.
  if (reader_.joinable()) reader_.join();
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these descriptors out of this child and of others started later. The
  // copies made by dup2 on 0, 1 and 2 do not carry the flag and survive.
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    *why = strerror(errno);
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A spawned process inherits the signal mask; an empty one lets SIGTERM through even if this
  // process blocks it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    *why = "cannot start " + exe + ": " + strerror(rc);
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return false;
  }
  FILE* copy = outFile.empty() ? nullptr : std::fopen(outFile.c_str(), "a");
  {
    std::lock_guard<std::mutex> g(mu_);
    pid_ = pid;
    in_ = inPipe[1];
    eof_ = false;
    ended_ = false;
    code_ = 0;
  }
  // End of file needs every write end closed, which is why the parent has already given up its own
  // copy of outPipe[1].
  reader_ = std::thread([this, fd = outPipe[0], copy] { ReadLoop(fd, copy); });
  return true;
}

void Child::ReadLoop(int fd, FILE* copy) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Only text ended by a newline becomes a line: "ab\ncd" yields "ab" and keeps "cd" pending.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (copy) {
        std::fprintf(copy, "%s\n", line.c_str());
        std::fflush(copy);
      }
      if (echo_ && echo_(line)) {
        std::printf("  [%s] %s\n", name_.c_str(), line.c_str());
        std::fflush(stdout);
      }
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    }
  }
  ::close(fd);
  if (copy) std::fclose(copy);
  std::lock_guard<std::mutex> g(mu_);
  eof_ = true;
  cv_.notify_all();
}

size_t Child::Mark() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.size();
}

bool Child::WaitLine(size_t from, const std::function<bool(const std::string&)>& match, int ms, std::string* line,
                     size_t* at) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> l(mu_);
  size_t i = from;
  for (;;) {
    // The index keeps its place between waits, so each line is tested once per call. match runs
    // with mu_ held and must not call this object's locking methods.
    for (; i < lines_.size(); ++i)
      if (match(lines_[i])) {
        if (line) *line = lines_[i];
        if (at) *at = i;
        return true;
      }
    // Tested after the scan, so the last lines before the end of output still count.
    if (eof_) return false;
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout && i == lines_.size()) return false;
  }
}

std::string Child::LastLine(const std::function<bool(const std::string&)>& match) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = lines_.size(); i-- > 0;)
    if (match(lines_[i])) return lines_[i];
  return "";
}

bool Child::Send(const std::string& line) {
  std::string s = line + "\n";
  return in_ >= 0 && ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

bool Child::Signal(int sig) {
  std::lock_guard<std::mutex> g(mu_);
  // A reaped pid may belong to another process by now, so ended_ is checked under the same lock
  // that Reap takes.
  return !ended_ && pid_ > 0 && ::kill(pid_, sig) == 0;
}

void Child::Reap(bool block) {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return;
  ended_ = true;
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
}

bool Child::Running() {
  Reap(false);
  std::lock_guard<std::mutex> g(mu_);
  return !ended_;
}

bool Child::WaitExit(int ms, int* code) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    Reap(false);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ended_) {
        if (code) *code = code_;
        return true;
      }
    }
    // The deadline is checked after the state, so ms = 0 still collects a child that has already
    // ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(20 * 1000);
  }
}

}  // namespace kvhost
