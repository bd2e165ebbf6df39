#include "pelidor/Pelidor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "pelidor/OverlayText.h"
#include "pelidor/PelidorSim.h"
#include "pelidor/PelidorTest.h"
#include "pelidor/Picture.h"
#include "pelidor/Snapshot.h"
#include "platform/Path.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "platform/Window.h"
#include "site/SiteScene.h"

namespace pelidor {

namespace {

constexpr int kCameraWidth = 384;
constexpr int kCameraHeight = 288;
constexpr uint32_t kCameraPeriodMs = 40;  // about 25 frames a second

struct Overlay {
  std::wstring text;
  int fontHeight = 0;
  int fontWeight = 0;
  DWORD colour = 0;
  int position = 0;
};

struct Channel {
  explicit Channel(int h) : handle(h) {}
  const int handle;

  // Guards every field up to the camera part.
  std::mutex mu;
  int frameKind = 0;
  int machineType = 0;
  double fps = 25.0;
  int index = 0, count = 0, flags = 0;
  std::wstring address;
  bool isCamera = false;
  HWND showWnd = 0, msgWnd = 0;
  int displayW = 0, displayH = 0;
  std::vector<uint8_t> picture;  // current picture, 4 bytes a pixel
  int picW = 0, picH = 0;
  // The memory belongs to the caller and must stay valid until it is replaced, cleared or the
  // channel is closed.
  uint8_t* userBuf = nullptr;  // caller's copy of every picture
  size_t userSize = 0;
  bool readyArmed = true;  // next picture posts kPelidorChannelReadyMsg
  bool hasOverlay = false;
  Overlay overlay;
  // Bit 0 lets camera frames become pictures; without it they are only counted and handed to the
  // callback.
  int profiler = 1;
  int lens = 0, aperture = 0;
  int lastAction = 0;
  uint32_t actionCount = 0;
  std::wstring dataBin;
  uint32_t framesPushed = 0, pictures = 0, cameraFrames = 0, draws = 0, readyPosts = 0;
  // The bytes as pushed, kept even when no picture could be made from them.
  std::vector<uint8_t> lastFrame;
  bool hasLastFrame = false;
  DWORD lastStamp = 0;
  bool cameraRunning = false;

  // Camera frames: callback, noise and raw buffer belong to the holder of
  // cbMu (recursive, so a callback may change the callback).
  std::recursive_mutex cbMu;
  PelidorAdDataFn callback = nullptr;
  bool hasCamera = false;
  std::vector<uint16_t> raw;
  uint32_t frameNo = 0;
  uint32_t noise = 0;

  // The camera's thread, started and taken under threadMu.
  std::mutex threadMu;
  // Set by CloseCamera and never cleared, so an OpenCamera that still holds the channel cannot
  // start a thread after the close.
  bool closed = false;
  std::thread thread;
  plat::Event stop{true, false};
};

struct Registry {
  std::mutex mu;
  std::map<int, std::shared_ptr<Channel>> channels;
  // Counts up only, so the handle of a closed channel is not given out again.
  int next = 1;
  bool cameraAutoRun = true;
  std::wstring cameraDataBin;
  int failCreates = 0;  // CreateChannel calls still to refuse
};

// Never destroyed: camera threads may outlive static destruction.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// A caller's pixel surface registered by PelidorTestAttachDC; the memory is not owned here.
struct DcTarget {
  uint8_t* bgrx;
  int width, height;
};

struct DcRegistry {
  std::mutex mu;
  std::map<uintptr_t, DcTarget> targets;
};

DcRegistry& Dcs() {
  static DcRegistry* r = new DcRegistry;
  return *r;
}

// The registry lock is dropped before the caller locks the channel. The returned pointer keeps the
// channel alive even if CloseChannel removes it in the meantime.
std::shared_ptr<Channel> Find(int handle) {
  if (handle <= 0) return nullptr;
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.channels.find(handle);
  return it == r.channels.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> NewChannel() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Stops before the counter could overflow, so the last handle given out is INT_MAX - 1.
  if (r.next == INT_MAX) return nullptr;
  auto ch = std::make_shared<Channel>(r.next++);
  r.channels[ch->handle] = ch;
  return ch;
}

bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix) {
  size_t n = std::wcslen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towupper(s[i]) != std::towupper(prefix[i])) return false;
  return true;
}

// The size the channel's next frame is measured against. REQUIRES ch.mu.
void CurrentSizeLocked(const Channel& ch, int* w, int* h) {
  *w = ch.picW;
  *h = ch.picH;
  // Once a picture exists its size wins; the defaults below only serve a channel that has none
  // yet.
  if (*w > 0 && *h > 0) return;
  if (ch.isCamera) {
    *w = kCameraWidth;
    *h = kCameraHeight;
  } else if (!DefaultKindSize(ch.frameKind, w, h)) {
    *w = *h = 0;
  }
}

