// A station (played with plain sockets), a relay process and the control in
// a test container, all on loopback; and the desktop container under a
// virtual X server.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/PacketHeader.h"
#include "pelidor/PelidorTest.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/NetExports.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/viewer/StationFake.h"
#include "tests/viewer/VexiloFixture.h"
#include "viewer/VexiloIds.h"

namespace {

using vexhost::Arg;
using vextest::StationFake;

// Mean absolute difference per byte of the colour channels.
double MeanDiff(const uint8_t* a, const uint8_t* b, int pixels, int strideA = 4, int strideB = 4) {
  // Both buffers are read as one unbroken run of pixels without row padding, and a fourth byte per
  // pixel stays out of the sum. The strides let a four-byte surface be compared with a three-byte
  // image.
  double sum = 0;
  for (int i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) sum += std::abs(int(a[i * strideA + c]) - int(b[i * strideB + c]));
  // One pixel that differs by 12 in a single channel gives 12 / 3 = 4. The pixel count must not be
  // zero.
  return sum / (pixels * 3.0);
}

// Link ids from the last 2029 notification, -1 until one arrives. They are atomic so that the
// callback may run on another thread than the test that polls them.
std::atomic<int> g_oldLink{-1}, g_newLink{-1};
void OnNotify(int code, intptr_t p1, intptr_t p2) {
  // For this code the first parameter is read as a pointer to wide text; it is printed only when
  // the environment variable is set.
  if (code == 2025 && p1 && getenv("KV_E2E_VERBOSE"))
    std::fprintf(stderr, "notify: %s\n", plat::WideToUtf8(reinterpret_cast<const wchar_t*>(p1)).c_str());
  if (code == 2029) {
    g_oldLink = static_cast<int>(p1);
    g_newLink = static_cast<int>(p2);
  }
}

// Gives each test a registered control, a temporary folder, two ports and a running station. The
// relay is left to the test, which decides when it starts and can restart it on the same port.
class EndToEnd : public vextest::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    folder_ = vextest::MakeTempDir("kvvexe2e");
    ASSERT_EQ(vextest::RunEntry("DllRegisterServer"), S_OK);
    stationPort_ = enginetest::FreeTcpPort();
    relayPort_ = enginetest::FreeTcpPort();
    ASSERT_TRUE(station_.Start(stationPort_));
  }
  // The relay process ends before its station and its folder go away. StopRelay does nothing if
  // the test has already stopped it.
  void TearDown() override {
    StopRelay();
    station_.Stop();
    std::system(("rm -rf " + folder_).c_str());
    RegistryFixture::TearDown();
  }
  void StartRelay() {
    relay_.reset(new plat::Process);
    // The child process copies the environment when it starts, so the variable is needed only
    // around Start and is removed from the test process afterwards.
    setenv("KV_APP_FOLDER", (folder_ + "/").c_str(), 1);
    ASSERT_TRUE(relay_->Start(RELAY_NODE_PATH, {std::to_string(relayPort_), "127.0.0.1", std::to_string(stationPort_)}));
    unsetenv("KV_APP_FOLDER");
  }
  void StopRelay() {
    if (relay_) {
      // Waiting for the killed process to end matters for a restart: the next relay listens on the
      // same port.
      relay_->Terminate(9);
      relay_->Wait(10000);
      relay_.reset();
    }
  }
  // The server address is the relay and the monitor address is the station; on loopback only the
  // ports tell them apart. The script does not connect, so callers add that step.
  std::wstring Script() {
    return L"setServerIP(\"127.0.0.1\"); setServerPort(\"" + std::to_wstring(relayPort_) +
           L"\"); setMonitorIP(\"127.0.0.1\"); setMonitorPort(\"" + std::to_wstring(stationPort_) + L"\")";
  }

  StationFake station_;
  std::unique_ptr<plat::Process> relay_;
  std::string folder_;
  int stationPort_ = 0, relayPort_ = 0;
};

