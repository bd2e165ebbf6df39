// The CCD monitor: view window rules, the crop, the start and stop road over
// a scripted device, the host's frame callback and the dispatcher handle.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "devices/CCDMonitor.h"
#include "devices/CaptureExports.h"
#include "devices/CaptureHealth.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "messages/FrameDispatcherTest.h"
#include "pelidor/PelidorSim.h"
#include "platform/Tick.h"
#include "tests/devices/CaptureTestUtil.h"

namespace {

using captest::NextPeriod;
using captest::ScriptedIo;
using Rect = CCDMonitor::ViewRect;

// Both texts begin with CCD视频. The start test searches for that common part to show that a second
// start logs neither of them.
const wchar_t kStarted[] = L"CCD视频启动成功.";
const wchar_t kFailed[] = L"CCD视频启动失败.";

bool Same(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string Str(const Rect& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// The host's frame callback: what it saw, and what it does in the call.
struct HostFn {
  captest::Waiter wake;
  // Raised only after inCall has returned, so code inside inCall reads the number of earlier
  // calls: 0 during the first frame, 1 during the second.
  std::atomic<int> calls{0};
  std::atomic<int> lastLength{-1};
  // Starts at INT_MAX so that the first frame replaces it. Together with lastLength it exposes a
  // single short frame among whole ones.
  std::atomic<int> minLength{INT_MAX};
  std::function<void()> inCall;  // set before the callback is installed
};
// The callback is a plain function without a user argument, so it finds its record through this
// pointer. It must be set before the callback is installed and cleared only after the callback has
// been removed.
HostFn* g_host = nullptr;

// The lengths are stored first, then inCall runs, then the count rises and the waiter is woken. A
// test that has seen `calls` reach n therefore finds the lengths of at least the nth frame.
void OnHostFrame(const unsigned char* frame, int length) {
  HostFn& h = *g_host;
  h.lastLength = length;
  if (length < h.minLength) h.minLength = length;
  if (h.inCall) h.inCall();
  ++h.calls;
  h.wake.Notify();
}

// A dispatcher of our own, timer stopped, whose encoder hands each window
// to the test.
struct Windows {
  captest::Waiter wake;
  std::mutex mu;
  // Guarded by mu. The separate atomic count lets a wait condition run without taking that lock.
  std::vector<std::vector<uint8_t>> seen;
  std::atomic<int> count{0};
};

class CcdCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    captest::FreshConfig("ccd");
    SetVideoIoOverride(&io_);
    g_host = &host_;
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
  }
  void TearDown() override {
    StopCCD();
    USBSetFnRecvCCDYUV(nullptr);
    FreeCcdMonitor();
    EXPECT_EQ(io_.OpenCount(), 0) << "device left open";
    SetVideoIoOverride(nullptr);
    FrameDispatcher::DestroyInstance();
    g_host = nullptr;
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
  }
  static CCDMonitor* Monitor() { return CCDMonitor::GetInstance(); }
  static void SetText(const char* key, const char* value) {
    ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SetValue(key, value, nullptr));
  }
  // The process dispatcher with a recording encoder (and its timer off, so
  // each push lands only when the test re-arms the producers).
  std::shared_ptr<FrameDispatcher> RecordingDispatcher() {
    auto d = FrameDispatcher::GetInstance();
    FrameDispatcherTest::SetEncoder(*d, [this](const uint8_t* in, int length, uint8_t* out) {
      {
        std::lock_guard<std::mutex> g(windows_.mu);
        windows_.seen.emplace_back(in, in + length);
      }
      ++windows_.count;
      windows_.wake.Notify();
      out[0] = 1;
      return 1;
    });
    return d;
  }
  bool WaitHostCalls(int n, int ms = 10000) {
    return host_.wake.WaitFor(ms, [&] { return host_.calls.load() >= n; });
  }

  ScriptedIo io_;
  HostFn host_;
  Windows windows_;
};

// ---- The window ---------------------------------------------------------------