// The current picture scaled to width x height (nearest neighbour), black
// before the first one, and the overlay over it. REQUIRES ch.mu.
void RenderLocked(const Channel& ch, uint8_t* dst, int width, int height) {
  if (width <= 0 || height <= 0) return;
  if (ch.picW > 0 && ch.picH > 0) {
    for (int y = 0; y < height; ++y) {
      // The 64-bit product avoids overflow, and the result stays below picH: with 288 rows scaled
      // to 576, row 575 reads source row 287.
      int sy = static_cast<int>(static_cast<int64_t>(y) * ch.picH / height);
      const uint8_t* src = ch.picture.data() + static_cast<size_t>(sy) * ch.picW * 4;
      uint8_t* row = dst + static_cast<size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x) {
        int sx = static_cast<int>(static_cast<int64_t>(x) * ch.picW / width);
        std::memcpy(row + static_cast<size_t>(x) * 4, src + static_cast<size_t>(sx) * 4, 4);
      }
    }
  } else {
    std::memset(dst, 0, static_cast<size_t>(width) * height * 4);
  }
  // The overlay goes into the destination only, so the stored picture stays free of text. Its font
  // height counts destination pixels and does not scale with the picture.
  if (ch.hasOverlay)
    DrawOverlayText(dst, width, height, ch.overlay.text, ch.overlay.fontHeight, ch.overlay.fontWeight,
                    ch.overlay.colour, ch.overlay.position);
}

// Paints the channel into its show window's surface. REQUIRES ch.mu.
void PaintShowWndLocked(const Channel& ch) {
  if (!ch.showWnd) return;
  HDC dc = plat::GetWindowDC(ch.showWnd);
  if (dc) plat::PaintSurface(dc, [&ch](uint8_t* p, int w, int h) { RenderLocked(ch, p, w, h); });
}

// A new picture lies in ch.picture: copy it out, paint it and tell whether
// the ready message is due (its window, else 0). REQUIRES ch.mu.
HWND PictureDoneLocked(Channel& ch) {
  PaintShowWndLocked(ch);
  // A buffer smaller than the picture gets only its first bytes.
  if (ch.userBuf) std::memcpy(ch.userBuf, ch.picture.data(), std::min(ch.userSize, ch.picture.size()));
  ++ch.pictures;
  // One message is posted per arming, and MediaSetFrameType and MediaSetMachineType arm again.
  // While no window is set the channel stays armed, so a window added later still hears of the
  // next picture.
  if (ch.readyArmed && ch.msgWnd) {
    ch.readyArmed = false;
    ++ch.readyPosts;
    return ch.msgWnd;
  }
  return 0;
}

// Call it without the channel's mu; the window comes from PictureDoneLocked, and 0 means no
// message is due.
void PostReady(HWND wnd, int handle) {
  if (wnd) plat::PostMessage(wnd, kPelidorChannelReadyMsg, static_cast<WPARAM>(handle), 0);
}

// The simulated head's aim, for every camera of the process.
struct AimSource {
  std::mutex mu;  // held during a call of the source
  PelidorAimFn fn = nullptr;
  void* context = nullptr;
};

AimSource& Aim() {
  static AimSource* a = new AimSource;
  return *a;
}

void CurrentAim(double* pan, double* tilt) {
  AimSource& a = Aim();
  std::lock_guard<std::mutex> g(a.mu);
  *pan = *tilt = 0;
  if (a.fn) a.fn(a.context, pan, tilt);
}

// Housing temperature the camera reports with frame `frameNo`, in degrees.
float HousingValue(uint32_t frameNo) { return 28.5f + 0.4f * std::sin(static_cast<float>(frameNo) * 0.004f); }

// The site as the camera sees it from the head's aim, with a little noise.
// REQUIRES ch.cbMu.
void RenderCameraFrame(Channel& ch) {
  double pan, tilt;
  CurrentAim(&pan, &tilt);
  site::CSiteScene::Get().ViewThermal(pan, tilt, kCameraWidth, kCameraHeight, ch.raw.data());
  for (uint16_t& v : ch.raw) {
    ch.noise ^= ch.noise << 13;
    ch.noise ^= ch.noise >> 17;
    ch.noise ^= ch.noise << 5;
    v = static_cast<uint16_t>(v + static_cast<int>(ch.noise % 33) - 16);
  }
}

