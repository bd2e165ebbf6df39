#include "tools/ptzsim/PtzSim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace ptzsim {
namespace {

constexpr size_t kPelcoSize = 7;
constexpr size_t kIrStopSize = 3;
// A partial frame is given up as bad after this much silence on the line.
constexpr int64_t kIdleFlushMs = 100;
// Also bounds how long the reader takes to notice stop_, and so how long Close waits for an idle
// reader.
constexpr int kPollMs = 10;

// kNeedMore means that the bytes so far could begin a frame but end too early to tell.
enum class Start { kYes, kNo, kNeedMore };

// Whether a valid frame starts at b[p].
Start ValidAt(const std::vector<uint8_t>& b, size_t p) {
  size_t avail = b.size() - p;
  if (b[p] == 0xFF) {
    if (avail < kPelcoSize) return Start::kNeedMore;
    // The sum of bytes 1 to 5 modulo 256, without the leading FF. For FF 02 00 04 10 00 16 it is
    // 02+00+04+10+00 = 16 in hex, which matches the last byte.
    uint8_t sum = static_cast<uint8_t>(b[p + 1] + b[p + 2] + b[p + 3] + b[p + 4] + b[p + 5]);
    return sum == b[p + 6] ? Start::kYes : Start::kNo;
  }
  if (b[p] == 0xA5) {
    // Each byte is tested as soon as it is there, so only A5 and A5 FF are ever left waiting.
    if (avail >= 2 && b[p + 1] != 0xFF) return Start::kNo;
    if (avail >= 3 && b[p + 2] != 0x00) return Start::kNo;
    return avail >= kIrStopSize ? Start::kYes : Start::kNeedMore;
  }
  return Start::kNo;
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string FormatFrame(const Frame& f) {
  std::string s = std::to_string(f.ms);
  // A space, two digits and the terminating zero.
  char hex[4];
  for (uint8_t b : f.bytes) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    s += hex;
  }
  if (f.kind == FrameKind::kBad) s += " bad";
  return s;
}

// ---- FrameParser ----

std::vector<Frame> FrameParser::Feed(const uint8_t* data, size_t n, int64_t ms) {
  buf_.insert(buf_.end(), data, data + n);
  return Parse(ms, false);
}

std::vector<Frame> FrameParser::Flush(int64_t ms) { return Parse(ms, true); }

// Walks the buffer from pos, turning every byte passed into part of some frame, good or bad.
// Without flush it stops at a start that is still undecided and keeps those bytes for the next
// Feed.
std::vector<Frame> FrameParser::Parse(int64_t ms, bool flush) {
  std::vector<Frame> out;
  auto emit = [&](FrameKind kind, size_t from, size_t to) {
    Frame f;
    f.ms = ms;
    f.kind = kind;
    f.bytes.assign(buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(f));
  };
  size_t pos = 0;
  while (pos < buf_.size()) {
    Start st = ValidAt(buf_, pos);
    if (st == Start::kYes) {
      bool pelco = buf_[pos] == 0xFF;
      size_t len = pelco ? kPelcoSize : kIrStopSize;
      emit(pelco ? FrameKind::kPelco : FrameKind::kIrLensStop, pos, pos + len);
      pos += len;
      continue;
    }
    if (st == Start::kNeedMore) {
      if (!flush) break;
      emit(FrameKind::kBad, pos, buf_.size());
      pos = buf_.size();
      break;
    }
    if (buf_[pos] == 0xFF) {
      // Seven bytes with a bad checksum: one bad frame, unless a good frame
      // begins inside them.
      size_t end = pos + kPelcoSize;
      // A later start inside the seven bytes may still become a good frame, so nothing is cut
      // until that is known. FF 01 FF 02 00 04 10 fails its checksum, but the FF at index 2 has
      // only five bytes. Once 00 16 arrive, the result is a bad frame FF 01 and a good one FF 02
      // 00 04 10 00 16. With flush there is no waiting, and all seven are bad.
      bool wait = false;
      for (size_t k = pos + 1; k < pos + kPelcoSize; ++k) {
        if (buf_[k] != 0xFF && buf_[k] != 0xA5) continue;
        Start inner = ValidAt(buf_, k);
        if (inner == Start::kYes) {
          end = k;
          break;
        }
        if (inner == Start::kNeedMore && !flush) {
          wait = true;
          break;
        }
      }
      if (wait) break;
      emit(FrameKind::kBad, pos, end);
      pos = end;
      continue;
    }
    // Bytes that start no frame, up to the next candidate.
    size_t e = pos + 1;
    while (e < buf_.size() && buf_[e] != 0xFF && buf_[e] != 0xA5) ++e;
    emit(FrameKind::kBad, pos, e);
    pos = e;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

// ---- SimHead ----

SimHead::~SimHead() { Close(); }

bool SimHead::Open() {
  if (master_ >= 0) return true;
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    // Closing may change errno, and callers are promised the reason of the first failure.
    int e = errno;
    ::close(m);
    errno = e;
    return false;
  }
  // Holding the slave open keeps the master readable while the host closes
  // and reopens its side.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int e = errno;
    ::close(m);
    errno = e;
    return false;
  }
  termios t;
  // Without raw mode the terminal layer would echo, translate or interpret some of the binary
  // bytes.
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(s, TCSANOW, &t);
  }
  // Reply depends on this: a full line must give EAGAIN instead of blocking past its deadline.
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  master_ = m;
  slave_ = s;
  slavePath_ = name;
  {
    // Set before the thread starts, or a reopened head would see the old stop_ and quit at once.
    // The new lastMs_ keeps the time since the last Advance from counting as movement.
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
    lastMs_ = NowMs();
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

// The lock is released before the join, since the reader needs it to see stop_. The descriptors
// are closed after the join, because the reader uses master_ without a lock. Must not be called
// from the sink, where the thread would join itself.
void SimHead::Close() {
  if (master_ < 0) return;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
  ::close(slave_);
  ::close(master_);
  slave_ = -1;
  master_ = -1;
}

// The reader calls a copy, so the previous sink may still be running, or get one last batch, after
// this returns.
void SimHead::SetFrameSink(std::function<void(const Frame&)> sink) {
  std::lock_guard<std::mutex> g(m_);
  sink_ = std::move(sink);
}

void SimHead::ReadLoop() {
  FrameParser parser;
  int64_t lastData = NowMs();
  uint8_t buf[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) break;
    }
    pollfd pfd{master_, POLLIN, 0};
    int r = ::poll(&pfd, 1, kPollMs);
    std::vector<Frame> frames;
    int64_t now = NowMs();
    if (r > 0 && (pfd.revents & POLLIN)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        lastData = now;
        frames = parser.Feed(buf, static_cast<size_t>(n), now);
      }
    } else if (r > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
      ::poll(nullptr, 0, kPollMs);  // no slave open: nothing to read for now
    }
    // Cannot overwrite frames just parsed: a successful read sets lastData to now, which makes the
    // idle time zero.
    if (parser.Pending() > 0 && now - lastData >= kIdleFlushMs) frames = parser.Flush(now);
    if (frames.empty()) continue;
    std::function<void(const Frame&)> sink;
    {
      std::lock_guard<std::mutex> g(m_);
      for (const Frame& f : frames) {
        Apply(f);
        log_.push_back(f);
      }
      // Copied under the lock and called outside it, so that a sink may call State or Frames
      // without deadlock.
      sink = sink_;
    }
    cv_.notify_all();
    if (sink) {
      for (const Frame& f : frames) sink(f);
    }
  }
}