TEST_F(EndToEnd, StationPictureThroughTheRelayIntoTheControl) {
  StartRelay();
  ASSERT_TRUE(enginetest::WaitFor([&] { return station_.Links() >= 1; }, 20000)) << "relay never reached the station";

  vexhost::ControlHost host;
  ASSERT_EQ(host.Create(kVexiloProgId), S_OK);
  // Activated at the station's own picture size, so the surface can be compared pixel by pixel
  // without scaling.
  ASSERT_EQ(host.Activate(StationFake::kW, StationFake::kH), S_OK);
  ASSERT_TRUE(host.SetNetNotify(OnNotify));
  const int channel = vextest::ChannelOf(host);
  ASSERT_GT(channel, 0);
  // A negative result from the lookup also reads as empty text, so an empty string alone does not
  // prove that the channel exists.
  auto overlay = [&] {
    wchar_t buf[64];
    return PelidorTestGetOverlayText(channel, buf, 64) < 0 ? std::wstring() : std::wstring(buf);
  };
  EXPECT_EQ(overlay(), L"视频监控系统");
  std::wstring err;
  ASSERT_TRUE(host.RunScript(Script(), &err)) << plat::WideToUtf8(err);
  // The relay may still be starting its listener.
  short r = 0;
  // Each round of the wait calls connect again, so attempts made before the relay listens simply
  // count as not yet.
  ASSERT_TRUE(host.PumpUntil([&] { return (r = host.Call(L"connect", {Arg(L"IRZ")}).value) == 1; }, 20000));

  // The picture starts: the control goes to its connected state and clears the overlay.
  EXPECT_EQ(overlay(), L"视频设备正在连接中...");
  // startOp is polled as well: it returns 1 only once the control has reached its connected state.
  ASSERT_TRUE(host.PumpUntil([&] { return host.Call(L"startOp", {}).value == 1; }, 30000)) << "no picture";
  EXPECT_EQ(overlay(), L"");
  const std::vector<uint8_t> ir = StationFake::IrView();
  std::vector<uint8_t> px;
  int w = 0, h = 0;
  // The size is checked before MeanDiff runs, because the comparison reads w * h pixels from both
  // buffers. A mean below 12 of 255 levels passes, so the picture need not be an exact copy.
  auto pictureMatches = [&] {
    host.Pump(0);
    if (!host.ReadSurface(&px, &w, &h) || w != StationFake::kW || h != StationFake::kH) return false;
    return MeanDiff(px.data(), ir.data(), w * h) < 12.0;
  };
  EXPECT_TRUE(host.PumpUntil(pictureMatches, 20000)) << "mean difference " << MeanDiff(px.data(), ir.data(), w * h);

  // The head command as the station receives it.
  ASSERT_EQ(host.Call(L"opLeft", {}).value, 1);
  // Looks for a packet whose first payload byte is 12, with two 32-bit values at offsets 5 and 9;
  // the last ends at byte 13, hence the size check. memcpy is used because these offsets are not
  // aligned. The first match decides the result.
  auto leftSeen = [&] {
    for (const auto& p : station_.Received())
      if (p.first == 0x0020 && p.second.size() >= 13 && uint8_t(p.second[0]) == 12) {
        int32_t duration, speed;
        std::memcpy(&duration, &p.second[5], 4);
        std::memcpy(&speed, &p.second[9], 4);
        return duration == 500 && speed == 61;
      }
    return false;
  };
  EXPECT_TRUE(host.PumpUntil(leftSeen, 10000));

  // The relay restarts: the service re-makes the link, the control names its station again.
  StopRelay();
  // The service tells the viewer on the picture while the link is down.
  EXPECT_TRUE(host.PumpUntil([&] { return !overlay().empty(); }, 30000)) << "no overlay while the relay is down";
  // Counted while the relay is down, so a higher count later shows that the restarted relay has
  // reached the station.
  const int linksBefore = station_.Links();
  StartRelay();
  // Ends when OnNotify stores the id of the re-made link. The overlay and the picture are checked
  // only after the station side is linked too.
  ASSERT_TRUE(host.PumpUntil([&] { return g_newLink != -1; }, 60000)) << "link not re-made";
  ASSERT_TRUE(host.PumpUntil([&] { return station_.Links() > linksBefore; }, 20000));
  EXPECT_TRUE(host.PumpUntil([&] { return overlay().empty(); }, 20000)) << plat::WideToUtf8(overlay());
  PelidorTestChannelState s{};
  PelidorTestGetState(channel, &s);
  // More than ten further pictures are required, so one or two left over from before the restart
  // cannot pass for a running stream.
  const uint32_t before = s.picturesDecoded;
  EXPECT_TRUE(host.PumpUntil(
      [&] {
        PelidorTestGetState(channel, &s);
        return s.picturesDecoded > before + 10;
      },
      30000))
      << "picture did not come back";
  EXPECT_TRUE(host.PumpUntil(pictureMatches, 20000));

  // Stopping closes the re-made link.
  const int link = g_newLink;
  int param = 0;
  // The id answers with its parameter before the stop and with -1 after it, which shows that the
  // stop closed the new link and not just the old one.
  EXPECT_EQ(NetGetConnParam(link, &param), 0);
  EXPECT_EQ(param, 16);
  EXPECT_EQ(host.Call(L"ocxVideoStop", {}).value, 0);
  EXPECT_EQ(NetGetConnParam(link, &param), -1);
  // The callback is removed before the control is released, so that OnNotify is not called during
  // teardown.
  host.SetNetNotify(nullptr);
  host.Release();
}