TEST_F(CcdCapture, ViewRectSettingIsFoundNormalisedAndClampedAtStart) {
  // The default window is centred: (640 - 384) / 2 = 128 and (480 - 288) / 2 = 96. Each expected
  // window is 384 x 288, so left lies in 0..256 and top in 0..192.
  const Rect kDefault{128, 96, 512, 384};
  struct Case {
    const char* text;
    Rect want;
  } cases[] = {
      {"", kDefault},                                   // absent
      {"[600,10,900,200]", {256, 10, 640, 298}},        // right beyond the frame
      {"[0,400,384,688]", {0, 192, 384, 480}},          // bottom beyond the frame
      {"x[0,0,384,288]y", {0, 0, 384, 288}},            // found inside other text
      {"  [10,20,30,40]  ", {10, 20, 394, 308}},        // size repaired from left and top
      {"[1,2,3,4", kDefault},                           // not found: kept
      {"[ 1, 2, 3, 4 ]", kDefault},                     // blanks inside: not found
      {"[-5,0,379,288]", kDefault},                     // no sign in the pattern
      {"[700,500,1084,788]", {256, 192, 640, 480}},     // out of range both ways
      {"[99999999999999999999,5,0,0]", {256, 5, 640, 293}},   // saturates, no overflow
      {"[2147483647,2147483647,2147483647,2147483647]", {256, 192, 640, 480}},
      {"[0,0,4294967680,4294967584]", {0, 0, 384, 288}},  // 2^32 + 384 is not 384
  };
  io_.fault = ScriptedIo::kNoNodes;  // the start fails after reading the window
  for (const Case& c : cases) {
    // Each case needs a new monitor, because a text without a match keeps the current window and
    // would otherwise show the result of the case before. For [600,10,900,200] left is limited to
    // 256, top stays 10, and right and bottom follow as 256 + 384 = 640 and 10 + 288 = 298.
    FreeCcdMonitor();
    SetText("CCDViewRect", c.text);
    StartCCD();
    Rect got = Monitor()->GetView();
    EXPECT_TRUE(Same(got, c.want)) << c.text << " gave " << Str(got) << ", want " << Str(c.want);
  }
  // Not found keeps the current window, not the defaults.
  FreeCcdMonitor();
  // Moves left from 128 to 138, which makes the kept window differ from the defaults.
  CCDViewCorrect(4, 10);
  SetText("CCDViewRect", "no window here");
  StartCCD();
  EXPECT_TRUE(Same(Monitor()->GetView(), Rect{138, 96, 522, 384})) << Str(Monitor()->GetView());
}

