// What the end-to-end test and its station, relay and viewer processes
// share: the synthetic data, the station's settings and line I/O over a
// control socket.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace svcnode {

constexpr const char* kStationSn = "ST-0001";
constexpr uint32_t kStationId = 101;
constexpr uint32_t kRelayId = 202;
constexpr uint32_t kViewerId = 303;
constexpr const char* kStationIp = "127.0.0.2";  // the relay reaches the station here
constexpr float kIrValue = 36.5f;
constexpr int kRawIrBytes = 384 * 288 * 2;
constexpr int kCcdWindowBytes = 384 * 288 * 2;

// The station's raw IR frame: 16-bit samples of a fixed ramp.
inline std::vector<uint8_t> RawIrFrame() {
  std::vector<uint8_t> f(kRawIrBytes);
  for (int i = 0; i < kRawIrBytes / 2; ++i) {
    uint16_t v = static_cast<uint16_t>(3000 + (i % 384) * 7 + (i / 384) * 3);
    f[2 * i] = static_cast<uint8_t>(v);
    f[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return f;
}

// The station's CCD view window, YUY2; `n` moves the picture.
inline std::vector<uint8_t> CcdWindow(int n) {
  std::vector<uint8_t> f(kCcdWindowBytes);
  for (int i = 0; i < kCcdWindowBytes; ++i)
    f[i] = (i & 1) ? 128 : static_cast<uint8_t>(((i / 2) % 384 + n * 4) & 0xFF);
  return f;
}

// The station's data-bin file.
inline std::string DatabinBytes() {
  std::string s(6000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

inline uint64_t Fnv(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// One line from `fd` (without its "\n"); false on close or after `ms`.
inline bool ReadLine(int fd, std::string* line, std::string* pending, int ms) {
  for (;;) {
    size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) return false;
    pending->append(buf, static_cast<size_t>(r));
  }
}

inline bool WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace svcnode