// One camera frame: raw data to the callback, then the picture.
int CameraStep(Channel& ch) {
  std::lock_guard<std::recursive_mutex> cb(ch.cbMu);
  if (!ch.hasCamera) return -1;
  const int w = kCameraWidth, h = kCameraHeight;
  uint32_t no = ch.frameNo++;
  RenderCameraFrame(ch);
  if (ch.callback)
    ch.callback(ch.handle, reinterpret_cast<const unsigned char*>(ch.raw.data()), HousingValue(no), w * h * 2);
  HWND post = 0;
  {
    std::lock_guard<std::mutex> g(ch.mu);
    ++ch.cameraFrames;
    if (ch.profiler & 1) {
      ch.picture.resize(static_cast<size_t>(w) * h * 4);
      RenderRawSamples(ch.raw.data(), w, h, ch.picture.data());
      ch.picW = w;
      ch.picH = h;
      post = PictureDoneLocked(ch);
    }
  }
  PostReady(post, ch.handle);
  return 0;
}

void CameraLoop(std::shared_ptr<Channel> ch) {
  plat::SetCurrentThreadName("PelidorUsbCam");
  while (ch->stop.Wait(kCameraPeriodMs) == plat::kWaitTimeout) {
    try {
      CameraStep(*ch);
    } catch (...) {
      // Out of memory for one frame: try again with the next.
    }
  }
}

void OpenCamera(const std::shared_ptr<Channel>& ch) {
  site::CSiteScene::Get();  // drawn before the first frame is due
  bool autoRun;
  std::wstring ownDataBin;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    autoRun = r.cameraAutoRun;
    ownDataBin = r.cameraDataBin;
  }
  {
    std::lock_guard<std::recursive_mutex> cb(ch->cbMu);
    if (!ch->hasCamera) {
      ch->hasCamera = true;
      ch->noise = static_cast<uint32_t>(ch->handle) * 2654435761u | 1u;
      ch->raw.assign(static_cast<size_t>(kCameraWidth) * kCameraHeight, 0);
    }
  }
  {
    std::lock_guard<std::mutex> g(ch->mu);
    if (!ch->isCamera && ch->dataBin.empty()) ch->dataBin = ownDataBin;
    ch->isCamera = true;
    ch->frameKind = kPelidorKindRawIr;
  }
  if (!autoRun) return;
  std::lock_guard<std::mutex> t(ch->threadMu);
  if (ch->closed || ch->thread.joinable()) return;
  ch->stop.Reset();
  ch->thread = std::thread(CameraLoop, ch);
  std::lock_guard<std::mutex> g(ch->mu);
  ch->cameraRunning = true;
}

// Ends the camera thread; no callback runs once this returns, unless it runs
// on that thread itself.
void CloseCamera(Channel& ch) {
  // The thread object is moved out under threadMu and joined with no lock held here, because the
  // thread needs cbMu and mu to finish its current frame.
  std::thread t;
  {
    std::lock_guard<std::mutex> g(ch.threadMu);
    ch.closed = true;
    t = std::move(ch.thread);
  }
  if (t.joinable()) {
    ch.stop.Set();
    // This happens when a callback closes its own channel. A thread cannot join itself, so it is
    // detached and leaves its loop at the next wait.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  std::lock_guard<std::mutex> g(ch.mu);
  ch.cameraRunning = false;
}

// Stores any address and acts on two prefixes, ignoring case. "ccd-1" sets the CCD picture kind
// only while the kind is still 0, whereas "ZEV:USB:" opens the camera, which always sets the raw
// IR kind.
void ApplyAddress(const std::shared_ptr<Channel>& ch, const wchar_t* address) {
  std::wstring a(address);
  {
    std::lock_guard<std::mutex> g(ch->mu);
    ch->address = a;
    if (StartsWithNoCase(a, L"CCD-") && ch->frameKind == 0) ch->frameKind = kPelidorKindCcdPicture;
  }
  // mu is released by now because OpenCamera locks it again and it is not recursive.
  if (StartsWithNoCase(a, L"ZEV:USB:")) OpenCamera(ch);
}

// Call log (test hooks): one line per call while on.
struct CallLog {
  // Atomic so that calls made while the log is off return without taking the mutex.
  std::atomic<bool> on{false};
  std::mutex mu;
  std::wstring text;
  size_t lines = 0;
};

CallLog& Log() {
  static CallLog* l = new CallLog;
  return *l;
}

constexpr size_t kCallLogMaxLines = 100000;

// Wraps a pointer so that the log shows only whether it was null, not its address. The integral
// overload would reject a bare data pointer.
struct PtrArg {
  const void* p;
};
inline PtrArg Ptr(const void* p) { return PtrArg{p}; }

void AppendArg(std::wstring& out, PtrArg a) { out += a.p ? L"ptr" : L"null"; }
// Null is logged without quotes, which keeps it apart from the text "null".
void AppendArg(std::wstring& out, const wchar_t* t) {
  if (!t) {
    out += L"null";
    return;
  }
  out += L'"';
  out += t;
  out += L'"';
}
void AppendArg(std::wstring& out, double v) {
  wchar_t b[64];
  std::swprintf(b, 64, L"%g", v);
  out += b;
}
template <typename T>
void AppendArg(std::wstring& out, T v) {
  static_assert(std::is_integral<T>::value, "numbers only");
  out += std::to_wstring(v);
}

// Builds a line such as CreateChannel(1,0,0) before taking the lock, so formatting does not hold
// up other callers.
template <typename... A>
void LogCall(const wchar_t* name, A... args) {
  CallLog& l = Log();
  if (!l.on.load(std::memory_order_relaxed)) return;
  try {
    std::wstring line = name;
    line += L'(';
    bool first = true;
    // Writes the comma in front of every argument but the first; the fold below runs it from left
    // to right.
    auto one = [&](auto v) {
      if (!first) line += L',';
      first = false;
      AppendArg(line, v);
    };
    (one(args), ...);
    line += L")\n";
    std::lock_guard<std::mutex> g(l.mu);
    // Checked again under the lock because logging may have been switched off since the first
    // test. Lines past the limit are dropped.
    if (!l.on.load() || l.lines >= kCallLogMaxLines) return;
    l.text += line;
    ++l.lines;
  } catch (...) {
    // Out of memory: the line is lost.
  }
}

// Logs the export's call, finds the channel and runs `fn` on it under its
// lock: -1 when there is no such channel, else what `fn` returns.
template <class Fn, class... A>
int WithChannel(Fn&& fn, const wchar_t* name, int channel, A... args) {
  LogCall(name, channel, args...);
  std::shared_ptr<Channel> ch = Find(channel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->mu);
  return fn(*ch);
}

}  // namespace

}  // namespace pelidor