// The table fixes the signs: 1 takes the step from top, 2 adds it to top, 3 takes it from left, 4
// adds it to left. Direction 3 with -200 gives 128 + 200 = 328, limited to 256. The INT_MIN and
// INT_MAX rows demand the same limits where plain int arithmetic would overflow. Other directions
// leave the window alone.
TEST_F(CcdCapture, CorrectViewMovesClampsAndSaves) {
  struct Case {
    int direction, step;
    Rect want;
  } cases[] = {
      {1, 50, {128, 46, 512, 334}},    {1, -50, {128, 146, 512, 434}},   {1, 200, {128, 0, 512, 288}},
      {2, 200, {128, 192, 512, 480}},  {2, -30, {128, 66, 512, 354}},    {2, -500, {128, 0, 512, 288}},
      {3, 500, {0, 96, 384, 384}},     {3, -100, {228, 96, 612, 384}},   {3, -200, {256, 96, 640, 384}},
      {4, 100, {228, 96, 612, 384}},   {4, -200, {0, 96, 384, 384}},     {4, INT_MAX, {256, 96, 640, 384}},
      {4, INT_MIN, {0, 96, 384, 384}}, {3, INT_MIN, {256, 96, 640, 384}}, {1, INT_MIN, {128, 192, 512, 480}},
      {2, INT_MIN, {128, 0, 512, 288}}, {7, 100, {128, 96, 512, 384}},   {0, -9, {128, 96, 512, 384}},
      {5, 100, {128, 96, 512, 384}},
  };
  for (const Case& c : cases) {
    FreeCcdMonitor();
    // The result is 0 for directions outside the known ones too, so the return value does not tell
    // whether the window moved.
    EXPECT_EQ(CCDViewCorrect(c.direction, c.step), 0);
    Rect got = Monitor()->GetView();
    EXPECT_TRUE(Same(got, c.want)) << "direction " << c.direction << " step " << c.step << " gave " << Str(got);
  }
  // Direction 5 stores the window unmoved, with its comment, and saves.
  FreeCcdMonitor();
  // Emptied first, so that the value read below can only come from direction 5.
  SetText("CCDViewRect", "");
  EXPECT_EQ(CCDViewCorrect(5, 0), 0);
  EXPECT_EQ(CDynamicConfigUtil::GetInstance()->GetValue("CCDViewRect"), "[128,96,512,384]");
  // Reads the file itself, since GetValue alone could not show that the setting was written to
  // disk.
  std::ifstream in(CDynamicConfigUtil::GetInstance()->GetConfigPath());
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("[128,96,512,384]"), std::string::npos) << file.str();
  EXPECT_NE(file.str().find("#CCD Correct View Rect."), std::string::npos) << file.str();
  // A moved window is saved as moved, and read back at the next start.
  CCDViewCorrect(2, 200);
  // Moving alone is not relied on to store anything; direction 5 writes the moved window, and the
  // new monitor below must read it back.
  CCDViewCorrect(5, 0);
  EXPECT_EQ(CDynamicConfigUtil::GetInstance()->GetValue("CCDViewRect"), "[128,192,512,480]");
  FreeCcdMonitor();
  io_.fault = ScriptedIo::kNoNodes;
  StartCCD();
  EXPECT_TRUE(Same(Monitor()->GetView(), Rect{128, 192, 512, 480}));
}

// The site camera sees what the simulated head points at, 3 pixels a head
// unit: panning right moves the content left, tilting up moves it down.
struct CcdAim {
  static double pan, tilt;
  static void Aim(void*, double* p, double* t) {
    *p = pan;
    *t = tilt;
  }
  static std::vector<uint8_t> At(double p, double t) {
    pan = p;
    tilt = t;
    std::vector<uint8_t> frame(SyntheticVideoIo::kFrameBytes);
    SyntheticVideoIo::RenderSite(frame.data());
    return frame;
  }
};
double CcdAim::pan = 0, CcdAim::tilt = 0;

TEST(CcdSiteCamera, SeesTheSiteFromTheHeadsAim) {
  PelidorSimSetAimSource(&CcdAim::Aim, nullptr);
  const std::vector<uint8_t> home = CcdAim::At(0, 0);
  // Pixels whose luma differs between frame b and frame a moved by (dx, dy),
  // over the part both show.
  auto moved = [&](const std::vector<uint8_t>& b, int dx, int dy) {
    int differ = 0;
    for (int y = std::max(0, dy); y < 480 + std::min(0, dy); ++y)
      for (int x = std::max(0, dx); x < 640 + std::min(0, dx); ++x)
        differ += b[y * 1280 + x * 2] != home[(y - dy) * 1280 + (x - dx) * 2];
    return differ;
  };
  struct Case {
    double pan, tilt;
    int dx, dy;
  } cases[] = {{10, 0, -30, 0}, {-4, 0, 12, 0}, {0, 10, 0, 30}, {0, -6, 0, -18}, {5, 5, -15, 15}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> frame = CcdAim::At(c.pan, c.tilt);
    EXPECT_EQ(moved(frame, c.dx, c.dy), 0) << c.pan << "," << c.tilt;
    EXPECT_GT(moved(frame, 0, 0), 10000) << "the picture did not move";
  }
  PelidorSimSetAimSource(nullptr, nullptr);
}

