/*
 * Strict text parsers, port probes, start-up steps and line output on which the host's roles are
 * built. Parsers and probes report through out parameters and write the parsed result only on
 * success. BeginRole() ties the start-up together: the application folder first, as it may replace
 * the whole process, then the stop signals, then the log. The stop state lives in two process-wide
 * variables that the StopSignal functions share, so Install() has to run before Wait() can see a
 * signal.
 */
#include "tools/kvhost/HostCommon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "kvtool/CLogger.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/NetExports.h"
#include "tools/kvhost/Roles.h"

namespace kvhost {

// ---- Addresses and numbers ----

namespace {
// Takes digits only, so a sign, a space or an empty string fails. The nine-character cap keeps v
// at 999999999 or less, which fits even a 32-bit long, so the loop needs no overflow check.
bool ParseDecimal(const std::string& s, long min, long max, long* out) {
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}
}  // namespace

bool ParseIpv4(const std::string& text, std::string* ip) {
  size_t start = 0;
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    long v;
    std::string part = text.substr(start, end - start);
    if (part.size() > 3 || !ParseDecimal(part, 0, 255, &v)) return false;
    parts[i] = static_cast<int>(v);
    start = end + 1;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
  *ip = buf;
  return true;
}

bool ParsePort(const std::string& text, int* port, bool allowZero) {
  long v;
  if (!ParseDecimal(text, allowZero ? 0 : 1, 65535, &v)) return false;
  *port = static_cast<int>(v);
  return true;
}

bool ParsePositive(const std::string& text, int* value) {
  long v;
  if (!ParseDecimal(text, 1, 100000000, &v)) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseEndpoint(const std::string& text, Endpoint* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  // Parsed into a local first, so *out keeps its old value when only the port turns out bad.
  Endpoint e;
  if (!ParseIpv4(text.substr(0, colon), &e.ip) || !ParsePort(text.substr(colon + 1), &e.port)) return false;
  *out = e;
  return true;
}

// ---- ArgReader ----

ArgReader::ArgReader(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) args_.emplace_back(argv[i]);
}

// Splits at the first '=' and only for names starting with "--": "--port=9908" gives the name
// "--port" and the inline value "9908", while "a=b" stays whole. Clearing hasInline_ drops an
// inline value that nobody asked for.
bool ArgReader::Next() {
  if (pos_ >= args_.size()) return false;
  const std::string& a = args_[pos_++];
  hasInline_ = false;
  size_t eq = a.find('=');
  if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
    name_ = a.substr(0, eq);
    inlineValue_ = a.substr(eq + 1);
    hasInline_ = true;
  } else {
    name_ = a;
  }
  return true;
}

// An inline value is handed out once; otherwise the next argument is consumed as it stands, even
// if it begins with "--". "--name=" succeeds with an empty value.
bool ArgReader::Value(std::string* value) {
  if (hasInline_) {
    *value = inlineValue_;
    hasInline_ = false;
    return true;
  }
  if (pos_ >= args_.size()) return false;
  *value = args_[pos_++];
  return true;
}

// ---- Ports ----

namespace {
// Probes by really binding, then closes the socket, so the answer describes one moment and
// reserves nothing. The reason is taken from errno before close(), which could change it. Both why
// and boundPort may be null.
bool CanBind(int type, int port, bool reuse, bool listenToo, std::string* why, int* boundPort) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (why) *why = strerror(errno);
    return false;
  }
  int one = 1;
  if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listenToo || ::listen(s, 1) == 0);
  if (!ok && why) *why = errno == EADDRINUSE ? "is in use" : strerror(errno);
  if (ok && boundPort) {
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *boundPort = ntohs(a.sin_port);
  }
  ::close(s);
  return ok;
}
}  // namespace

// Address reuse keeps connections lingering from an earlier run from making the port look taken; a
// live listener still makes the probe fail.
bool TcpPortFree(int port, std::string* why) { return CanBind(SOCK_STREAM, port, true, true, why, nullptr); }

bool UdpPortFree(int port, std::string* why) { return CanBind(SOCK_DGRAM, port, false, false, why, nullptr); }

// Binding TCP port 0 lets the system choose a number, which is then tried for UDP. A number whose
// UDP side is taken costs one of the 50 tries; 0 means none was found.
int PickFreePort() {
  for (int i = 0; i < 50; ++i) {
    int port = 0;
    if (!CanBind(SOCK_STREAM, 0, false, true, nullptr, &port)) continue;
    if (port > 0 && UdpPortFree(port, nullptr)) return port;
  }
  return 0;
}

