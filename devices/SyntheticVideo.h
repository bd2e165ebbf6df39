// The synthetic CCD camera: a V4L2 capture device held in memory, chosen by
// the device setting "synthetic" where a station has no camera.
//
// It offers only YUYV 640 x 480 (1280 bytes a row) at 20 frames a second
// with memory-mapped buffers. Its descriptor is a timer on absolute
// deadlines 50 ms apart from the stream's start, readable when a frame is
// due; a buffer dequeued then holds the newest frame. Frame numbers count
// the deadlines since the stream began, from 0.
//
// It shows one of two pictures:
// - the site (site/SiteScene.h) from the simulated head's aim
//   (PelidorSim.h), the picture of "synthetic";
// - the coded pattern of "synthetic-pattern": every pixel pair carries its
//   place and the frame number, so that any cut of a frame can be traced:
//   the pair at (x, y), x even, is the 32-bit little-endian word (bytes
//   Y0 U Y1 V)
//     x / 2  |  y << 9  |  (frame number & 0x3FFF) << 18
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/VideoIo.h"
#include "platform/Sync.h"

constexpr const char* kSyntheticDevice = "synthetic";
constexpr const char* kSyntheticPatternDevice = "synthetic-pattern";

class SyntheticVideoIo : public VideoIo {
 public:
  static constexpr int kWidth = kCcdFrameWidth;
  static constexpr int kHeight = kCcdFrameHeight;
  static constexpr int kStride = kCcdFrameStride;
  static constexpr int kFrameBytes = kCcdFrameBytes;
  static constexpr int kPeriodMs = 50;

  enum class Picture { kCodedPattern, kSite };

  explicit SyntheticVideoIo(Picture picture = Picture::kCodedPattern);
  ~SyntheticVideoIo() override;
  SyntheticVideoIo(const SyntheticVideoIo&) = delete;
  SyntheticVideoIo& operator=(const SyntheticVideoIo&) = delete;

  // One node, "synthetic". Any path opens the camera; several opens are
  // independent cameras. Thread safe.
  std::vector<std::string> ListNodes() override;
  int Open(const std::string& path) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void* Map(int fd, size_t length, off_t offset) override;
  int Unmap(void* addr, size_t length) override;

  // Cameras open now.
  int OpenCount();

  static uint32_t PairWord(int x, int y, uint32_t frameNo) {
    return static_cast<uint32_t>(x / 2) | static_cast<uint32_t>(y) << 9 | (frameNo & 0x3FFFu) << 18;
  }
  // Writes frame `frameNo` of the coded pattern (kFrameBytes bytes).
  static void Render(uint32_t frameNo, uint8_t* frame);
  // Writes the site as the head sees it now (kFrameBytes bytes).
  static void RenderSite(uint8_t* frame);

 private:
  struct Camera;
  int DoIoctl(Camera& c, unsigned long request, void* arg);

  const Picture m_Picture;
  plat::Mutex m_Lock;  // also guards everything in the cameras
  std::map<int, std::unique_ptr<Camera>> m_Cameras KV_GUARDED_BY(m_Lock);
};

// The process's synthetic camera layers: the site, and the coded pattern.
SyntheticVideoIo& SyntheticCamera();
SyntheticVideoIo& SyntheticPatternCamera();