// Two neighbouring pixels share one four-byte group, so a cut can begin only at an even pixel. An
// odd left is rounded down for the cut, 129 to 128 and 255 to 254, while GetView still reports the
// odd value.
TEST_F(CcdCapture, CropCutsTheWindowOnAPixelPair) {
  std::vector<uint8_t> frame(CCDMonitor::kFrameBytes);
  SyntheticVideoIo::Render(77, frame.data());
  struct Case {
    int left, top;  // reached from the defaults by CorrectView
    int pairLeft;   // first pixel cut
  } cases[] = {{128, 96, 128}, {129, 7, 128}, {0, 0, 0}, {1, 0, 0}, {255, 191, 254}, {256, 192, 256}, {3, 100, 2}};
  for (const Case& c : cases) {
    FreeCcdMonitor();
    // Steps are relative to the default window and may be negative: left 3 needs 3 - 128 = -125,
    // and top 7 needs 7 - 96 = -89.
    CCDViewCorrect(4, c.left - 128);
    CCDViewCorrect(2, c.top - 96);
    ASSERT_EQ(Monitor()->GetView().left, c.left);
    const uint8_t* crop = nullptr;
    // 384 pixels x 2 bytes x 288 rows = 221184 bytes.
    ASSERT_EQ(Monitor()->CropFrame(frame.data(), &crop), 221184);
    uint32_t no = 0;
    EXPECT_EQ(captest::CheckSyntheticWindow(crop, c.pairLeft, c.top, &no), "")
        << "window at " << c.left << "," << c.top;
    // The synthetic picture carries its frame number in each pixel pair, so 77 shows that the cut
    // came from the frame rendered above.
    EXPECT_EQ(no, 77u);
  }
}

// ---- Start and stop -----------------------------------------------------------

TEST_F(CcdCapture, StartAndStopRoadOverTheScriptedDevice) {
  struct Case {
    const char* what;
    int fault;
    bool starts;
  } cases[] = {
      {"synthetic device", ScriptedIo::kNone, true},
      {"no device", ScriptedIo::kNoNodes, false},
      {"open refused", ScriptedIo::kOpenFails, false},
      {"not a capture device", ScriptedIo::kNotCapture, false},
      {"frame rate refused", ScriptedIo::kRateRefused, false},
      {"format refused", ScriptedIo::kFormatFails, false},
      {"another pixel format", ScriptedIo::kFormatMjpeg, false},
      {"rows of 1344 bytes", ScriptedIo::kFormatStride, false},
      {"320 x 240", ScriptedIo::kFormatSize, false},
      {"buffers refused", ScriptedIo::kBuffersRefused, false},
      {"mapping fails", ScriptedIo::kMapFails, false},
      {"stream start refused", ScriptedIo::kStreamOnFails, false},
  };
  captest::LogCapture log;
  // The whole table runs twice, with the other source's flag off and on. The expected counts then
  // show that starting, failing and stopping the CCD change only its own share.
  for (bool usbRunning : {false, true}) {
    SetUsbIrSourceRunning(usbRunning);
    const int usbShare = usbRunning ? 1 : 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (usbRunning ? ", USB IR running" : ""));
      io_.fault = c.fault;
      log.Clear();
      StartCCD();
      // The monitor, the source state, the mask and the count must agree about each outcome. With
      // USB IR running, a good start gives a count of 2 and a failed one leaves 1.
      EXPECT_EQ(Monitor()->IsRunning(), c.starts);
      EXPECT_EQ(CcdSourceState().active, c.starts);
      EXPECT_EQ((RunningSourceMask() & kCcdSourceBit) != 0, c.starts);
      EXPECT_EQ(ActiveSourceCount.load(), usbShare + (c.starts ? 1 : 0));
      auto ok = log.With(kStarted), bad = log.With(kFailed);
      // Exactly one result line per start, whichever it is; the ASSERT also protects the line[0]
      // reads below.
      ASSERT_EQ(ok.size() + bad.size(), 1u);
      const auto& line = c.starts ? ok : bad;
      ASSERT_EQ(line.size(), 1u);
      EXPECT_EQ(line[0].level, CLogger::kInfo);
      // rfind with position 0 tests whether the text begins with this prefix.
      EXPECT_EQ(line[0].text.rfind(L"CCDMonitor::StartMonitor() line ", 0), 0u) << plat::WideToUtf8(line[0].text);
      // A failed start leaves the device free for another user.
      if (!c.starts) {
        EXPECT_EQ(io_.OpenCount(), 0);
      }
      // Running: a second start reads, logs and changes nothing.
      if (c.starts) {
        log.Clear();
        StartCCD();
        EXPECT_TRUE(log.With(L"CCD视频").empty());
        EXPECT_EQ(io_.OpenCount(), 1);
      }
      // Also runs after a failed start, where stopping must leave the count and the device as they
      // were.
      StopCCD();
      EXPECT_FALSE(Monitor()->IsRunning());
      EXPECT_EQ(ActiveSourceCount.load(), usbShare);
      EXPECT_EQ(io_.OpenCount(), 0);
    }
  }
  // A failed stream start undoes the set-up: buffers given back, closed.
  io_.fault = ScriptedIo::kStreamOnFails;
  // Drops the calls of the table above, so the tail below belongs to this one start.
  io_.ClearCalls();
  StartCCD();
  std::vector<std::string> calls = io_.Calls();
  // The last three calls show the undoing in order: the refused stream start, the release of the
  // buffers, the close. No STREAMOFF is expected in between because the stream never ran.
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"STREAMON refused", "REQBUFS", "close"}));
}

