/*
 * Maps COM port names to device paths and drives the opened terminals through termios and ioctl.
 * SerialOpen() turns a name into a port number, then into a path, and returns a plain descriptor
 * that the other calls work on. SerialSetState() should follow the open, since it sets the line's
 * speed and format and makes reads return at once. The override map under g_mapLock is the only
 * state kept here; line settings and queues live in the driver.
 */
#include "platform/Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace plat {
namespace {

std::mutex g_mapLock;
std::map<int, std::string>& PathMap() {
  static std::map<int, std::string> m;
  return m;
}

struct BaudEntry {
  uint32_t baud;
  speed_t speed;
};

const BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

bool SpeedOf(uint32_t baud, speed_t* out) {
  for (const BaudEntry& e : kBauds) {
    if (e.baud == baud) {
      *out = e.speed;
      return true;
    }
  }
  return false;
}

uint32_t BaudOf(speed_t speed) {
  for (const BaudEntry& e : kBauds) {
    if (e.speed == speed) return e.baud;
  }
  return 0;
}

// Digits only, at most 9 of them; -1 otherwise.
int ParseNumber(const char* s) {
  if (*s == '\0') return -1;
  int v = 0;
  int n = 0;
  for (; *s; ++s, ++n) {
    // The tenth digit is refused, so v stays at or below 999999999 and cannot overflow an int.
    if (*s < '0' || *s > '9' || n >= 9) return -1;
    v = v * 10 + (*s - '0');
  }
  return v;
}

}  // namespace

std::string SerialComName(int port) {
  char buf[100];
  std::snprintf(buf, sizeof buf, port < 10 ? "COM%d" : "\\\\.\\COM%d", port);
  return buf;
}

// The prefix is optional and the letters match in either case: "\\.\com12" gives 12, while "COM"
// and "COM3:" give -1.
int SerialPortOfName(const char* name) {
  if (name == nullptr) return -1;
  if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  if (strncasecmp(name, "COM", 3) != 0) return -1;
  return ParseNumber(name + 3);
}

std::string SerialDevicePath(int port) {
  {
    std::lock_guard<std::mutex> g(g_mapLock);
    auto it = PathMap().find(port);
    if (it != PathMap().end()) return it->second;
  }
  if (port >= 0) {
    std::string var = "KV_COM" + std::to_string(port);
    const char* env = std::getenv(var.c_str());
    if (env != nullptr && *env != '\0') return env;
  }
  if (port >= 1) return "/dev/ttyS" + std::to_string(port - 1);
  return std::string();
}

void SetSerialDevicePath(int port, const std::string& path) {
  std::lock_guard<std::mutex> g(g_mapLock);
  if (path.empty())
    PathMap().erase(port);
  else
    PathMap()[port] = path;
}

int SerialOpen(const char* comName) {
  int port = SerialPortOfName(comName);
  std::string path = port < 0 ? std::string() : SerialDevicePath(port);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // Anything but a terminal is refused here, because the termios calls would fail on it later.
  // errno is set after the close, which may change it.
  if (!isatty(fd)) {
    ::close(fd);
    errno = ENOTTY;
    return -1;
  }
  ioctl(fd, TIOCEXCL);
  return fd;
}

void SerialClose(int fd) {
  if (fd < 0) return;
  // The exclusive mark belongs to the terminal, not to the descriptor, so it would outlast this
  // close while a SerialDup() copy is open. Clearing it lets others open the port even then.
  ioctl(fd, TIOCNXCL);
  ::close(fd);
}

int SerialDup(int fd) {
  if (fd < 0) return -1;
  // The copy shares the open file, and with it the non-blocking mode and the line settings.
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool SerialGetState(int fd, SerialState* state) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  SerialState s;
  s.BaudRate = BaudOf(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: s.ByteSize = 5; break;
    case CS6: s.ByteSize = 6; break;
    case CS7: s.ByteSize = 7; break;
    default: s.ByteSize = 8; break;
  }
  // Odd parity needs both flags: PARENB with PARODD gives 1, PARENB alone gives 2, and PARODD
  // alone gives 0.
  s.Parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
  s.StopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
  s.fBinary = (t.c_lflag & ICANON) == 0 && (t.c_oflag & OPOST) == 0;
  s.fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0;
  int bits = 0;
  s.fRtsOn = ioctl(fd, TIOCMGET, &bits) == 0 && (bits & TIOCM_RTS) != 0;
  *state = s;
  return true;
}

bool SerialSetState(int fd, const SerialState& state) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  speed_t speed;
  // An unknown speed is refused before anything on the line has changed.
  if (!SpeedOf(state.BaudRate, &speed)) return false;
  // cfmakeraw() also sets eight data bits and clears parity, so it has to come before the
  // character format below. Without fBinary the current line-editing mode is kept.
  if (state.fBinary) cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  t.c_iflag |= IGNBRK | IGNPAR;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  switch (state.ByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  if (state.Parity == 1) t.c_cflag |= PARENB | PARODD;
  if (state.Parity == 2) t.c_cflag |= PARENB;
  if (state.Parity != 0) t.c_iflag |= INPCK;
  if (state.StopBits == 2) t.c_cflag |= CSTOPB;
  if (state.fOutxCtsFlow) t.c_cflag |= CRTSCTS;
  t.c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME both 0, a read hands over what has arrived, or 0 bytes, without waiting.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  int bits = TIOCM_RTS;
  ioctl(fd, state.fRtsOn ? TIOCMBIS : TIOCMBIC, &bits);  // no modem lines on a pty
  return true;
}

bool SerialPurge(int fd, uint32_t flags) {
  bool tx = (flags & (kPurgeTxAbort | kPurgeTxClear)) != 0;
  bool rx = (flags & (kPurgeRxAbort | kPurgeRxClear)) != 0;
  if (!tx && !rx) return true;
  // Abort and clear flags act alike. kPurgeTxAbort with kPurgeRxClear is 0x9, so both queues are
  // flushed; 0x4 alone flushes only the output.
  return tcflush(fd, tx && rx ? TCIOFLUSH : (tx ? TCOFLUSH : TCIFLUSH)) == 0;
}

bool SerialClearError(int fd, uint32_t* errors, uint32_t* inQueue) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return false;
  if (errors) *errors = 0;
  if (inQueue) *inQueue = n > 0 ? static_cast<uint32_t>(n) : 0;
  return true;
}

size_t SerialWrite(int fd, const void* data, size_t n, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The time is looked at only when the driver takes nothing, so a time-out of 0 still writes
    // what fits at once. Less than a full millisecond left rounds down to 0 and ends the write.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) break;
  }
  return done;
}

int SerialRead(int fd, void* buf, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    // An idle line shows up either as a read of 0 bytes or as EAGAIN, and both become 0 for the
    // caller.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace plat
