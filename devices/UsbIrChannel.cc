/*
 * Connects one infrared capture channel to the frame dispatcher. USBCreateChannel gets the shared
 * record, attaches the dispatcher and lets CreateUsbIrChannel configure the channel and register
 * OnRecvAdData. From then on frames enter through that callback, which stamps the time, limits the
 * length and pushes to the dispatcher while it is current. A callback holds its own shared_ptr, so
 * the record outlives a FreeInstance that runs meanwhile.
 */
#include "devices/UsbIrChannel.h"

#include <climits>
#include <mutex>
#include <new>
#include <string>

#include "devices/CCDMonitor.h"
#include "devices/CaptureExports.h"
#include "devices/PTZControl.h"
#include "kvtool/SysUtil.h"
#include "messages/CaptureSources.h"
#include "pelidor/Pelidor.h"
#include "platform/Tick.h"
#include "platform/Window.h"

namespace {

// Guards the pointer g_record, not the fields of the record.
std::mutex g_recordLock;
std::shared_ptr<UsbIrChannel> g_record;

constexpr wchar_t kAddress[] = L"ZEV:USB:9";
constexpr wchar_t kDefaultDataBin[] = L"DATALOAD.BIN";

}  // namespace

UsbIrChannel::UsbIrChannel() { StampDataTick(); }

std::shared_ptr<UsbIrChannel> UsbIrChannel::GetInstance() {
  std::lock_guard<std::mutex> g(g_recordLock);
  if (!g_record) {
    UsbIrChannel* rec = new (std::nothrow) UsbIrChannel();
    // Making the record can fail twice: here for the object, and in reset for the shared_ptr's
    // control block.
    if (rec == nullptr) return nullptr;
    try {
      g_record.reset(rec);
    } catch (...) {
      return nullptr;  // reset deleted it
    }
  }
  return g_record;
}

std::shared_ptr<UsbIrChannel> UsbIrChannel::Current() {
  std::lock_guard<std::mutex> g(g_recordLock);
  return g_record;
}

void UsbIrChannel::FreeInstance() {
  std::shared_ptr<UsbIrChannel> rec;
  {
    // Only the swap is locked. The library call below runs without g_recordLock, which
    // OnRecvAdData needs in Current.
    std::lock_guard<std::mutex> g(g_recordLock);
    rec.swap(g_record);
  }
  if (!rec) return;
  int channel = rec->Channel();
  if (channel > 0) MediaSetFnRecvAdCallBack(channel, nullptr);
}