using pelidor::Channel;
using pelidor::Find;
using pelidor::WithChannel;

// ---- Channels ----

KV_API int CreateChannel(int kind, int count, int flags) try {
  pelidor::LogCall(L"CreateChannel", kind, count, flags);
  if (kind <= 0 || count < 0) return -1;
  {
    pelidor::Registry& r = pelidor::Reg();
    std::lock_guard<std::mutex> g(r.mu);
    // Each refused call uses up one planned failure; calls with bad arguments return earlier and
    // use none.
    if (r.failCreates > 0) {
      --r.failCreates;
      return -1;
    }
  }
  auto ch = pelidor::NewChannel();
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->mu);
  ch->frameKind = kind;
  ch->count = count;
  ch->flags = flags;
  return ch->handle;
} catch (...) {
  // The catch around the whole body turns exceptions, such as running out of memory, into the
  // error code instead of letting them leave the exported function.
  return -1;
}

// The kind stays 0 unless the address prefix chooses one. Failures planned with
// PelidorTestFailCreateChannel do not apply here.
KV_API int CreateChannelByFile(int index, const wchar_t* address, int flags) try {
  pelidor::LogCall(L"CreateChannelByFile", index, address, flags);
  if (!address) return -1;
  auto ch = pelidor::NewChannel();
  if (!ch) return -1;
  {
    std::lock_guard<std::mutex> g(ch->mu);
    ch->index = index;
    ch->flags = flags;
  }
  pelidor::ApplyAddress(ch, address);
  return ch->handle;
} catch (...) {
  return -1;
}

KV_API int InitChannel(int channel, const wchar_t* address) try {
  pelidor::LogCall(L"InitChannel", channel, address);
  auto ch = Find(channel);
  if (!ch || !address) return -1;
  pelidor::ApplyAddress(ch, address);
  return 0;
} catch (...) {
  return -1;
}

KV_API int CloseChannel(int channel) {
  pelidor::LogCall(L"CloseChannel", channel);
  std::shared_ptr<Channel> ch;
  {
    pelidor::Registry& r = pelidor::Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.channels.find(channel);
    if (it == r.channels.end()) return -1;
    ch = it->second;
    // Removed first, so new lookups fail while the camera is being shut down.
    r.channels.erase(it);
  }
  // Runs without the registry lock: a callback that is still running may look up a channel, and
  // waiting for it with the lock held would deadlock.
  pelidor::CloseCamera(*ch);
  std::lock_guard<std::mutex> g(ch->mu);
  // A call that found the channel earlier may still push a frame; with these cleared it no longer
  // writes to the caller's buffer or posts to the window.
  ch->userBuf = nullptr;
  ch->userSize = 0;
  ch->msgWnd = 0;
  return 0;
}