TEST_F(CcdCapture, StopBeforeAnyStartMakesTheMonitorAndClearsOnlyTheCcdFlag) {
  FreeCcdMonitor();
  // The flag is set although no capture runs, so StopCCD has to clear it without a running capture
  // to end. The count then falls from 2 to 1, the USB IR share.
  SetCcdSourceRunning(true);  // as a writer left it
  SetUsbIrSourceRunning(true);
  StopCCD();
  EXPECT_EQ(ActiveSourceCount.load(), 1);
  EXPECT_EQ(RunningSourceMask(), kUsbIrSourceBit);
  EXPECT_NE(CCDMonitor::GetInstance(), nullptr);
  EXPECT_GT(CCDMonitor::GetInstance()->Id(), 0);
  EXPECT_DOUBLE_EQ(USBGetCCDFPS(), 20.0);
}

TEST_F(CcdCapture, DestroyingTheMonitorStopsTheCaptureAndClearsItsFlag) {
  SetUsbIrSourceRunning(true);
  StartCCD();
  ASSERT_TRUE(Monitor()->IsRunning());
  EXPECT_EQ(ActiveSourceCount.load(), 2);
  // No StopCCD before this: freeing the monitor must itself end the capture, close the device and
  // lower the count from 2 to 1.
  FreeCcdMonitor();
  EXPECT_EQ(ActiveSourceCount.load(), 1);
  EXPECT_EQ(io_.OpenCount(), 0);
}

// Checks the end state only, since the threads interleave freely. Each thread ends with a stop, so
// after the joins no capture may be left. The last start shows that the device can still be
// opened, and exactly once.
TEST_F(CcdCapture, StartsAndStopsFromSeveralHostThreadsAreSerialised) {
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t)
    hosts.emplace_back([] {
      for (int i = 0; i < 15; ++i) {
        StartCCD();
        StopCCD();
      }
    });
  for (auto& h : hosts) h.join();
  EXPECT_FALSE(Monitor()->IsRunning());
  EXPECT_EQ(ActiveSourceCount.load(), 0);
  EXPECT_EQ(io_.OpenCount(), 0);
  StartCCD();
  EXPECT_TRUE(Monitor()->IsRunning());
  EXPECT_EQ(io_.OpenCount(), 1);
}

