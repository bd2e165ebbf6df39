// The station's CCD camera monitor: owns the capture, cuts the 384 x 288
// view window out of every 640 x 480 YUYV frame, hands it to the frame
// dispatcher (section 8) and the whole frame to the host's CCDFrameFn.
//
// Threads: host threads call the exports; the capture thread runs
// OnVideoFrame. StartMonitor and StopMonitor are serialised, but no lock is
// held across the host's callback, the dispatcher's push or the join of the
// capture thread, so the host's callback may call CCDViewCorrect and
// StopCCD. The window is four atomic words, written by CorrectView and the
// start and read at each frame without a lock; the crop clamps what it
// reads, so a half-moved window never reads outside the frame.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devices/CCDVideo.h"
#include "devices/CaptureExports.h"
#include "devices/DispatcherLink.h"
#include "devices/VideoIo.h"

class CCDMonitor {
 public:
  static constexpr int kFrameWidth = kCcdFrameWidth;
  static constexpr int kFrameHeight = kCcdFrameHeight;
  static constexpr int kFrameStride = kCcdFrameStride;
  static constexpr int kFrameBytes = kCcdFrameBytes;
  static constexpr int kViewWidth = 384;
  static constexpr int kViewHeight = 288;
  static constexpr int kCropStride = kViewWidth * 2;
  static constexpr int kCropBytes = kCropStride * kViewHeight;  // 221184

  struct ViewRect {
    int left, top, right, bottom;  // right and bottom exclusive
  };

  // The process's monitor, made on the first call; null when it cannot be
  // made. Host threads.
  static CCDMonitor* GetInstance();
  // Destroys it (stopping a running capture); nothing when never made. At
  // unload, with no other thread using the monitor.
  static void FreeInstance();

  // The capture start: window from "CCDViewRect", then the device. Returns
  // at once while the capture runs.
  void StartMonitor();
  // Stops a running capture; clears the CCD source flag in every case.
  void StopMonitor();
  // Direction 1 up, 2 down, 3 left, 4 right by `step` (negative: the other
  // way), 5 saves the window to "CCDViewRect". Always 0.
  int CorrectView(int direction, int step);

  void AttachDispatcher(const std::shared_ptr<FrameDispatcher>& d) { m_Dispatcher.Attach(d); }
  // Sets or clears the host's frame callback. Once it returns, the old
  // callback no longer runs (unless called from inside it).
  void SetFrameFn(CCDFrameFn fn);

  ViewRect GetView() const;
  int Id() const { return m_nId; }
  uint32_t LastFrameTick() const { return m_dwLastFrameTick.load(); }
  bool IsRunning() const { return m_Video.IsRunning(); }
  int MsPerFrame() const { return m_Video.MsPerFrame(); }

  // The capture thread's frame (the driver's bytes, valid during the call).
  void OnVideoFrame(const unsigned char* frame, int length);
  // Copies the window out of a full frame into the crop buffer; its size.
  int CropFrame(const unsigned char* frame, const uint8_t** crop);

  CCDMonitor(const CCDMonitor&) = delete;
  CCDMonitor& operator=(const CCDMonitor&) = delete;

 private:
  CCDMonitor();
  ~CCDMonitor();
  static void RawFrame(void* self, const unsigned char* data, int length);
  void ReadViewSetting();
  void StoreView(int64_t left, int64_t top, int64_t right, int64_t bottom);

  std::atomic<int32_t> m_Left{128}, m_Top{96}, m_Right{512}, m_Bottom{384};
  CCDVideo m_Video;
  std::unique_ptr<uint8_t[]> m_pCrop;  // written by the capture thread only
  const int m_nCropSize = kCropBytes;
  int m_nId;
  std::atomic<uint32_t> m_dwLastFrameTick{0};
  DispatcherLink m_Dispatcher;

  // Host frame callback, and the call of it in progress.
  std::mutex m_FnLock;
  std::condition_variable m_FnIdle;
  CCDFrameFn m_pFrameFn = nullptr;
  bool m_bInCall = false;
  uint32_t m_dwCallTid = 0;   // thread of the call in progress
  uint64_t m_nCallSeq = 0;    // calls begun

  // Start and stop: m_nBusy says one of them is in its unlocked part.
  std::mutex m_StateLock;
  std::condition_variable m_StateCv;
  enum { kIdle, kStarting, kStopping };
  int m_nBusy = kIdle;
};