KV_API int SetChannelShowWnd(int channel, HWND wnd) {
  return WithChannel([&](Channel& ch) {
    ch.showWnd = wnd;
    pelidor::PaintShowWndLocked(ch);
    return 0;
  }, L"SetChannelShowWnd", channel, wnd);
}

KV_API int AddChannelMsgHandler(int channel, HWND wnd) {
  return WithChannel([&](Channel& ch) {
    ch.msgWnd = wnd;
    return 0;
  }, L"AddChannelMsgHandler", channel, wnd);
}

KV_API int ResizeChannel(int channel, int width, int height) {
  return WithChannel([&](Channel& ch) {
    if (width < 0 || height < 0) return -1;
    ch.displayW = width;
    ch.displayH = height;
    return 0;
  }, L"ResizeChannel", channel, width, height);
}

KV_API int DrawChannel(int channel) {
  return WithChannel([&](Channel& ch) {
    ++ch.draws;
    pelidor::PaintShowWndLocked(ch);
    return 0;
  }, L"DrawChannel", channel);
}

KV_API int DrawChannelToDC(int channel, uintptr_t dc) {
  pelidor::LogCall(L"DrawChannelToDC", channel, dc);
  auto ch = Find(channel);
  if (!ch || dc == 0) return -1;
  std::lock_guard<std::mutex> g(ch->mu);
  ++ch->draws;
  // A platform surface gets the picture with its overlay. Otherwise the targets registered by the
  // test hook are searched, and a dc found in neither still returns 0.
  if (plat::PaintSurface(dc, [&ch](uint8_t* p, int w, int h) { pelidor::RenderLocked(*ch, p, w, h); })) return 0;
  if (ch->picW <= 0 || ch->picH <= 0) return 0;
  pelidor::DcRegistry& d = pelidor::Dcs();
  // Held while copying, so detaching a target waits until its memory is no longer being written.
  std::lock_guard<std::mutex> dg(d.mu);
  auto it = d.targets.find(dc);
  if (it == d.targets.end()) return 0;
  const pelidor::DcTarget& t = it->second;
  // Nearest-neighbour scaling into the target.
  for (int y = 0; y < t.height; ++y) {
    int sy = static_cast<int>(static_cast<int64_t>(y) * ch->picH / t.height);
    const uint8_t* src = ch->picture.data() + static_cast<size_t>(sy) * ch->picW * 4;
    uint8_t* dst = t.bgrx + static_cast<size_t>(y) * t.width * 4;
    for (int x = 0; x < t.width; ++x) {
      int sx = static_cast<int>(static_cast<int64_t>(x) * ch->picW / t.width);
      std::memcpy(dst + static_cast<size_t>(x) * 4, src + static_cast<size_t>(sx) * 4, 4);
    }
  }
  return 0;
}

KV_API int GetChannelOriginalSize(int channel, int* width, int* height) {
  pelidor::LogCall(L"GetChannelOriginalSize", channel, pelidor::Ptr(width), pelidor::Ptr(height));
  auto ch = Find(channel);
  if (!ch) return -1;
  int w, h;
  {
    std::lock_guard<std::mutex> g(ch->mu);
    pelidor::CurrentSizeLocked(*ch, &w, &h);
  }
  // Before the first picture this is the camera size or the default of the frame kind; it fails
  // when the kind has no default either.
  if (w <= 0 || h <= 0) return -1;
  if (width) *width = w;
  if (height) *height = h;
  return 0;
}

KV_API int GetChannelInfo(int channel, PelidorChannelInfo* info) {
  return WithChannel([&](Channel& ch) {
    if (!info) return -1;
    std::memset(info, 0, sizeof(*info));
    info->channel = ch.handle;
    info->frameKind = ch.frameKind;
    info->machineType = ch.machineType;
    pelidor::CurrentSizeLocked(ch, &info->width, &info->height);
    info->displayWidth = ch.displayW;
    info->displayHeight = ch.displayH;
    info->isCamera = ch.isCamera ? 1 : 0;
    info->fps = ch.fps;
    info->pictureCount = ch.pictures;
    const size_t cap = sizeof(info->address) / sizeof(info->address[0]);
    size_t n = std::min(ch.address.size(), cap - 1);
    std::wmemcpy(info->address, ch.address.data(), n);
    info->address[n] = L'\0';
    return 0;
  }, L"GetChannelInfo", channel, pelidor::Ptr(info));
}