TEST_F(CcdCapture, FramesReachTheHostWholeAndTheDispatcherCut) {
  auto d = RecordingDispatcher();
  USBSetFnRecvCCDYUV(&OnHostFrame);
  CCDViewCorrect(4, 1);  // left 129: cut from pixel 128
  const uint32_t before = Monitor()->LastFrameTick();
  // The clock jumps after `before` was read, so a difference of at least 5000 shows that the
  // capture stamped a new tick. The subtraction is unsigned and stays right when the tick wraps
  // around.
  plat::AdvanceTick(5000);
  StartCCD();
  ASSERT_TRUE(Monitor()->IsRunning());
  ASSERT_TRUE(WaitHostCalls(3));
  // 640 x 480 pixels x 2 bytes = 614400. The smallest length is checked as well, so no shorter
  // frame can have slipped in between.
  EXPECT_EQ(host_.lastLength.load(), 614400);
  EXPECT_EQ(host_.minLength.load(), 614400);
  EXPECT_GE(Monitor()->LastFrameTick() - before, 5000u);
  ASSERT_TRUE(windows_.wake.WaitFor(10000, [&] { return windows_.count.load() >= 1; }));
  // The dispatcher's timer is off, so a producer needs this push before it can deliver a second
  // window.
  NextPeriod(*d);
  ASSERT_TRUE(windows_.wake.WaitFor(10000, [&] { return windows_.count.load() >= 2; }));
  // Stop before taking the lock: the encoder takes the same mutex for each window, so holding it
  // during the stop could block a frame that is still being delivered.
  StopCCD();
  std::lock_guard<std::mutex> g(windows_.mu);
  uint32_t previous = 0;
  for (size_t i = 0; i < windows_.seen.size(); ++i) {
    ASSERT_EQ(windows_.seen[i].size(), 221184u);
    uint32_t no = 0;
    EXPECT_EQ(captest::CheckSyntheticWindow(windows_.seen[i].data(), 128, 96, &no), "") << "window " << i;
    if (i > 0) {
      // Frames between two periods are skipped, so the numbers need only rise, not follow each
      // other by one.
      EXPECT_GT(no, previous) << "frames in order";
    }
    previous = no;
  }
}

TEST_F(CcdCapture, ShortFrameStampsAndReachesTheHostButIsNotCut) {
  auto d = RecordingDispatcher();
  USBSetFnRecvCCDYUV(&OnHostFrame);
  // One byte less than a whole frame of 614400, the closest length that must not be cut.
  io_.shortBytes = 614399;
  StartCCD();
  ASSERT_TRUE(Monitor()->IsRunning());
  const uint32_t stamped = Monitor()->LastFrameTick();
  plat::AdvanceTick(3000);
  const int seen = host_.calls;
  // Two more calls, because the first may belong to a frame already under way when the clock
  // moved; the second frame is stamped after it.
  ASSERT_TRUE(WaitHostCalls(seen + 2));
  EXPECT_EQ(host_.lastLength.load(), 614399);
  EXPECT_GE(Monitor()->LastFrameTick() - stamped, 3000u) << "the tick follows short frames too";
  StopCCD();
  EXPECT_EQ(windows_.count.load(), 0);
  // A second proof beside the window count: with the timer off, a pushed frame could still sit in
  // the slot without having been encoded.
  EXPECT_EQ(d->SlotAt(0)->m_ProducerFlags.load(), 0u) << "nothing pushed";
}

TEST_F(CcdCapture, WithoutHostCallbackFramesAreStillCutAndPushed) {
  auto d = RecordingDispatcher();
  StartCCD();
  ASSERT_TRUE(windows_.wake.WaitFor(10000, [&] { return windows_.count.load() >= 1; }));
  StopCCD();
  EXPECT_EQ(host_.calls.load(), 0);
  EXPECT_NE(d->SlotAt(0)->m_ProducerFlags.load() & kCcdSourceBit, 0u) << "pushed into the slot";
  std::lock_guard<std::mutex> g(windows_.mu);
  ASSERT_EQ(windows_.seen[0].size(), 221184u);
  EXPECT_EQ(captest::CheckSyntheticWindow(windows_.seen[0].data(), 128, 96, nullptr), "") << "the default window";
}