TEST_F(EndToEnd, DesktopContainerShowsTheDecodedPicture) {
  StartRelay();
  ASSERT_TRUE(enginetest::WaitFor([&] { return station_.Links() >= 1; }, 20000));
  const std::string shot = folder_ + "/shot.png";
  plat::Process viewer;
  setenv("KV_REGISTRY_ROOT", root_.c_str(), 1);
  const std::wstring script = Script() + L"; connect(\"IRZ\")";
  {
    vextest::GtkChildEnv env;
    ASSERT_TRUE(viewer.Start("/usr/bin/xvfb-run",
                             {"-a", "-s", "-screen 0 800x600x24", KVVIEWER_PATH, "--size", "384x288", "--script",
                              plat::WideToUtf8(script), "--screenshot", shot, "--shot-after-paints", "75",
                              "--exit-after", "60000"}));
  }
  unsetenv("KV_REGISTRY_ROOT");
  ASSERT_EQ(viewer.Wait(90000), plat::kWaitObject0) << "kvviewer did not end";
  uint32_t code = 1;
  viewer.GetExitCode(&code);
  EXPECT_EQ(code, 0u);
  cv::Mat img = cv::imread(shot, cv::IMREAD_COLOR);  // B, G, R
  ASSERT_FALSE(img.empty());
  ASSERT_GE(img.cols, StationFake::kW);
  ASSERT_GE(img.rows, StationFake::kH);
  // The picture fills the area: compare it scaled back to the station's size.
  cv::Mat scaled;
  cv::resize(img, scaled, cv::Size(StationFake::kW, StationFake::kH), 0, 0, cv::INTER_AREA);
  const std::vector<uint8_t> ir = StationFake::IrView();
  EXPECT_LT(MeanDiff(scaled.data, ir.data(), StationFake::kW * StationFake::kH, 3, 4), 16.0);
}

}  // namespace

namespace {

TEST(KvRegSvrTest, RegistersAndUnregistersAsAPersonWould) {
  const std::string root = vextest::MakeTempDir("kvregsvr");
  setenv("KV_REGISTRY_ROOT", root.c_str(), 1);
  plat::SetRegistryRoot("");
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    bool registeredAfter;
  };
  // The cases share one store and run in this order, so each expected state builds on the one
  // before. The failed registrations come after the removal and must leave the store without the
  // class.
  const Case cases[] = {
      {{"-s", VEXILO_PATH}, 0, true},
      {{"-s", VEXILO_PATH}, 0, true},  // again: rewritten
      {{"-u", VEXILO_PATH}, 0, false},
      {{"-u", "-s", VEXILO_PATH}, 5, false},  // nothing left to remove
      {{"-s", "/nonexistent/libVexilo.so"}, 3, false},
      {{"-s", RELAY_NODE_PATH}, 3, false},  // not a module
      {{}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    plat::Process p;
    ASSERT_TRUE(p.Start(KVREGSVR_PATH, c.args));
    ASSERT_EQ(p.Wait(30000), plat::kWaitObject0);
    // 99 is not among the expected codes, so a code that was not filled in shows up as a failure.
    uint32_t code = 99;
    p.GetExitCode(&code);
    EXPECT_EQ(code, c.code);
    std::wstring progIdClass;
    EXPECT_EQ(plat::RegQueryValue(L"HKEY_CLASSES_ROOT\\VEXILO.VexiloCtrl.1\\CLSID", L"", &progIdClass),
              c.registeredAfter);
  }
  unsetenv("KV_REGISTRY_ROOT");
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