KV_API int SnapChannel(int channel, const wchar_t* path) try {
  pelidor::LogCall(L"SnapChannel", channel, path);
  auto ch = Find(channel);
  if (!ch || !path || !*path) return -1;
  std::vector<uint8_t> pic;
  int w, h;
  {
    std::lock_guard<std::mutex> g(ch->mu);
    if (ch->picW <= 0 || ch->picH <= 0) return -1;
    // Copied so that writing the file does not hold the channel's lock. The saved picture has no
    // overlay.
    pic = ch->picture;
    w = ch->picW;
    h = ch->picH;
  }
  std::string p = plat::FixSeparators(plat::WideToUtf8(path));
  return pelidor::SavePicture(p, pic.data(), w, h) ? 0 : -1;
} catch (...) {
  return -1;
}

KV_API int SetChannelMsg(int channel, const wchar_t* text, int fontHeight, int fontWeight, DWORD colour,
                         int position) try {
  return WithChannel([&](Channel& ch) {
    ch.hasOverlay = text != nullptr;
    ch.overlay.text = text ? text : L"";
    ch.overlay.fontHeight = fontHeight;
    ch.overlay.fontWeight = fontWeight;
    ch.overlay.colour = colour;
    ch.overlay.position = position;
    pelidor::PaintShowWndLocked(ch);
    return 0;
  }, L"SetChannelMsg", channel, text, fontHeight, fontWeight, colour, position);
} catch (...) {
  return -1;
}

// ---- Frames ----

KV_API int MediaSetFrameData(int channel, const void* data, int length, DWORD timeStamp) try {
  pelidor::LogCall(L"MediaSetFrameData", channel, pelidor::Ptr(data), length, timeStamp);
  auto ch = Find(channel);
  if (!ch || !data || length <= 0) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const size_t len = static_cast<size_t>(length);
  int rc = -1;
  HWND post = 0;
  {
    std::lock_guard<std::mutex> g(ch->mu);
    // Recorded before the size is checked, so the test hooks also see and count frames that are
    // rejected below.
    ch->lastFrame.assign(bytes, bytes + len);
    ch->hasLastFrame = true;
    ch->lastStamp = timeStamp;
    ++ch->framesPushed;
    int curW, curH, w = 0, h = 0;
    pelidor::CurrentSizeLocked(*ch, &curW, &curH);
    if (ch->frameKind == kPelidorKindRawIr) {
      // {u32 tick, u32 value} and the samples.
      if (len > 8 && pelidor::ResolveFrameSize(len - 8, 2, curW, curH, &w, &h)) {
        // The 8 header bytes are not samples: a 384x288 frame is 8 + 110592 * 2 = 221192 bytes
        // long.
        ch->picture.resize(static_cast<size_t>(w) * h * 4);
        pelidor::RenderRawFrame(bytes + 8, w, h, ch->picture.data());
        rc = 0;
      }
    } else if (pelidor::ResolveFrameSize(len, 4, curW, curH, &w, &h)) {
      ch->picture.assign(bytes, bytes + len);
      rc = 0;
    }
    // A frame whose size cannot be resolved leaves the previous picture and its size in place, and
    // the call returns -1.
    if (rc == 0) {
      ch->picW = w;
      ch->picH = h;
      post = pelidor::PictureDoneLocked(*ch);
    }
  }
  // Posted after the lock is released, and only when PictureDoneLocked returned a window.
  pelidor::PostReady(post, channel);
  return rc;
} catch (...) {
  return -1;
}

KV_API int MediaGetFrameType(int channel, int* kind) {
  return WithChannel([&](Channel& ch) {
    if (!kind) return -1;
    *kind = ch.frameKind;
    return 0;
  }, L"MediaGetFrameType", channel, pelidor::Ptr(kind));
}

KV_API int MediaSetFrameType(int channel, int kind) {
  return WithChannel([&](Channel& ch) {
    ch.frameKind = kind;
    ch.readyArmed = true;
    return 0;
  }, L"MediaSetFrameType", channel, kind);
}

KV_API int MediaSetMachineType(int channel, int type) {
  return WithChannel([&](Channel& ch) {
    ch.machineType = type;
    ch.readyArmed = true;
    return 0;
  }, L"MediaSetMachineType", channel, type);
}

KV_API int MediaChannelSetFPS(int channel, double fps) {
  return WithChannel([&](Channel& ch) {
    if (!(fps > 0.0) || !std::isfinite(fps)) return -1;
    ch.fps = fps;
    return 0;
  }, L"MediaChannelSetFPS", channel, fps);
}

KV_API int SetChannelOrgRealRGBBuf(int channel, void* buffer, int size) {
  // The channel lock waits for a copy in progress.
  return WithChannel([&](Channel& ch) {
    if (!buffer || size <= 0) {
      ch.userBuf = nullptr;
      ch.userSize = 0;
    } else {
      ch.userBuf = static_cast<uint8_t*>(buffer);
      ch.userSize = static_cast<size_t>(size);
    }
    return 0;
  }, L"SetChannelOrgRealRGBBuf", channel, pelidor::Ptr(buffer), size);
}

