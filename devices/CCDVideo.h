// Capture of the CCD camera through V4L2: the first capture-capable device
// node (driver 0), or the one the "CCDDevice" setting names ("synthetic"
// and "synthetic-pattern" for the synthetic camera), YUYV 640 x 480 at 20 frames a second into
// memory-mapped buffers. A capture thread dequeues each buffer, hands the
// driver's bytes to the raw frame callback and queues it again; the bytes are
// valid only during that call.
//
// Host threads connect, start, stop and close; they do not call one object
// at the same time (the monitor serialises them). Stop and Close may also be
// called on the capture thread from inside the raw frame callback: the
// thread then ends after that frame and releases the device itself, and
// Reap (on another thread) waits for it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

class VideoIo;

// Name of the setting that chooses the camera: a device path, "synthetic",
// "synthetic-pattern", or empty for the first capture device.
constexpr const char* kCcdDeviceKey = "CCDDevice";

class CCDVideo {
 public:
  typedef void (*RawFrameFn)(void* user, const unsigned char* data, int length);

  CCDVideo();
  virtual ~CCDVideo();  // stops, closes and reaps
  CCDVideo(const CCDVideo&) = delete;
  CCDVideo& operator=(const CCDVideo&) = delete;

  // The raw frame callback; set once, before the first Connect.
  void SetRawFrameCallback(RawFrameFn fn, void* user) {
    m_RawFn = fn;
    m_RawUser = user;
  }

  // 1 when the device is open and the capture set up, else 0 (nothing left
  // open).
  int Connect();
  // Frame rate, then YUYV 640 x 480 with 1280 bytes a row, and the buffers.
  // 1 / 0.
  int SetupCapture();
  // Starts streaming and the capture thread. 1 / 0; on failure the device is
  // disconnected and closed.
  int StartStreaming();
  // Ends streaming and the capture thread (waits for it, unless called on
  // it).
  void Stop();
  // Releases the buffers and closes the device.
  void Close();
  // Waits for a capture thread that was stopped from its own callback.
  // Not on that thread.
  void Reap();

  bool IsRunning() const { return m_bRunning.load() != 0; }
  void SetRunning(bool on) { m_bRunning.store(on ? 1 : 0); }
  int MsPerFrame() const { return m_nMsPerFrame; }
  // The connected device's card name (the driver description).
  std::string DriverDescription() const;
  // The calling thread is the capture thread of the open device / of any
  // capture not yet reaped.
  bool OnCaptureThread() const;
  bool OnAnyCaptureThread() const;

  // One captured frame (capture thread): to the raw frame callback.
  void OnVideoStream(const unsigned char* data, int length);

 private:
  struct Session;
  static void CaptureThread(CCDVideo* self, std::shared_ptr<Session> s);
  static void Release(Session& s);

  std::shared_ptr<Session> m_pSession;  // the open device
  std::shared_ptr<Session> m_pExited;   // a capture stopped from inside, until reaped
  // Thread ids (plat::CurrentThreadId) of the open capture's thread and of
  // the one in m_pExited; each thread clears its own id as it ends.
  std::atomic<uint32_t> m_CurrentTid{0};
  std::atomic<uint32_t> m_ExitedTid{0};
  const int m_nMsPerFrame = 50;
  RawFrameFn m_RawFn = nullptr;
  void* m_RawUser = nullptr;
  std::atomic<int> m_bRunning{0};
};
