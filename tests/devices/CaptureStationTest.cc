// Both capture sources feeding the station's dispatcher, and the sources
// under concurrent use: the window moved while frames are cut, two sources
// starting and stopping together, the dispatcher destroyed under frames.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "devices/CCDMonitor.h"
#include "devices/CaptureExports.h"
#include "devices/CaptureHealth.h"
#include "devices/CCDVideo.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "messages/FrameDispatcherTest.h"
#include "pelidor/Pelidor.h"
#include "pelidor/PelidorTest.h"
#include "platform/Tick.h"
#include "platform/Window.h"
#include "tests/devices/CaptureTestUtil.h"

namespace {

// One frame packet as "SendThread" sent it.
struct Sent {
  uint64_t us;
  std::vector<int> types;
};

class StationCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    captest::FreshConfig("station");
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
    PelidorTestSetCameraAutoRun(1);
    show_ = plat::CreateMessageWindow("station show");
    msg_ = plat::CreateMessageWindow("station msg");
  }
  void TearDown() override {
    StopCCD();
    USBCloseChannel();
    FreeUsbIrChannel();
    FreeCcdMonitor();
    FrameDispatcher::DestroyInstance();
    SetVideoIoOverride(nullptr);
    plat::DestroyMessageWindow(show_);
    plat::DestroyMessageWindow(msg_);
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
  }
  static std::shared_ptr<FrameDispatcher> StubbedDispatcher() {
    auto d = FrameDispatcher::GetInstance();
    FrameDispatcherTest::SetEncoder(*d, [](const uint8_t*, int, uint8_t* out) {
      std::memset(out, 0x5A, 64);
      return 64;
    });
    return d;
  }

  HWND show_ = 0, msg_ = 0;
};

TEST_F(StationCapture, BothSourcesFillSections2And8AtTheDispatchersRate) {
  ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SetValue(kCcdDeviceKey, kSyntheticPatternDevice, nullptr));
  auto d = FrameDispatcher::GetInstance();  // the real encoder
  std::mutex mu;
  std::vector<Sent> sent;
  uint32_t lastNumber = d->GetHub().Set().FrameNumber();
  FrameDispatcherTest::SetIdleHook(*d, [&] {
    // Runs on "SendThread" after each period: a new frame number means a
    // packet went out.
    uint32_t n = d->GetHub().Set().FrameNumber();
    FrameBuffer* slot = d->LastSentSlot();
    if (n == lastNumber || slot == nullptr) return;
    lastNumber = n;
    Sent s{plat::MonotonicMicros(), {}};
    const uint8_t* h = slot->Header();
    for (int i = 0; i < h[28]; ++i) s.types.push_back(h[29 + 5 * i]);
    std::lock_guard<std::mutex> g(mu);
    sent.push_back(s);
  });
  StartCCD();
  ASSERT_TRUE(CcdSourceState().active);
  ASSERT_GT(USBCreateChannel(show_, msg_), 0);
  EXPECT_EQ(ActiveSourceCount.load(), 2);
  d->Start();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (sent.size() >= 20) break;
    }
    plat::Sleep(10);
  }
  d->Stop();
  StopCCD();
  USBCloseChannel();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(sent.size(), 12u);
  for (const Sent& s : sent) EXPECT_EQ(s.types, (std::vector<int>{2, 8}));
  // At most one packet per 55 ms period (less timer slack), and no long gaps.
  for (size_t i = 1; i < sent.size(); ++i) {
    const int64_t span = static_cast<int64_t>(sent[i].us - sent[0].us);
    EXPECT_GE(span, static_cast<int64_t>(i) * 54000 - 60000) << "packet " << i;
  }
  const int64_t total = static_cast<int64_t>(sent.back().us - sent.front().us);
  EXPECT_LE(total, static_cast<int64_t>(sent.size() - 1) * 400000);
}

// The pair coordinates of a cut window: every row and pair consistent with
// its first word, inside the frame. "" when so.
std::string CheckAnyWindow(const uint8_t* crop) {
  uint32_t w = crop[0] | crop[1] << 8 | crop[2] << 16 | static_cast<uint32_t>(crop[3]) << 24;
  // The low 9 bits hold half the left edge and the next 9 the top: 0xC040 gives left 128 and top
  // 96.
  int left = static_cast<int>(w & 0x1FF) * 2, top = static_cast<int>((w >> 9) & 0x1FF);
  // With a window of 384 by 288 these limits are those of a 640 by 480 frame.
  if (left > 256 || top > 192) return "window outside the frame at " + std::to_string(left) + "," + std::to_string(top);
  return captest::CheckSyntheticWindow(crop, left, top, nullptr);
}