KV_API int GetChannelOrgRGB(int channel, void* buffer, int size) {
  return WithChannel([&](Channel& ch) {
    size_t n = ch.picW > 0 ? ch.picture.size() : 0;
    if (n > static_cast<size_t>(INT_MAX)) return -1;
    if (!buffer || n == 0) return static_cast<int>(n);
    if (size < 0 || static_cast<size_t>(size) < n) return -1;
    std::memcpy(buffer, ch.picture.data(), n);
    return static_cast<int>(n);
  }, L"GetChannelOrgRGB", channel, pelidor::Ptr(buffer), size);
}

// ---- USB IR camera ----

KV_API int MediaExecAction(int channel, int action) {
  return WithChannel([&](Channel& ch) {
    if (!ch.isCamera || action < 1 || action > 4) return -1;
    ch.lastAction = action;
    ++ch.actionCount;
    return 0;
  }, L"MediaExecAction", channel, action);
}

KV_API int MediaSetFnRecvAdCallBack(int channel, PelidorAdDataFn fn) {
  pelidor::LogCall(L"MediaSetFnRecvAdCallBack", channel, pelidor::Ptr(reinterpret_cast<const void*>(fn)));
  auto ch = Find(channel);
  if (!ch) return -1;
  // Waits for a running callback on another thread, so the old function is not called once this
  // returns. The recursive lock lets a callback replace itself.
  std::lock_guard<std::recursive_mutex> cb(ch->cbMu);
  ch->callback = fn;
  return 0;
}

KV_API int MediaGetProfilerOption(int channel, int* option) {
  return WithChannel([&](Channel& ch) {
    if (!option) return -1;
    *option = ch.profiler;
    return 0;
  }, L"MediaGetProfilerOption", channel, pelidor::Ptr(option));
}

KV_API int MediaSetProfilerOption(int channel, int option) {
  return WithChannel([&](Channel& ch) {
    ch.profiler = option;
    return 0;
  }, L"MediaSetProfilerOption", channel, option);
}

KV_API int USBGetDataBinFile(int channel, wchar_t* buffer, int capacity) {
  return WithChannel([&](Channel& ch) {
    if (!ch.isCamera || ch.dataBin.empty()) return -1;
    if (!buffer || capacity <= 0 || static_cast<size_t>(capacity) <= ch.dataBin.size()) return -1;
    std::wmemcpy(buffer, ch.dataBin.c_str(), ch.dataBin.size() + 1);
    return 0;
  }, L"USBGetDataBinFile", channel, pelidor::Ptr(buffer), capacity);
}

KV_API int SetChannelDataBin(int channel, const wchar_t* path) try {
  return WithChannel([&](Channel& ch) {
    if (!path) return -1;
    ch.dataBin = path;
    return 0;
  }, L"SetChannelDataBin", channel, path);
} catch (...) {
  return -1;
}

KV_API int SetChannelLenAndAperture(int channel, int lens, int aperture) {
  return WithChannel([&](Channel& ch) {
    ch.lens = lens;
    ch.aperture = aperture;
    return 0;
  }, L"SetChannelLenAndAperture", channel, lens, aperture);
}

// ---- The simulated station ----

KV_API void PelidorSimSetAimSource(PelidorAimFn fn, void* context) {
  pelidor::AimSource& a = pelidor::Aim();
  std::lock_guard<std::mutex> g(a.mu);
  a.fn = fn;
  a.context = context;
}

KV_API void PelidorSimGetAim(double* pan, double* tilt) {
  double p, t;
  pelidor::CurrentAim(&p, &t);
  if (pan) *pan = p;
  if (tilt) *tilt = t;
}

// ---- Test hooks ----

KV_API int PelidorTestGetState(int channel, PelidorTestChannelState* out) {
  auto ch = Find(channel);
  if (!ch || !out) return -1;
  std::memset(out, 0, sizeof(*out));
  std::lock_guard<std::mutex> g(ch->mu);
  out->frameKind = ch->frameKind;
  out->machineType = ch->machineType;
  out->fps = ch->fps;
  // The size of the actual picture, so 0 before the first one, unlike the defaults GetChannelInfo
  // reports.
  out->width = ch->picW;
  out->height = ch->picH;
  out->displayWidth = ch->displayW;
  out->displayHeight = ch->displayH;
  out->showWnd = ch->showWnd;
  out->msgWnd = ch->msgWnd;
  out->profilerOption = ch->profiler;
  out->lens = ch->lens;
  out->aperture = ch->aperture;
  out->lastAction = ch->lastAction;
  out->actionCount = ch->actionCount;
  out->framesPushed = ch->framesPushed;
  out->picturesDecoded = ch->pictures;
  out->cameraFrames = ch->cameraFrames;
  out->drawCount = ch->draws;
  out->readyPosts = ch->readyPosts;
  // -1 tells that nothing has been pushed yet.
  out->lastFrameLength = ch->hasLastFrame ? static_cast<int>(ch->lastFrame.size()) : -1;
  out->lastFrameStamp = ch->lastStamp;
  out->hasOverlay = ch->hasOverlay ? 1 : 0;
  out->overlayFontHeight = ch->overlay.fontHeight;
  out->overlayFontWeight = ch->overlay.fontWeight;
  out->overlayColour = ch->overlay.colour;
  out->overlayPosition = ch->overlay.position;
  out->cameraRunning = ch->cameraRunning ? 1 : 0;
  return 0;
}

