/*
 * Runs the process's one CCD monitor and carries each captured frame from the camera to its two
 * consumers. StartCCD attaches the dispatcher and starts the capture; from then on the capture
 * thread enters at RawFrame, and OnVideoFrame cuts the view window, hands the whole frame to the
 * host's callback and then pushes the crop. m_StateLock with m_nBusy puts starts and stops in
 * order, while m_FnLock guards the callback pointer and the record of the call in progress.
 * Neither is held during the host's callback or a join of the capture thread.
 */
#include "devices/CCDMonitor.h"

#include <boost/regex.hpp>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "kvtool/CLogger.h"
#include "kvtool/ConfigUtil.h"
#include "messages/CaptureSources.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

namespace {

std::mutex g_monitorLock;
CCDMonitor* g_pMonitor = nullptr;
std::atomic<int> g_nextMonitorId{9010000};

const char kViewRectKey[] = "CCDViewRect";

// Returns as soon as the value passes INT32_MAX, so v cannot overflow however many digits the
// setting holds. Expects digits only, which the pattern in ReadViewSetting ensures.
int64_t Saturated(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return v;
}

int32_t ToInt32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

int64_t Between(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Keeps [lo, hi) of length `size` inside [0, limit) without changing its size.
void ClampAxis(int64_t& lo, int64_t& hi, int64_t size, int64_t limit) {
  // With size 384 and limit 640, 328..712 becomes 256..640. Relies on size not exceeding limit, or
  // lo would go negative.
  if (hi > limit) {
    hi = limit;
    lo = limit - size;
  } else if (lo < 0) {
    lo = 0;
    hi = size;
  }
}

// Keeps the window inside the frame without changing its size.
void ClampView(int64_t& left, int64_t& top, int64_t& right, int64_t& bottom) {
  ClampAxis(left, right, CCDMonitor::kViewWidth, CCDMonitor::kFrameWidth);
  ClampAxis(top, bottom, CCDMonitor::kViewHeight, CCDMonitor::kFrameHeight);
}

}  // namespace

// Instance ---------------------------------------------------------------------

CCDMonitor* CCDMonitor::GetInstance() {
  std::lock_guard<std::mutex> g(g_monitorLock);
  if (g_pMonitor == nullptr) {
    CCDMonitor* m = new (std::nothrow) CCDMonitor();
    if (m == nullptr) return nullptr;
    // The constructor cannot report a failed allocation, so it is checked here. Such a monitor is
    // never published, and the next call tries again.
    if (!m->m_pCrop) {
      delete m;
      return nullptr;
    }
    g_pMonitor = m;
  }
  return g_pMonitor;
}

void CCDMonitor::FreeInstance() {
  CCDMonitor* m;
  {
    // Only the pointer is taken under the lock. The destructor joins the capture thread, whose
    // callback may be waiting for this same lock in CCDViewCorrect, so deleting inside the block
    // could deadlock.
    std::lock_guard<std::mutex> g(g_monitorLock);
    m = g_pMonitor;
    g_pMonitor = nullptr;
  }
  delete m;
}

// Ids count down: 9010000 for the first monitor, 9009999 for the next. The tick starts at the
// present time, not 0, so the age of the last frame is sensible before one arrives.
CCDMonitor::CCDMonitor()
    : m_pCrop(new (std::nothrow) uint8_t[kCropBytes]), m_nId(g_nextMonitorId.fetch_sub(1)) {
  m_dwLastFrameTick.store(plat::GetTickCount());
  m_Video.SetRawFrameCallback(&CCDMonitor::RawFrame, this);
}

CCDMonitor::~CCDMonitor() { StopMonitor(); }

// Start and stop ---------------------------------------------------------------

void CCDMonitor::StartMonitor() {
  std::unique_lock<std::mutex> l(m_StateLock);
  // From inside a frame the capture runs or is ending: nothing to start.
  if (m_Video.OnAnyCaptureThread()) return;
  m_StateCv.wait(l, [this] { return m_nBusy == kIdle; });
  if (m_Video.IsRunning()) return;
  m_nBusy = kStarting;
  l.unlock();

  // Joins a thread that was stopped from its own callback, so that it has released the device
  // before Connect opens it again.
  m_Video.Reap();
  ReadViewSetting();
  m_dwLastFrameTick.store(plat::GetTickCount());
  bool ok = m_Video.Connect() == 1 && m_Video.StartStreaming() == 1;

  l.lock();
  // Set under the lock and before kIdle: a StopCCD from the first frame waits for the start to end
  // and must then find the running flag up to date.
  m_Video.SetRunning(ok);
  if (ok)
    CLogger::Info(L"%s() line %d:CCD视频启动成功.", L"CCDMonitor::StartMonitor", __LINE__);
  else
    CLogger::Info(L"%s() line %d:CCD视频启动失败.", L"CCDMonitor::StartMonitor", __LINE__);
  SetCcdSourceRunning(ok);
  m_nBusy = kIdle;
  m_StateCv.notify_all();
}

void CCDMonitor::StopMonitor() {
  std::unique_lock<std::mutex> l(m_StateLock);
  if (m_Video.OnAnyCaptureThread()) {
    // From inside a frame. A start under way never waits for this thread, a
    // stop under way is waiting for it: wait only for the former.
    if (m_Video.OnCaptureThread()) {
      m_StateCv.wait(l, [this] { return m_nBusy != kStarting; });
      // Tested again because the wait gave up the lock. If a host thread's stop got in first,
      // m_nBusy is kStopping and that stop does the work.
      if (m_nBusy == kIdle && m_Video.OnCaptureThread() && m_Video.IsRunning()) {
        m_Video.Stop();  // the thread ends after this frame
        m_Video.Close();
        m_Video.SetRunning(false);
      }
    }
    SetCcdSourceRunning(false);
    return;
  }
  m_StateCv.wait(l, [this] { return m_nBusy == kIdle; });
  m_nBusy = kStopping;
  bool running = m_Video.IsRunning();
  l.unlock();

  if (running) {
    m_Video.Stop();
    m_Video.Close();
  }
  // Needed even when nothing was running: a capture stopped from inside a frame has cleared the
  // flag, but its thread is still to be joined.
  m_Video.Reap();

  l.lock();
  m_Video.SetRunning(false);
  SetCcdSourceRunning(false);
  m_nBusy = kIdle;
  m_StateCv.notify_all();
}

// Window -----------------------------------------------------------------------

CCDMonitor::ViewRect CCDMonitor::GetView() const {
  return ViewRect{m_Left.load(), m_Top.load(), m_Right.load(), m_Bottom.load()};
}

void CCDMonitor::StoreView(int64_t left, int64_t top, int64_t right, int64_t bottom) {
  m_Left.store(ToInt32(left));
  m_Top.store(ToInt32(top));
  m_Right.store(ToInt32(right));
  m_Bottom.store(ToInt32(bottom));
}

void CCDMonitor::ReadViewSetting() {
  static const boost::regex pattern("\\s*\\[(\\d+),(\\d+),(\\d+),(\\d+)\\]\\s*", boost::regex::icase);
  const std::string text = CDynamicConfigUtil::GetInstance()->GetValue(kViewRectKey);
  // No setting leaves the window as it is; text that doesn't match also keeps the current numbers,
  // which then pass through the checks below.
  if (text.empty()) return;
  int64_t left = m_Left.load(), top = m_Top.load(), right = m_Right.load(), bottom = m_Bottom.load();
  boost::smatch m;
  if (boost::regex_search(text, m, pattern)) {
    left = Saturated(m[1].str());
    top = Saturated(m[2].str());
    right = Saturated(m[3].str());
    bottom = Saturated(m[4].str());
  }
  // Left and top win over a wrong size. "[300,200,600,400]" first becomes 300..684 by 200..488,
  // and ClampView then moves it to 256..640 by 192..480.
  if (bottom - top != kViewHeight) bottom = top + kViewHeight;
  if (right - left != kViewWidth) right = left + kViewWidth;
  ClampView(left, top, right, bottom);
  StoreView(left, top, right, bottom);
}

int CCDMonitor::CorrectView(int direction, int step) {
  int64_t left = m_Left.load(), top = m_Top.load(), right = m_Right.load(), bottom = m_Bottom.load();
  // Saved in the form ReadViewSetting parses, so the next start restores this window.
  if (direction == 5) {
    char text[64];
    std::snprintf(text, sizeof text, "[%d,%d,%d,%d]", static_cast<int>(left), static_cast<int>(top),
                  static_cast<int>(right), static_cast<int>(bottom));
    CDynamicConfigUtil* cfg = CDynamicConfigUtil::GetInstance();
    cfg->SetValue(kViewRectKey, text, "#CCD Correct View Rect.");
    cfg->SaveConfig();
    return 0;
  }
  // Widened to 64 bits so that an extreme step, such as INT_MIN subtracted, cannot overflow before
  // ClampView brings the window back.
  const int64_t s = step;
  switch (direction) {
    case 1:
      top -= s;
      bottom -= s;
      break;
    case 2:
      top += s;
      bottom += s;
      break;
    case 3:
      left -= s;
      right -= s;
      break;
    case 4:
      left += s;
      right += s;
      break;
    default:
      break;
  }
  ClampView(left, top, right, bottom);
  StoreView(left, top, right, bottom);
  return 0;
}

// Frames -----------------------------------------------------------------------

int CCDMonitor::CropFrame(const unsigned char* frame, const uint8_t** crop) {
  // Each word may come from a different CorrectView: clamp what was read.
  const int64_t left = Between(m_Left.load(), 0, kFrameWidth - kViewWidth);
  const int64_t top = Between(m_Top.load(), 0, kFrameHeight - kViewHeight);
  // On a pixel pair: a YUYV group starts at a multiple of 4 bytes.
  const size_t offset = static_cast<size_t>(top * kFrameStride + left * 2) & ~static_cast<size_t>(3);
  // At the furthest window, left 256 and top 192, the offset is 246272; the last row starts 287 *
  // 1280 bytes later and ends at 614400, exactly kFrameBytes. OnVideoFrame therefore checks the
  // length before calling this.
  uint8_t* out = m_pCrop.get();
  for (int r = 0; r < kViewHeight; ++r)
    std::memcpy(out + static_cast<size_t>(r) * kCropStride, frame + offset + static_cast<size_t>(r) * kFrameStride,
                kCropStride);
  *crop = out;
  return m_nCropSize;
}

void CCDMonitor::RawFrame(void* self, const unsigned char* data, int length) {
  static_cast<CCDMonitor*>(self)->OnVideoFrame(data, length);
}

void CCDMonitor::OnVideoFrame(const unsigned char* frame, int length) {
  m_dwLastFrameTick.store(plat::GetTickCount());
  // A short frame goes to the host as it came, but is not cut.
  const uint8_t* crop = nullptr;
  int cropLength = 0;
  if (frame != nullptr && length >= kFrameBytes) cropLength = CropFrame(frame, &crop);

  // The callback is copied and marked as in progress under the lock, then called without it, so it
  // may itself call SetFrameFn.
  CCDFrameFn fn;
  {
    std::lock_guard<std::mutex> g(m_FnLock);
    fn = m_pFrameFn;
    if (fn != nullptr) {
      m_bInCall = true;
      m_dwCallTid = plat::CurrentThreadId();
      ++m_nCallSeq;
    }
  }
  if (fn != nullptr) {
    fn(frame, length);
    {
      std::lock_guard<std::mutex> g(m_FnLock);
      m_bInCall = false;
      m_dwCallTid = 0;
    }
    m_FnIdle.notify_all();
  }

  // The crop was cut before the host's call, so a window moved from that callback shows from the
  // next frame on. The shared_ptr keeps the dispatcher alive during the push.
  if (crop != nullptr) {
    if (std::shared_ptr<FrameDispatcher> d = m_Dispatcher.Get()) d->PushCcdFrame(crop, cropLength);
  }
}

void CCDMonitor::SetFrameFn(CCDFrameFn fn) {
  std::unique_lock<std::mutex> l(m_FnLock);
  m_pFrameFn = fn;
  // The call in progress used the old callback: let it end, unless this is
  // that call.
  if (!m_bInCall || m_dwCallTid == plat::CurrentThreadId()) return;
  // The sequence number ends the wait even if the next frame's call begins before this thread
  // wakes; on m_bInCall alone, it could miss the gap between two calls.
  const uint64_t seq = m_nCallSeq;
  m_FnIdle.wait(l, [this, seq] { return !m_bInCall || m_nCallSeq != seq; });
}

// Exports ----------------------------------------------------------------------

KV_API void StartCCD() {
  CCDMonitor* m = CCDMonitor::GetInstance();
  if (m == nullptr) return;
  // Attached before the start, so that the first frame already finds its dispatcher.
  m->AttachDispatcher(FrameDispatcher::GetInstance());
  m->StartMonitor();
}

KV_API void StopCCD() {
  CCDMonitor* m = CCDMonitor::GetInstance();
  if (m == nullptr) {
    SetCcdSourceRunning(false);
    return;
  }
  m->StopMonitor();
}

KV_API int CCDViewCorrect(int direction, int step) {
  CCDMonitor* m = CCDMonitor::GetInstance();
  return m != nullptr ? m->CorrectView(direction, step) : 0;
}