// ---- Application folder ----

std::string AbsolutePath(const std::string& path) {
  std::string p = plat::FixSeparators(path);
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  // When the current folder cannot be read, the path comes back still relative.
  if (!getcwd(cwd, sizeof cwd)) return p;
  std::string base = cwd;
  if (base.back() != '/') base += '/';
  return base + p;
}

std::string AbsoluteFolder(const std::string& path) {
  std::string p = AbsolutePath(path);
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// A successful execv() never returns: the program starts over with the same arguments, finds the
// variable equal to the wanted folder and returns true, which ends the cycle. Anything done before
// this call is therefore done twice.
bool UseAppFolder(const std::string& folder, char** argv, std::string* why) {
  std::string want = AbsoluteFolder(folder);
  if (!plat::MakeDirs(want)) {
    *why = "application folder " + want + ": " + strerror(errno);
    return false;
  }
  const char* have = getenv("KV_APP_FOLDER");
  std::string haveText = have ? have : "";
  // With the slash added, "/srv/kv" and "/srv/kv/" compare equal and cause no needless restart.
  if (!haveText.empty() && haveText.back() != '/') haveText += '/';
  if (haveText == want) return true;
  setenv("KV_APP_FOLDER", want.c_str(), 1);
  execv("/proc/self/exe", argv);
  *why = std::string("cannot restart with the application folder: ") + strerror(errno);
  return false;
}

// ---- Output ----

void Say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = plat::FormatV(fmt, ap);
  va_end(ap);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  // The finished line goes in as an argument, so a percent sign in it is not read as a format.
  CLogger::Info(L"%hs", line.c_str());
}

int Fail(const char* role, const HostError& e) {
  std::fprintf(stderr, "kvhost %s: %s\n", role, e.text.c_str());
  std::fflush(stderr);
  CLogger::Error(L"kvhost %hs: %hs", role, e.text.c_str());
  return e.code;
}

// ---- Stop signal ----

namespace {
// Also serves as the mark that Install() has already succeeded; -1 means no descriptor.
int g_sigFd = -1;
int g_signal = 0;
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

bool StopSignal::Install() {
  if (g_sigFd >= 0) return true;
  // A write to a socket closed by its peer then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = StopSet();
  // A signalfd only receives signals that are blocked; unblocked, SIGINT or SIGTERM would end the
  // process by default. Threads started later inherit this mask.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  g_sigFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return g_sigFd >= 0;
}

// The read takes the signal off the descriptor, so g_signal is the lasting record: once set, every
// later call returns true at once.
bool StopSignal::Wait(int ms) {
  if (g_signal) return true;
  if (g_sigFd < 0) {
    // Without a descriptor the wait still takes its time, so a polling loop does not spin.
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }
  pollfd p{g_sigFd, POLLIN, 0};
  if (::poll(&p, 1, ms) > 0) {
    signalfd_siginfo info;
    if (::read(g_sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) g_signal = static_cast<int>(info.ssi_signo);
  }
  return g_signal != 0;
}

bool StopSignal::Stopped() { return Wait(0); }

int StopSignal::Which() { return g_signal; }

int StopSignal::Fd() { return g_sigFd; }

// A blocked mask survives both fork and exec, so a child would otherwise start deaf to SIGINT and
// SIGTERM.
void StopSignal::RestoreMaskInChild() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

namespace {
// Ends this process with SIGTERM when its parent ends.
void StopWithParent() {
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent ended before prctl() took effect, no death signal would come; the changed parent
  // id reveals that.
  if (getppid() != parent) raise(SIGTERM);
}
}  // namespace

bool BeginRole(const char* role, const std::string& appFolder, char** argv, HostError* e) {
  std::string why;
  if (!appFolder.empty() && !UseAppFolder(appFolder, argv, &why)) {
    *e = {kExitFailed, why};
    return false;
  }
  if (!StopSignal::Install()) {
    *e = {kExitFailed, "cannot take the stop signals"};
    return false;
  }
  // Comes after Install(), so the SIGTERM is already blocked and arrives through the signalfd as
  // an ordinary stop.
  if (getenv(kWithParentEnv)) StopWithParent();
  std::wstring log = plat::Utf8ToWide(plat::AppFolder() + "kvhost-" + role + ".log");
  StartLog(log.c_str());
  return true;
}

int64_t NowMs() { return static_cast<int64_t>(plat::MonotonicMicros() / 1000); }

}  // namespace kvhost