// ---- The host's callback ------------------------------------------------------

TEST_F(CcdCapture, CallbackMayStopTheCaptureOrMoveTheWindowFromInside) {
  std::atomic<int> stops{0};
  host_.inCall = [&] {
    // The count is still 0 during the first frame. Direction 1 with step 16 moves top from 96 to
    // 80, on the capture's own thread.
    if (host_.calls.load() == 0) CCDViewCorrect(1, 16);
    // Stops during the second frame. That call still returns and is counted, so the total must
    // stay at 2.
    if (host_.calls.load() == 1 && stops++ == 0) StopCCD();
  };
  USBSetFnRecvCCDYUV(&OnHostFrame);
  SetUsbIrSourceRunning(true);
  StartCCD();
  ASSERT_TRUE(WaitHostCalls(2));
  ASSERT_TRUE(host_.wake.WaitFor(10000, [&] { return !Monitor()->IsRunning(); }));
  EXPECT_EQ(Monitor()->GetView().top, 80);
  EXPECT_EQ(ActiveSourceCount.load(), 1);
  EXPECT_EQ(host_.calls.load(), 2) << "no frame after the stop";
  // The stopped capture lets go of the device once its frame has ended; the
  // next start waits for that and opens it again.
  StartCCD();
  EXPECT_TRUE(Monitor()->IsRunning());
  ASSERT_TRUE(WaitHostCalls(3));
  StopCCD();
  EXPECT_EQ(io_.OpenCount(), 0);
}

TEST_F(CcdCapture, ClearingTheCallbackWaitsForTheCallInProgress) {
  std::atomic<bool> inside{false}, release{false};
  host_.inCall = [&] {
    // Only the first call blocks; a later one returns at once, so a failure cannot hang the
    // capture here.
    if (host_.calls.load() > 0) return;
    inside = true;
    host_.wake.Notify();
    while (!release) std::this_thread::yield();
  };
  USBSetFnRecvCCDYUV(&OnHostFrame);
  StartCCD();
  ASSERT_TRUE(host_.wake.WaitFor(10000, [&] { return inside.load(); }));
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    USBSetFnRecvCCDYUV(nullptr);
    cleared = true;
  });
  // Gives the clearer time to return too early. A clear that did not wait would have set `cleared`
  // by now.
  plat::Sleep(100);
  EXPECT_FALSE(cleared.load()) << "returned while the callback still ran";
  // Must come before the join: the clearer waits for the callback, and the callback waits for this
  // flag.
  release = true;
  clearer.join();
  EXPECT_TRUE(cleared.load());
  const int calls = host_.calls;
  EXPECT_EQ(calls, 1);
  StopCCD();
  EXPECT_EQ(host_.calls.load(), calls) << "no call after the clear";

  // Cleared from inside its own call: no wait for itself.
  host_.inCall = [] { USBSetFnRecvCCDYUV(nullptr); };
  // inCall was replaced while no callback was installed and the capture was stopped, so no frame
  // could be reading it. The callback removes itself in its first call, so the count rises by
  // exactly one.
  USBSetFnRecvCCDYUV(&OnHostFrame);
  StartCCD();
  ASSERT_TRUE(WaitHostCalls(calls + 1));
  StopCCD();
  EXPECT_EQ(host_.calls.load(), calls + 1);
}

// ---- The dispatcher -----------------------------------------------------------