void UsbIrChannel::SetSize(int width, int height) {
  m_nWidth.store(width);
  m_nHeight.store(height);
  // Two bytes a pixel, computed in 64 bits: 640 x 480 gives 614400, while 40000 x 40000 would
  // overflow an int and is capped at INT_MAX. A negative product becomes 0, and OnRecvAdData then
  // pushes nothing.
  int64_t bytes = static_cast<int64_t>(width) * height * 2;
  m_nFrameBytes.store(bytes < 0 ? 0 : bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

void UsbIrChannel::StampDataTick() { m_dwLastDataTick.store(plat::GetTickCount()); }

int CreateUsbIrChannel(UsbIrChannel& rec, HWND msgWnd, HWND showWnd) {
  rec.StampDataTick();
  int channel = CreateChannel(kPelidorKindRawIr, 15, 0);
  // A failure code goes back to the caller as it is, and the record keeps its former channel.
  if (channel <= 0) return channel;
  rec.SetChannel(channel);
  AddChannelMsgHandler(channel, msgWnd);
  InitChannel(channel, kAddress);
  wchar_t dataBin[260];
  if (USBGetDataBinFile(channel, dataBin, 260) == -1) {
    // Used when the library reports no data file. No separator is added, so GetAppPath has to end
    // with one.
    std::wstring path = SysUtil::GetAppPath() + kDefaultDataBin;
    SetChannelDataBin(channel, path.c_str());
  }
  int width = rec.Width(), height = rec.Height();
  GetChannelOriginalSize(channel, &width, &height);
  // Must precede the callback's registration, because OnRecvAdData limits each frame by the size
  // stored here.
  rec.SetSize(width, height);
  SetChannelLenAndAperture(channel, 0, 0);
  MediaChannelSetFPS(channel, 20.0);
  SetChannelShowWnd(channel, showWnd);
  MediaExecAction(channel, 4);
  MediaSetFnRecvAdCallBack(channel, &OnRecvAdData);
  SetUsbIrSourceRunning(true);
  return channel;
}

// Exports ----------------------------------------------------------------------

KV_API int USBCreateChannel(HWND showWnd, HWND msgWnd) {
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
  if (!rec) return -1;
  // Attached before the channel exists, so the very first frame already has a target.
  rec->Dispatcher().Attach(FrameDispatcher::GetInstance());
  int channel = CreateUsbIrChannel(*rec, msgWnd, showWnd);
  if (channel > 0) {
    int width = 0, height = 0;
    plat::GetClientSize(showWnd, &width, &height);
    ResizeChannel(channel, width, height);
  }
  return channel;
}

KV_API void USBCloseChannel() {
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
  if (!rec) return;
  int channel = rec->TakeChannel();
  if (channel <= 0) return;
  SetUsbIrSourceRunning(false);
  CloseChannel(channel);
}

KV_API int USBGetChannelInfo(void* info) {
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
  int channel = rec ? rec->Channel() : 0;
  if (channel <= 0) return -1;
  return GetChannelInfo(channel, static_cast<PelidorChannelInfo*>(info));
}

KV_API int USBGetDataBinPath(wchar_t* dst, int dstChars) {
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
  int channel = rec ? rec->Channel() : 0;
  if (channel <= 0) return -1;
  return USBGetDataBinFile(channel, dst, dstChars);
}

// Type 1 passes actions 1 to 4 to the infrared channel. Type 2 runs lens actions 5 to 9, which
// need a CCD monitor with an id above 0 and block while the lens moves. Type 2 gives -1 even after
// its frames were sent, so its result can't show success.
KV_API int USBExecAction(int type, int action) {
  if (type == 1) {
    if (action < 1 || action > 4) return -1;
    std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
    int channel = rec ? rec->Channel() : 0;
    return channel > 0 ? MediaExecAction(channel, action) : -1;
  }
  if (type == 2) {
    if (action < 5 || action > 9) return -1;
    CCDMonitor* m = CCDMonitor::GetInstance();
    if (m == nullptr || m->Id() <= 0) return -1;
    switch (action) {
      case 5:
        return CCDLensZoomTele();
      case 6:
        return CCDLensZoomWide();
      case 8:
        return CCDLensPresetSave();
      default:  // 7 and 9
        return CCDLensPresetExec();
    }
  }
  return -1;
}

KV_API void USBSetFnRecvCCDYUV(CCDFrameFn fn) {
  if (CCDMonitor* m = CCDMonitor::GetInstance()) m->SetFrameFn(fn);
}

KV_API void USBShowIR(int show) {
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::GetInstance();
  int channel = rec ? rec->Channel() : 0;
  if (channel <= 0) return;
  rec->SetShowFlag(show);
  int option = 0;
  MediaGetProfilerOption(channel, &option);
  // Changes bit 0 and keeps the others: option 6 becomes 7 when shown and 6 again when hidden.
  MediaSetProfilerOption(channel, show != 0 ? (option | 1) : (option & ~1));
}

KV_API double USBGetIRFPS() { return 18.0; }

KV_API double USBGetCCDFPS() {
  CCDMonitor* m = CCDMonitor::GetInstance();
  // Without a monitor, 50 ms a frame is assumed, which gives 20.0.
  return 1000.0 / (m != nullptr ? m->MsPerFrame() : 50);
}

KV_API int OnRecvAdData(int, const unsigned char* frame, float value, int frameBytes) {
  // Never makes the record: a frame after it was freed reaches nothing.
  std::shared_ptr<UsbIrChannel> rec = UsbIrChannel::Current();
  if (!rec) return 0;
  // Stamped before the frame is examined, so a null or empty frame also counts as a sign of life.
  rec->StampDataTick();
  // Never more than the library delivered.
  int length = frameBytes < rec->FrameBytes() ? frameBytes : rec->FrameBytes();
  // A delivery of 700000 bytes against a stored size of 614400 pushes 614400. The pointer from Get
  // keeps the dispatcher alive until PushAdFrame returns.
  if (frame != nullptr && length > 0) {
    if (std::shared_ptr<FrameDispatcher> d = rec->Dispatcher().Get()) d->PushAdFrame(frame, length, value);
  }
  return rec->ShowFlag();
}
