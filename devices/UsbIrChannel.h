// The station's USB IR camera: one display channel of the imaging library,
// whose raw frames reach OnRecvAdData on the library's thread and go on to
// the frame dispatcher (section 2).
//
// The record's words are written by host threads and read by the library's
// thread without a lock. The record is shared: OnRecvAdData holds it for
// the length of one call, so freeing it at unload never pulls it from under
// a frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "devices/DispatcherLink.h"
#include "platform/WinTypes.h"

class UsbIrChannel {
 public:
  // The record, made on the first call; null when it cannot be made.
  static std::shared_ptr<UsbIrChannel> GetInstance();
  // The record without making one; null when none.
  static std::shared_ptr<UsbIrChannel> Current();
  // Unhooks OnRecvAdData from the open channel (waiting for a call in
  // progress) and lets go of the record; the channel itself stays open.
  static void FreeInstance();

  int Channel() const { return m_nChannel.load(); }
  int ShowFlag() const { return m_nShow.load(); }
  int Width() const { return m_nWidth.load(); }
  int Height() const { return m_nHeight.load(); }
  int FrameBytes() const { return m_nFrameBytes.load(); }
  uint32_t LastDataTick() const { return m_dwLastDataTick.load(); }

  void SetChannel(int channel) { m_nChannel.store(channel); }
  // The open channel, leaving none.
  int TakeChannel() { return m_nChannel.exchange(0); }
  void SetShowFlag(int show) { m_nShow.store(show); }
  void SetSize(int width, int height);
  void StampDataTick();
  DispatcherLink& Dispatcher() { return m_Dispatcher; }

  UsbIrChannel(const UsbIrChannel&) = delete;
  UsbIrChannel& operator=(const UsbIrChannel&) = delete;

 private:
  UsbIrChannel();

  std::atomic<int> m_nChannel{0};
  std::atomic<int> m_nShow{0};
  std::atomic<int> m_nWidth{384};
  std::atomic<int> m_nHeight{288};
  std::atomic<int> m_nFrameBytes{110592};
  std::atomic<uint32_t> m_dwLastDataTick{0};
  DispatcherLink m_Dispatcher;
};

// Makes and sets up the channel (record, message window, show window): its
// handle, 0 or less on failure.
int CreateUsbIrChannel(UsbIrChannel& rec, HWND msgWnd, HWND showWnd);
