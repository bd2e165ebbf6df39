// Shared pieces of the sample host's roles: arguments, addresses, ports,
// the application folder, the stop signal and the host's own log lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kvhost {

// Exit codes of every role.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // a step did not work at run time
constexpr int kExitUsage = 2;    // bad arguments

// A refusal of the command line or of a start step: one line for stderr.
struct HostError {
  int code;
  std::string text;
};

// "A.B.C.D:P" with four decimal parts 0-255 and a port 1-65535. No names
// are resolved.
struct Endpoint {
  std::string ip;
  int port = 0;
  std::string Text() const { return ip + ":" + std::to_string(port); }
};
bool ParseIpv4(const std::string& text, std::string* ip);
bool ParseEndpoint(const std::string& text, Endpoint* out);
// Decimal port 1-65535 (0 too when allowZero).
bool ParsePort(const std::string& text, int* port, bool allowZero = false);
bool ParsePositive(const std::string& text, int* value);

// Walks argv[first..]: options "--name value" or "--name=value" and flags.
class ArgReader {
 public:
  ArgReader(int argc, char** argv, int first);
  bool Done() const { return pos_ >= args_.size(); }
  // The current option's name ("--port"); for a non-option, the text.
  const std::string& Name() const { return name_; }
  bool Next();
  // The option's value; false (and an error) when it has none.
  bool Value(std::string* value);
  bool IsHelp() const { return name_ == "--help" || name_ == "-h"; }

 private:
  std::vector<std::string> args_;
  size_t pos_ = 0;
  std::string name_;
  std::string inlineValue_;
  bool hasInline_ = false;
};

// Whether a TCP port can be listened on / a UDP port bound, on every
// address; the reason in `why` when not.
bool TcpPortFree(int port, std::string* why);
bool UdpPortFree(int port, std::string* why);
// A port the system hands out as free now (TCP and UDP both bindable).
int PickFreePort();

// Makes `folder` the application folder of this process: the service
// library fixes its folders when it loads, so when KV_APP_FOLDER does not
// already name it the process starts itself again with it set. Returns only
// when the folder is in effect (or on an error).
bool UseAppFolder(const std::string& folder, char** argv, std::string* why);
// Absolute form of a path (the folder need not exist).
std::string AbsolutePath(const std::string& path);
// Absolute form of a folder's path, ending in "/".
std::string AbsoluteFolder(const std::string& path);

// One line on stdout (flushed) and in the log.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The error line on stderr and in the log; returns code.
int Fail(const char* role, const HostError& e);

// SIGINT and SIGTERM, taken through a signalfd: blocked in every thread
// (call Install() before any thread starts) and read by the main loop.
class StopSignal {
 public:
  // False when the signalfd cannot be made.
  static bool Install();
  // Waits up to ms for a stop signal; true once one has arrived.
  static bool Wait(int ms);
  static bool Stopped();
  // The number of the signal that arrived, 0 before.
  static int Which();
  // Children started by this process get the default mask back.
  static void RestoreMaskInChild();
  // Readable when a stop signal is pending (for poll loops).
  static int Fd();
};

// The start of the station, relay and viewer roles: the application
// folder (when given), the stop signals, the end with a demo parent, and the
// library's log as <app folder>kvhost-<role>.log. False with the error.
bool BeginRole(const char* role, const std::string& appFolder, char** argv, HostError* e);

// Milliseconds of the steady clock.
int64_t NowMs();

}  // namespace kvhost
