// A role process started by the demo: its stdin and its merged stdout and
// stderr are pipes, every output line is kept (and copied to a file), and
// the demo waits for lines, signals the child and reaps it.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvhost {

class Child {
 public:
  // `echo` decides which output lines the demo prints, with the name ahead.
  Child(std::string name, std::function<bool(const std::string&)> echo);
  ~Child();  // kills a child still running and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts exe with args; its output goes to `outFile` too. Call again only
  // after the child has ended (a restart).
  bool Start(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile,
             std::string* why);
  const std::string& Name() const { return name_; }
  pid_t Pid() const { return pid_; }

  // Number of lines so far; WaitLine looks at lines from `from` on.
  size_t Mark();
  // The first line at or after `from` that `match` accepts, waiting up to
  // ms; false on time-out or when the child's output ended first.
  bool WaitLine(size_t from, const std::function<bool(const std::string&)>& match, int ms, std::string* line,
                size_t* at = nullptr);
  // The newest line accepted by `match`, "" when none.
  std::string LastLine(const std::function<bool(const std::string&)>& match);
  // One line to the child's stdin.
  bool Send(const std::string& line);
  bool Signal(int sig);
  // Waits up to ms for the end; true with the exit status decoded (the exit
  // code, or 128 + signal).
  bool WaitExit(int ms, int* code);
  bool Running();

 private:
  void ReadLoop(int fd, FILE* copy);
  void Reap(bool block);

  std::string name_;
  std::function<bool(const std::string&)> echo_;
  pid_t pid_ = 0;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = true;
  bool ended_ = true;
  int code_ = 0;
};

}  // namespace kvhost
