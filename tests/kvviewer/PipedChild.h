// A child process in a process group of its own, with its standard input
// and output on pipes: the test writes lines to it and waits for the lines
// it prints. Ending it ends its group (the child and what it started).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest {

class PipedChild {
 public:
  PipedChild() = default;
  ~PipedChild() { Stop(); }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // `withStderr`: its standard error joins its output.
  bool Start(const std::string& exe, const std::vector<std::string>& args, bool withStderr = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (withStderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = 0;
      return false;
    }
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
    return true;
  }

  void Write(const std::string& line) {
    const std::string l = line + "\n";
    if (in_ >= 0) (void)!::write(in_, l.data(), l.size());
  }

  // Waits until some line from index `from` on satisfies `match`; its index,
  // or -1 after `ms`.
  int WaitLine(const std::function<bool(const std::string&)>& match, int ms, size_t from = 0) {
    std::unique_lock<std::mutex> g(mu_);
    int found = -1;
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return eof_;
    });
    return found;
  }
  int WaitPrefix(const std::string& prefix, int ms, size_t from = 0) {
    return WaitLine([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, ms, from);
  }
  std::string Line(int i) {
    std::lock_guard<std::mutex> g(mu_);
    return i >= 0 && size_t(i) < lines_.size() ? lines_[size_t(i)] : std::string();
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.size();
  }
  std::string Output() {
    std::lock_guard<std::mutex> g(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // Closes its input, waits up to `ms` for it to end, then ends its group.
  // The exit status (as waitpid gives it), or -1.
  int Stop(int ms = 10000, int signal = SIGKILL) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (!pid_) return status_;
    if (signal != SIGKILL) ::kill(-pid_, signal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    if (r == 0) ::waitpid(pid_, &st, 0);
    pid_ = 0;
    status_ = st;
    if (reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  void Read(int fd) {
    std::string part;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      part.append(buf, size_t(n));
      size_t nl;
      std::lock_guard<std::mutex> g(mu_);
      while ((nl = part.find('\n')) != std::string::npos) {
        lines_.push_back(part.substr(0, nl));
        part.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = 0;
  int in_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace kvtest