TEST_F(StationCapture, WindowMovedWhileFramesAreCut) {
  captest::ScriptedIo io;
  SetVideoIoOverride(&io);
  std::mutex mu;
  std::string bad;
  std::atomic<int> checked{0};
  auto d = FrameDispatcher::GetInstance();
  FrameDispatcherTest::SetEncoder(*d, [&](const uint8_t* in, int length, uint8_t* out) {
    std::string b = length == CCDMonitor::kCropBytes ? CheckAnyWindow(in) : "length " + std::to_string(length);
    if (!b.empty()) {
      std::lock_guard<std::mutex> g(mu);
      bad = b;
    }
    ++checked;
    out[0] = 1;
    return 1;
  });
  std::atomic<bool> done{false};
  std::thread mover([&] {
    std::mt19937 rng(7);
    const int steps[] = {1, -1, 3, -7, 64, -100, 500, -500, INT_MAX, INT_MIN};
    while (!done) CCDViewCorrect(1 + static_cast<int>(rng() % 4), steps[rng() % 10]);
  });
  // The capture thread's frames, one cut per dispatcher period.
  d->Start();
  StartCCD();
  for (int i = 0; i < 1000 && checked.load() < 8; ++i) plat::Sleep(10);
  StopCCD();
  d->Stop();
  EXPECT_GE(checked.load(), 8);
  // Then this thread as the frame path, cutting every frame.
  CCDMonitor* m = CCDMonitor::GetInstance();
  std::vector<uint8_t> frame(CCDMonitor::kFrameBytes);
  SyntheticVideoIo::Render(5, frame.data());
  for (int i = 0; i < 300; ++i) {
    m->OnVideoFrame(frame.data(), CCDMonitor::kFrameBytes);
    const uint8_t* crop = nullptr;
    m->CropFrame(frame.data(), &crop);
    std::string b = CheckAnyWindow(crop);
    if (!b.empty()) {
      std::lock_guard<std::mutex> g(mu);
      bad = b;
      break;
    }
  }
  done = true;
  mover.join();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(bad, "");
  CCDMonitor::ViewRect v = m->GetView();
  EXPECT_EQ(v.right - v.left, 384);
  EXPECT_EQ(v.bottom - v.top, 288);
}

TEST_F(StationCapture, TwoSourcesStartAndStopAtOnce) {
  captest::ScriptedIo io;
  SetVideoIoOverride(&io);
  PelidorTestSetCameraAutoRun(1);
  StubbedDispatcher();
  for (int round = 0; round < 20; ++round) {
    for (bool on : {true, false}) {
      std::atomic<int> ready{0};
      // Both threads count themselves in and spin until the other has, so the two calls begin
      // close together.
      auto go = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
      };
      std::thread ccd([&] {
        go();
        on ? StartCCD() : StopCCD();
      });
      std::thread usb([&] {
        go();
        if (on)
          USBCreateChannel(show_, msg_);
        else
          USBCloseChannel();
      });
      ccd.join();
      usb.join();
      ASSERT_EQ(ActiveSourceCount.load(), on ? 2 : 0) << "round " << round;
      ASSERT_EQ(CcdSourceState().active, on);
      ASSERT_EQ(UsbIrSourceState().active, on);
    }
  }
  // Each round ends with a stop pass, so nothing may still be open.
  EXPECT_EQ(io.OpenCount(), 0);
}

TEST_F(StationCapture, DispatcherDestroyedWhileFramesArrive) {
  ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SetValue(kCcdDeviceKey, kSyntheticPatternDevice, nullptr));
  for (int round = 0; round < 8; ++round) {
    auto d = StubbedDispatcher();
    StartCCD();  // attaches the new one
    USBCloseChannel();
    ASSERT_GT(USBCreateChannel(show_, msg_), 0);
    d->Start();
    plat::Sleep(60);
    d.reset();
    FrameDispatcher::DestroyInstance();  // frames keep coming
    plat::Sleep(30);
  }
  StopCCD();
  USBCloseChannel();
}

}  // namespace