TEST_F(CcdCapture, FramesNeverReachADispatcherThatWasLetGo) {
  auto first = RecordingDispatcher();
  StartCCD();
  ASSERT_TRUE(windows_.wake.WaitFor(10000, [&] { return windows_.count.load() >= 1; }));
  FrameDispatcher::DestroyInstance();  // as NetStopDispatch, while frames arrive
  NextPeriod(*first);                  // the old one would take another frame
  const int before = host_.calls;
  USBSetFnRecvCCDYUV(&OnHostFrame);
  ASSERT_TRUE(WaitHostCalls(before + 3));
  EXPECT_EQ(windows_.count.load(), 1) << "the old dispatcher got a frame";
  // A new one (NetStartDispatch) gets frames once the capture is attached
  // to it by the next StartCCD.
  auto second = FrameDispatcher::GetInstance();
  int got = 0;
  FrameDispatcherTest::SetEncoder(*second, [&got](const uint8_t*, int, uint8_t* out) {
    ++got;
    out[0] = 1;
    return 1;
  });
  StartCCD();
  ASSERT_TRUE(WaitHostCalls(host_.calls + 3));
  StopCCD();
  EXPECT_GE(got, 1);
  EXPECT_EQ(windows_.count.load(), 1);
}

// Runs without the fixture and its override, so the device setting alone decides which device is
// used.
TEST(CcdDeviceSetting, MissingDeviceFailsWithoutFallingBackToTheSyntheticCamera) {
  captest::FreshConfig("missing");
  ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SetValue(kCcdDeviceKey, "/nonexistent/video9", nullptr));
  captest::LogCapture log;
  // The synthetic camera is shared by the process, so later counts are compared with this one and
  // not with zero.
  const int synthetic = SyntheticCamera().OpenCount();
  StartCCD();
  EXPECT_FALSE(CCDMonitor::GetInstance()->IsRunning());
  EXPECT_EQ(log.With(kFailed).size(), 1u);
  EXPECT_EQ(SyntheticCamera().OpenCount(), synthetic);
  // Named "synthetic", the same start runs.
  ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SetValue(kCcdDeviceKey, kSyntheticDevice, nullptr));
  StartCCD();
  EXPECT_TRUE(CCDMonitor::GetInstance()->IsRunning());
  EXPECT_EQ(log.With(kStarted).size(), 1u);
  EXPECT_EQ(SyntheticCamera().OpenCount(), synthetic + 1);
  StopCCD();
  FreeCcdMonitor();
  EXPECT_EQ(SyntheticCamera().OpenCount(), synthetic);
  FrameDispatcher::DestroyInstance();
  SetCcdSourceRunning(false);
}

// ---- A real camera ------------------------------------------------------------

TEST(CcdRealDevice, CapturesFramesFromTheFirstCaptureDevice) {
  std::vector<std::string> nodes = SystemVideoIo().ListNodes();
  bool capture = false;
  for (const std::string& n : nodes) {
    int fd = SystemVideoIo().Open(n);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (SystemVideoIo().Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node, while capabilities covers
      // the whole device. One camera may have several nodes, and some of them cannot capture.
      uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      capture |= (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
    }
    SystemVideoIo().Close(fd);
  }
  if (!capture) GTEST_SKIP() << "no V4L2 capture device on this machine (" << nodes.size() << " /dev/video nodes)";
  captest::FreshConfig("real");
  HostFn host;
  g_host = &host;
  USBSetFnRecvCCDYUV(&OnHostFrame);
  StartCCD();
  if (!CCDMonitor::GetInstance()->IsRunning()) {
    // `host` is a local variable, so the callback and the pointer must be gone before each return,
    // this early one included.
    USBSetFnRecvCCDYUV(nullptr);
    g_host = nullptr;
    GTEST_SKIP() << "the capture device does not take YUYV 640 x 480 with 1280-byte rows";
  }
  // EXPECT and not ASSERT, so that the clean-up below still runs when no frames come.
  EXPECT_TRUE(host.wake.WaitFor(10000, [&] { return host.calls.load() >= 3; }));
  StopCCD();
  USBSetFnRecvCCDYUV(nullptr);
  FreeCcdMonitor();
  g_host = nullptr;
  EXPECT_GT(host.lastLength.load(), 0);
}

}  // namespace
