// The calls the CCD capture makes on a V4L2 video device node, behind one
// small interface, so that the synthetic camera and scripted devices in
// tests stand where the kernel's driver stands.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The one capture format: the CCD capture asks for it, the synthetic camera
// gives it. YUYV 640 x 480, 1280 bytes a row.
constexpr int kCcdFrameWidth = 640;
constexpr int kCcdFrameHeight = 480;
constexpr int kCcdFrameStride = kCcdFrameWidth * 2;
constexpr int kCcdFrameBytes = kCcdFrameStride * kCcdFrameHeight;  // 614400

class VideoIo {
 public:
  virtual ~VideoIo() = default;
  // Candidate device nodes in driver order ("/dev/video0", "/dev/video1", ...).
  virtual std::vector<std::string> ListNodes() = 0;
  // Each as its system call: -1 with errno on failure. The descriptor of
  // Open becomes readable (poll) when a buffer is ready to be dequeued.
  virtual int Open(const std::string& path) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // A driver buffer in this process: nullptr on failure.
  virtual void* Map(int fd, size_t length, off_t offset) = 0;
  virtual int Unmap(void* addr, size_t length) = 0;
};

// The kernel's devices: every "/dev/videoN", in the order of N.
VideoIo& SystemVideoIo();

// Replaces the device layer for every capture connected from now on (a null
// pointer restores the setting's choice). The object must outlive those
// captures. Tests only.
void SetVideoIoOverride(VideoIo* io);
// The layer a new capture uses: the override, else the synthetic camera
// when `device` is "synthetic" (the site) or "synthetic-pattern" (the coded
// pattern), else the kernel's.
VideoIo& ChooseVideoIo(const std::string& device);