KV_API int PelidorTestGetLastFrame(int channel, void* buffer, int capacity) {
  auto ch = Find(channel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->mu);
  if (!ch->hasLastFrame) return -1;
  if (buffer && capacity > 0)
    std::memcpy(buffer, ch->lastFrame.data(), std::min(ch->lastFrame.size(), static_cast<size_t>(capacity)));
  // Returns the full length even when less was copied, so a caller can ask with a null buffer
  // first.
  return static_cast<int>(ch->lastFrame.size());
}

KV_API int PelidorTestGetOverlayText(int channel, wchar_t* buffer, int capacity) {
  auto ch = Find(channel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->mu);
  if (!ch->hasOverlay) return -1;
  const std::wstring& t = ch->overlay.text;
  if (buffer && capacity > 0) {
    size_t n = std::min(t.size(), static_cast<size_t>(capacity) - 1);
    std::wmemcpy(buffer, t.data(), n);
    buffer[n] = L'\0';
  }
  return static_cast<int>(t.size());
}

KV_API void PelidorTestSetCameraAutoRun(int on) {
  pelidor::Registry& r = pelidor::Reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Read when a camera is opened, so cameras that already run are not affected.
  r.cameraAutoRun = on != 0;
}

KV_API int PelidorTestCameraStep(int channel) try {
  auto ch = Find(channel);
  if (!ch) return -1;
  // Renders one frame on the calling thread, callback included. It fails for a channel whose
  // camera was never opened, since that has no scene.
  return pelidor::CameraStep(*ch);
} catch (...) {
  return -1;
}

KV_API void PelidorTestSetCameraDataBin(const wchar_t* path) try {
  pelidor::Registry& r = pelidor::Reg();
  std::lock_guard<std::mutex> g(r.mu);
  r.cameraDataBin = path ? path : L"";
} catch (...) {
  return;
}

KV_API void PelidorTestAttachDC(uintptr_t dc, void* bgrx, int width, int height) try {
  pelidor::DcRegistry& d = pelidor::Dcs();
  std::lock_guard<std::mutex> g(d.mu);
  // Null memory or an empty size removes the entry for this dc.
  if (!bgrx || width <= 0 || height <= 0)
    d.targets.erase(dc);
  else
    d.targets[dc] = pelidor::DcTarget{static_cast<uint8_t*>(bgrx), width, height};
} catch (...) {
  return;
}

KV_API int PelidorTestOpenChannelCount(void) {
  pelidor::Registry& r = pelidor::Reg();
  std::lock_guard<std::mutex> g(r.mu);
  return static_cast<int>(r.channels.size());
}

KV_API void PelidorTestSetCallLog(int on) {
  pelidor::CallLog& l = pelidor::Log();
  std::lock_guard<std::mutex> g(l.mu);
  // Switching on starts with an empty log; switching off keeps the text so that it can still be
  // read.
  if (on) {
    l.text.clear();
    l.lines = 0;
  }
  l.on.store(on != 0);
}

KV_API int PelidorTestGetCallLog(wchar_t* buffer, int capacity) {
  pelidor::CallLog& l = pelidor::Log();
  std::lock_guard<std::mutex> g(l.mu);
  if (buffer && capacity > 0) {
    size_t n = std::min(l.text.size(), static_cast<size_t>(capacity) - 1);
    std::wmemcpy(buffer, l.text.data(), n);
    buffer[n] = L'\0';
  }
  // The full length, not the number copied, limited to what an int can hold.
  return static_cast<int>(std::min(l.text.size(), static_cast<size_t>(INT_MAX)));
}

KV_API void PelidorTestFailCreateChannel(int count) {
  pelidor::Registry& r = pelidor::Reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Replaces any earlier count; zero or a negative number cancels the planned failures.
  r.failCreates = count > 0 ? count : 0;
}