// Brings the position up to `now` from the motion in force since lastMs_. It is const, with
// mutable members, because State has to do this too.
void SimHead::Advance(int64_t now) const {
  double dt = static_cast<double>(now - lastMs_) / 1000.0;
  lastMs_ = now;
  if (dt <= 0) return;
  if (head_.travelling) {
    // At 100 units/s, 40 ms gives a step of 4 units on each axis. An axis within one step lands
    // exactly on its target, which is why the equality test below can end the journey.
    double step = kPresetSpeed * dt;
    auto approach = [step](double& v, double target) {
      if (std::fabs(target - v) <= step)
        v = target;
      else
        v += target > v ? step : -step;
    };
    approach(head_.pan, target_.pan);
    approach(head_.tilt, target_.tilt);
    if (head_.pan == target_.pan && head_.tilt == target_.tilt) head_.travelling = false;
    return;
  }
  // A speed byte of 0x10 held for 500 ms moves 16 * 0.5 = 8 units. Diagonal moves set one bit per
  // axis, so these are separate tests.
  if (head_.motion & 0x02) head_.pan += head_.panSpeed * dt;
  if (head_.motion & 0x04) head_.pan -= head_.panSpeed * dt;
  if (head_.motion & 0x08) head_.tilt += head_.tiltSpeed * dt;
  if (head_.motion & 0x10) head_.tilt -= head_.tiltSpeed * dt;
}

