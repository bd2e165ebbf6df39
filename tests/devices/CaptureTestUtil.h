// Shared pieces of the capture tests: a scripted V4L2 device, a private
// configuration folder, the log texts, bounded waits, and one dispatcher period.
#pragma once
#include <linux/videodev2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/SyntheticVideo.h"
#include "devices/VideoIo.h"
#include "kvtool/CLogger.h"
#include "kvtool/ConfigUtil.h"
#include "messages/FrameDispatcher.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace captest {

// The synthetic camera with faults on request, and a record of its calls.
class ScriptedIo : public SyntheticVideoIo {
 public:
  enum Fault {
    kNone,
    kNoNodes,         // no device at all
    kOpenFails,
    kNotCapture,      // an output-only node
    kRateRefused,     // S_PARM refused
    kFormatFails,     // S_FMT refused
    kFormatMjpeg,     // S_FMT answers another pixel format
    kFormatStride,    // ... rows of 1344 bytes
    kFormatSize,      // ... 320 x 240
    kBuffersRefused,  // REQBUFS refused
    kMapFails,
    kStreamOnFails,
  };
  std::atomic<int> fault{kNone};
  std::atomic<int> shortBytes{0};  // > 0: every frame has only this many bytes

  std::vector<std::string> ListNodes() override {
    if (fault == kNoNodes) return {};
    return {"/dev/video-scripted"};
  }
  int Open(const std::string& path) override {
    if (fault == kOpenFails) {
      errno = ENOENT;
      return -1;
    }
    int fd = SyntheticVideoIo::Open(path);
    Note("open " + path);
    return fd;
  }
  int Close(int fd) override {
    Note("close");
    return SyntheticVideoIo::Close(fd);
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    const int f = fault;
    if ((f == kRateRefused && request == VIDIOC_S_PARM) || (f == kFormatFails && request == VIDIOC_S_FMT) ||
        (f == kBuffersRefused && request == VIDIOC_REQBUFS && static_cast<v4l2_requestbuffers*>(arg)->count > 0) ||
        (f == kStreamOnFails && request == VIDIOC_STREAMON)) {
      Note(Name(request) + " refused");
      errno = EIO;
      return -1;
    }
    int r = SyntheticVideoIo::Ioctl(fd, request, arg);
    if (r != 0) return r;
    if (request == VIDIOC_QUERYCAP && f == kNotCapture) {
      auto* cap = static_cast<v4l2_capability*>(arg);
      cap->device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    }
    if (request == VIDIOC_S_FMT) {
      v4l2_pix_format& pix = static_cast<v4l2_format*>(arg)->fmt.pix;
      if (f == kFormatMjpeg) pix.pixelformat = V4L2_PIX_FMT_MJPEG;
      if (f == kFormatStride) pix.bytesperline = 1344;
      if (f == kFormatSize) {
        pix.width = 320;
        pix.height = 240;
        pix.bytesperline = 640;
      }
    }
    if (request == VIDIOC_DQBUF && shortBytes > 0) static_cast<v4l2_buffer*>(arg)->bytesused = shortBytes;
    if (request != VIDIOC_DQBUF && request != VIDIOC_QBUF) Note(Name(request));
    return 0;
  }
  void* Map(int fd, size_t length, off_t offset) override {
    if (fault == kMapFails) {
      errno = ENOMEM;
      return nullptr;
    }
    return SyntheticVideoIo::Map(fd, length, offset);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  static std::string Name(unsigned long r) {
    switch (r) {
      case VIDIOC_QUERYCAP: return "QUERYCAP";
      case VIDIOC_G_PARM: return "G_PARM";
      case VIDIOC_S_PARM: return "S_PARM";
      case VIDIOC_S_FMT: return "S_FMT";
      case VIDIOC_REQBUFS: return "REQBUFS";
      case VIDIOC_QUERYBUF: return "QUERYBUF";
      case VIDIOC_STREAMON: return "STREAMON";
      case VIDIOC_STREAMOFF: return "STREAMOFF";
      default: return "ioctl";
    }
  }
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(s);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The configuration store in a folder of this process, emptied per test.
inline void FreshConfig(const std::string& name) {
  std::string dir = ::testing::TempDir() + "kvcapture_" + std::to_string(getpid()) + "_" + name + "/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  CDynamicConfigUtil::GetInstance()->SetBasePath(plat::Utf8ToWide(dir).c_str());
}

// Lets each producer of a dispatcher with its timer stopped deliver once
// more (one dispatcher period).
inline void NextPeriod(FrameDispatcher& d) {
  plat::AdvanceTick(60);
  d.OnTimer();
  d.SendPeriod();
}

// Every log line (level, text) while alive.
class LogCapture {
 public:
  struct Line {
    int level;
    std::wstring text;
  };
  LogCapture() {
    CLogger::SetCaptureSink([this](int level, const std::wstring& text) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back({level, text});
    });
  }
  ~LogCapture() { CLogger::SetCaptureSink(nullptr); }
  // Lines that contain `part`.
  std::vector<Line> With(const std::wstring& part) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Line> out;
    for (const Line& l : lines_)
      if (l.text.find(part) != std::wstring::npos) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Waits up to `ms` for `done`, woken by Notify.
class Waiter {
 public:
  bool WaitFor(int ms, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), done);
  }
  void Notify() {
    { std::lock_guard<std::mutex> g(mu_); }
    cv_.notify_all();
  }
  std::mutex& Mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Decodes a cut window of synthetic frames: every pair must be the one at
// (left rounded to even + 2c, top + r) of one frame. "" when it is, else
// what is wrong; the frame number goes to *frameNo.
inline std::string CheckSyntheticWindow(const uint8_t* crop, int left, int top, uint32_t* frameNo) {
  const int pairLeft = left / 2;
  uint32_t no = (crop[3] << 6 | crop[2] >> 2) & 0x3FFF;
  for (int r = 0; r < 288; ++r)
    for (int c = 0; c < 192; ++c) {
      const uint8_t* p = crop + r * 768 + c * 4;
      uint32_t w = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      uint32_t want = SyntheticVideoIo::PairWord((pairLeft + c) * 2, top + r, no);
      if (w != want)
        return "row " + std::to_string(r) + " pair " + std::to_string(c) + ": pair x " + std::to_string(w & 0x1FF) +
               " y " + std::to_string((w >> 9) & 0x1FF) + " frame " + std::to_string(w >> 18);
    }
  if (frameNo) *frameNo = no;
  return "";
}

}  // namespace captest