void SimHead::Apply(const Frame& f) {
  // The old motion is counted up to the frame's time before the frame changes it.
  Advance(f.ms);
  if (f.kind == FrameKind::kBad) {
    ++head_.badFrames;
    return;
  }
  if (f.kind == FrameKind::kIrLensStop) {
    ++head_.irLensStops;
    return;
  }
  const uint8_t addr = f.bytes[1], cmd1 = f.bytes[2], cmd2 = f.bytes[3];
  const uint8_t d1 = f.bytes[4], d2 = f.bytes[5];
  if (cmd1 != 0) return;  // camera on/off, iris and focus: not simulated
  if (addr == 1) {
    switch (cmd2) {
      case 0x00: head_.lensZoom = 0; break;
      case 0x20: head_.lensZoom = 1; break;
      case 0x40: head_.lensZoom = -1; break;
      case 0x03: if (d2 == 1) head_.lensPreset1 = true; break;
      default: break;
    }
    return;
  }
  if (addr != 2) return;
  // The preset commands are handled before the move test below, which would reject them for their
  // lowest bit.
  switch (cmd2) {
    case 0x03:
      head_.presets[d2] = Position{head_.pan, head_.tilt};
      return;
    case 0x05:
      head_.presets.erase(d2);
      return;
    case 0x07: {
      auto it = head_.presets.find(d2);
      if (it == head_.presets.end()) return;  // unknown preset: ignored
      head_.motion = 0;
      target_ = it->second;
      head_.travelling = true;
      return;
    }
    default:
      break;
  }
  // 0x1E holds the four direction bits. 0x00 passes as well and is the stop: it clears the motion
  // and, like any move, breaks off a journey to a preset.
  if ((cmd2 & ~0x1E) != 0) return;  // not a move
  head_.travelling = false;
  head_.motion = cmd2;
  head_.panSpeed = d1;
  head_.tiltSpeed = d2;
}

std::vector<Frame> SimHead::Frames() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

void SimHead::ClearFrames() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}

// Counts the whole log, including frames logged before the call, so ClearFrames is needed first to
// wait for new ones only.
bool SimHead::WaitForFrames(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return log_.size() >= count; });
}

HeadState SimHead::State() const {
  std::lock_guard<std::mutex> g(m_);
  Advance(NowMs());
  return head_;
}

// Presets, counters and lens state stay as they are.
void SimHead::Place(const Position& p) {
  std::lock_guard<std::mutex> g(m_);
  Advance(NowMs());
  head_.pan = p.pan;
  head_.tilt = p.tilt;
  head_.motion = 0;
  head_.travelling = false;
}

// The deadline of one second covers the whole message, not each write. On false, part of the data
// may already have been sent.
bool SimHead::Reply(const uint8_t* data, size_t n) {
  size_t done = 0;
  int64_t deadline = NowMs() + 1000;
  while (done < n) {
    ssize_t w = ::write(master_, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (NowMs() >= deadline) return false;
    pollfd pfd{master_, POLLOUT, 0};
    ::poll(&pfd, 1, kPollMs);
  }
  return true;
}

bool SimHead::WaitUnread(size_t n, int timeoutMs) const {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int waiting = 0;
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &waiting) != 0) return false;
    if (static_cast<size_t>(waiting) >= n) return true;
    if (NowMs() >= deadline) return false;
    ::usleep(1000);
  }
}

// Both ends of the host's line share one set of terminal settings, so our own slave descriptor
// shows what the host set. False while closed.
bool SimHead::LineSettings(termios* t) const { return slave_ >= 0 && tcgetattr(slave_, t) == 0; }

}  // namespace ptzsim
