// The desktop container as a person sees it, under a virtual X server: its
// state line through a station outage, a reconnect from its own fields, its
// keys, words and snapshots, and the picture following the head. The window
// is driven through --commands and photographed whole; its state and status
// lines are read from its standard output, and the pixels are checked.
#include <cmath>
#include <cstdio>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>

#include "platform/Path.h"
#include "tests/TestPorts.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/kvviewer/PipedChild.h"
#include "tests/viewer/StationFake.h"
#include "tests/viewer/VexiloFixture.h"

namespace {

using kvtest::PipedChild;
using vextest::StationFake;

// Mean absolute difference per colour byte of two pictures, over the part
// from the top left that both have (a line of text may wrap onto more).
double MeanDiff(const cv::Mat& a, const cv::Mat& b) {
  const cv::Rect both(0, 0, std::min(a.cols, b.cols), std::min(a.rows, b.rows));
  cv::Mat d;
  cv::absdiff(a(both), b(both), d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// The played station's IR view as the window would show it at `size`.
cv::Mat IrView(cv::Size size) {
  std::vector<uint8_t> bgrx = StationFake::IrView();
  cv::Mat four(StationFake::kH, StationFake::kW, CV_8UC4, bgrx.data()), three, scaled;
  cv::cvtColor(four, three, cv::COLOR_BGRA2BGR);
  cv::resize(three, scaled, size, 0, 0, cv::INTER_AREA);
  return scaled;
}

struct Shot {
  cv::Mat image;
  cv::Rect picture, state;
  cv::Mat Picture() const { return image(picture); }
  cv::Mat State() const { return image(state); }
};

class WindowTest : public vextest::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    folder_ = vextest::MakeTempDir("kvviewerwin");
    ASSERT_EQ(vextest::RunEntry("DllRegisterServer"), S_OK);
    stationPort_ = testports::FreePort();
    relayPort_ = testports::FreePort();
  }
  void TearDown() override {
    viewer_.Stop(10000, SIGTERM);
    relay_.Stop(5000, SIGTERM);
    station_.reset();
    std::system(("rm -rf " + folder_).c_str());
    RegistryFixture::TearDown();
  }

  void StartFakeStation() {
    station_.reset(new StationFake);
    // The port may be held a moment after the last station closed it.
    ASSERT_TRUE(enginetest::WaitFor(
        [&] {
          if (station_->Start(stationPort_)) return true;
          station_.reset(new StationFake);
          return false;
        },
        20000));
  }
  void StartRelayNode() {
    setenv("KV_APP_FOLDER", (folder_ + "/").c_str(), 1);
    ASSERT_TRUE(relay_.Start(RELAY_NODE_PATH, {std::to_string(relayPort_), "127.0.0.1", std::to_string(stationPort_)}));
    unsetenv("KV_APP_FOLDER");
    ASSERT_TRUE(enginetest::WaitFor([&] { return station_->Links() >= 1; }, 30000))
        << "relay never reached the station";
  }
  std::string Script(const char* kind) {
    return "setServerIP(\"127.0.0.1\"); setServerPort(\"" + std::to_string(relayPort_) +
           "\"); setMonitorIP(\"127.0.0.1\"); setMonitorPort(\"" + std::to_string(stationPort_) + "\"); connect(\"" +
           kind + "\")";
  }
  void StartViewer(const std::string& script) {
    setenv("KV_REGISTRY_ROOT", root_.c_str(), 1);
    std::vector<std::string> args{"-a", "-s", "-screen 0 800x600x24", KVVIEWER_PATH, "--size", "384x288", "--commands"};
    if (!script.empty()) args.insert(args.end(), {"--script", script});
    {
      vextest::GtkChildEnv env;
      ASSERT_TRUE(viewer_.Start("/usr/bin/xvfb-run", args));
    }
    unsetenv("KV_REGISTRY_ROOT");
  }

  // Index of the first line from `from` on that starts with `prefix`; fails
  // the test after `ms`.
  int Expect(PipedChild& c, const std::string& prefix, int ms, size_t from = 0) {
    int i = c.WaitPrefix(prefix, ms, from);
    EXPECT_GE(i, 0) << "no line \"" << prefix << "...\" in:\n" << c.Output();
    return i;
  }
  int ExpectState(const std::string& prefix, int ms, size_t from = 0) {
    return Expect(viewer_, "state: " + prefix, ms, from);
  }
  int ExpectStatus(const std::string& prefix, int ms, size_t from = 0) {
    return Expect(viewer_, "status: " + prefix, ms, from);
  }
  // Runs one command and waits for its answer.
  void Command(const std::string& line) {
    const size_t from = viewer_.LineCount();
    viewer_.Write(line);
    Expect(viewer_, "done " + line, 30000, from);
  }

  Shot TakeShot(const std::string& name) {
    Shot s;
    const std::string file = folder_ + "/" + name + ".png";
    const size_t from = viewer_.LineCount();
    viewer_.Write("shot " + file);
    const int i = Expect(viewer_, "shot saved " + file, 30000, from);
    if (i < 0) return s;
    int px, py, pw, ph, sx, sy, sw, sh;
    const std::string line = viewer_.Line(i).substr(("shot saved " + file).size());
    EXPECT_EQ(
        std::sscanf(line.c_str(), " picture %d %d %d %d state %d %d %d %d", &px, &py, &pw, &ph, &sx, &sy, &sw, &sh), 8)
        << line;
    s.image = cv::imread(file, cv::IMREAD_COLOR);
    EXPECT_FALSE(s.image.empty());
    const cv::Rect all(0, 0, s.image.cols, s.image.rows);
    s.picture = cv::Rect(px, py, pw, ph) & all;
    s.state = cv::Rect(sx, sy, sw, sh) & all;
    return s;
  }

  std::string folder_;
  int stationPort_ = 0, relayPort_ = 0;
  std::unique_ptr<StationFake> station_;
  PipedChild relay_, viewer_;
};

// During an outage of the station the last picture stays, and the state line
// says for how long no picture came; after it the line says connected again.
TEST_F(WindowTest, StateLineThroughAStationOutage) {
  StartFakeStation();
  StartRelayNode();
  StartViewer(Script("IRZ"));
  int at = ExpectState("connected, ", 60000);
  ASSERT_GE(at, 0);
  EXPECT_NE(viewer_.Line(at), "state: connected, 0 fps");
  Shot live = TakeShot("live");
  ASSERT_FALSE(live.image.empty());
  EXPECT_LT(MeanDiff(live.Picture(), IrView(live.picture.size())), 16.0);

  station_.reset();
  at = viewer_.WaitLine(
      [](const std::string& l) {
        int s = 0;
        return std::sscanf(l.c_str(), "state: no picture for %d s", &s) == 1 && s >= 3;
      },
      30000, size_t(at));
  ASSERT_GE(at, 0) << viewer_.Output();
  Shot frozen = TakeShot("frozen");
  ASSERT_FALSE(frozen.image.empty());
  EXPECT_LT(MeanDiff(frozen.Picture(), live.Picture()), 3.0) << "the last picture stays";
  const double changed = MeanDiff(frozen.State(), live.State());
  EXPECT_GT(changed, 2.0) << "the state line looks the same";

  // The relay makes its link to the station again (10 s) and the pictures come back.
  StartFakeStation();
  at = ExpectState("connected, ", 120000, size_t(at));
  ASSERT_GE(at, 0);
  Shot back = TakeShot("back");
  ASSERT_FALSE(back.image.empty());
  EXPECT_LT(MeanDiff(back.Picture(), IrView(back.picture.size())), 16.0);
  EXPECT_LT(MeanDiff(back.State(), live.State()), MeanDiff(back.State(), frozen.State()))
      << "the state line does not read as before the outage";

  // When the relay itself goes, the service's notice adds what the viewer saw.
  relay_.Stop();
  ExpectState("no picture for ", 30000, size_t(at));
  ASSERT_GE(viewer_.WaitLine(
                [](const std::string& l) {
                  return l.rfind("state: no picture for ", 0) == 0 &&
                         l.find("; the link to the relay was lost, reconnecting") != std::string::npos;
                },
                30000, size_t(at)),
            0)
      << viewer_.Output();
}

// A refused connect says so; the window's own fields connect, and connect
// again while connected. Its keys, its words and its snapshots.
TEST_F(WindowTest, ConnectsFromItsFieldsAndSaysWhatEachCallDid) {
  StartFakeStation();
  StartRelayNode();
  StartViewer("");
  ASSERT_GE(ExpectState("not connected", 60000), 0);
  // A snapshot before any picture writes nothing, and says so.
  const std::string early = folder_ + "/early.png";
  Command("save " + early);
  size_t from = viewer_.LineCount();
  Command("press photoCCD");
  ExpectStatus("snapshot: nothing was written to " + early, 10000, from);
  EXPECT_FALSE(plat::FileExists(early));

  const int dead = testports::FreePort();
  const std::string station = "127.0.0.1:" + std::to_string(stationPort_);
  Command("set relay 127.0.0.1:" + std::to_string(dead));
  Command("set station " + station);
  from = viewer_.LineCount();
  Command("press connect");
  ExpectState("connect refused: no relay answers at 127.0.0.1:" + std::to_string(dead), 30000, from);
  ExpectStatus("connect refused: connection error", 30000, from);
  Shot refused = TakeShot("refused");
  ASSERT_FALSE(refused.image.empty());
  EXPECT_GT(MeanDiff(refused.Picture(), IrView(refused.picture.size())), 30.0) << "a picture without a connection";

  // A station the relay does not know: the relay answers, no picture comes.
  const std::string relay = "127.0.0.1:" + std::to_string(relayPort_);
  const std::string unknown = "127.0.0.1:" + std::to_string(dead);
  Command("set relay " + relay);
  Command("set station " + unknown);
  from = viewer_.LineCount();
  Command("press connect");
  ExpectState("connected to the relay " + relay + ", waiting for the picture", 30000, from);
  ExpectState("connected to the relay " + relay + ", no picture for 10 s; is the station " + unknown +
                  " linked to this relay?",
              60000, from);

  Command("set station " + station);
  from = viewer_.LineCount();
  Command("press connect");
  Expect(viewer_, "title: kvviewer - relay " + relay + ", station " + station + ", IR", 30000, from);
  ASSERT_GE(ExpectState("connected, ", 60000, from), 0);
  Shot live = TakeShot("live");
  ASSERT_FALSE(live.image.empty());
  EXPECT_LT(MeanDiff(live.Picture(), IrView(live.picture.size())), 16.0);
  EXPECT_GT(MeanDiff(live.State(), refused.State()), 2.0);

  // Each status line tells this call's result, and a refusal only for a refusal.
  struct Step {
    const char* command;
    const char* status;
    uint16_t packet;  // what the station receives, 0 for nothing
  } steps[] = {
      {"key Right", "opRight refused: Manual control is not open", 0},
      {"press startOp", "manual control on", 0},
      {"key Right", "pan right sent", 0x0020},
      {"key Left", "pan left sent", 0x0020},
      {"key plus", "focus far sent", 0x0021},
      {"key minus", "focus near sent", 0x0021},
      {"press opAuto", "auto focus sent", 0x0021},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    auto count = [&] {
      int n = 0;
      for (const auto& p : station_->Received()) n += p.first == s.packet;
      return n;
    };
    const int before = count();
    from = viewer_.LineCount();
    Command(s.command);
    const int i = ExpectStatus(s.status, 10000, from);
    EXPECT_EQ(viewer_.Line(i), std::string("status: ") + s.status);
    if (s.packet) {
      EXPECT_TRUE(enginetest::WaitFor([&] { return count() > before; }, 10000));
    }
  }

  // Snapshots: where one went, or that nothing was written.
  const std::string png = folder_ + "/snap.png", tif = folder_ + "/snap.tif";
  Command("save " + png);
  from = viewer_.LineCount();
  Command("press photoCCD");
  ExpectStatus("snapshot saved to " + png, 10000, from);
  cv::Mat snap = cv::imread(png, cv::IMREAD_COLOR);
  ASSERT_FALSE(snap.empty());
  EXPECT_LT(MeanDiff(snap, IrView(snap.size())), 16.0);
  Command("save " + tif);
  from = viewer_.LineCount();
  Command("press photoCCD");
  ExpectStatus("snapshot: nothing was written to " + tif, 10000, from);
  EXPECT_FALSE(plat::FileExists(tif));

  // Connect while connected: the connection is stopped first, then made again.
  from = viewer_.LineCount();
  const int links = station_->Links();
  Command("press connect");
  const int stopped = ExpectState("video stopped", 10000, from);
  ASSERT_GE(ExpectState("connected, ", 60000, size_t(stopped)), 0);
  ExpectStatus("connected to the relay " + relay + ", asked for the station " + station, 10000, from);
  EXPECT_EQ(station_->Links(), links) << "the relay's link to the station stays";
  Shot again = TakeShot("again");
  ASSERT_FALSE(again.image.empty());
  EXPECT_LT(MeanDiff(again.Picture(), IrView(again.picture.size())), 16.0);

  // The window shrinks below its start size; the picture fills what is left.
  Command("resize 300 240");
  Shot small;
  ASSERT_TRUE(enginetest::WaitFor(
      [&] {
        small = TakeShot("small");
        return !small.image.empty() && small.image.cols < 384 && small.picture.height < 288 && small.picture.height > 0;
      },
      20000))
      << small.image.cols << "x" << small.image.rows;
  EXPECT_LT(MeanDiff(small.Picture(), IrView(small.picture.size())), 20.0);
}

// The container's words on the command line: its help on standard output,
// a wrong option refused with the usage, a failed dispatch by code and name.
TEST_F(WindowTest, CommandLineWords) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    int exitCode;
    bool withStderr;
    std::vector<std::string> lines;  // prefixes of lines that must be printed
  } cases[] = {
      {{"--help"},
       false,
       0,
       false,
       {"usage: kvviewer", "  setServerIP(\"A.B.C.D\")", "  connect(\"IR\"|\"IRZ\"|\"CCD\"|\"CCDZ\")  ocxVideoStop()",
        "  KV_REGISTRY_ROOT", "  --commands"}},
      {{"--bogus"}, false, 2, true, {"usage: kvviewer"}},
      {{"--script", "noSuchMethod()"},
       true,
       1,
       true,
       {"kvviewer: script: noSuchMethod: dispatch failed, 0x80020006 (DISP_E_UNKNOWNNAME)"}},
      {{"--script", "setServerIP(\"127.0.0.1\", \"1\")"},
       true,
       1,
       true,
       {"kvviewer: script: setServerIP: dispatch failed, 0x8002000E (DISP_E_BADPARAMCOUNT)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    std::string exe = KVVIEWER_PATH;
    if (c.display) {
      args.insert(args.begin(), {"-a", "-s", "-screen 0 800x600x24", KVVIEWER_PATH});
      exe = "/usr/bin/xvfb-run";
    }
    PipedChild p;
    setenv("KV_REGISTRY_ROOT", root_.c_str(), 1);
    {
      vextest::GtkChildEnv env;
      ASSERT_TRUE(p.Start(exe, args, c.withStderr));
    }
    unsetenv("KV_REGISTRY_ROOT");
    for (const std::string& l : c.lines) Expect(p, l, 60000);
    const int status = p.Stop(60000, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << p.Output();
  }
}

// How well b(x, y) matches a(x + dx, y + dy) where they overlap: 1 minus
// their normalised correlation, so that the IR palette's own gain and level,
// which follow the scene in view, do not count.
double ShiftCost(const cv::Mat& a, const cv::Mat& b, int dx, int dy) {
  const int w = a.cols - std::abs(dx), h = a.rows - std::abs(dy);
  if (w < a.cols / 3 || h < a.rows / 3) return 2;
  cv::Rect ra(std::max(dx, 0), std::max(dy, 0), w, h), rb(std::max(-dx, 0), std::max(-dy, 0), w, h);
  cv::Mat r;
  cv::matchTemplate(a(ra), b(rb), r, cv::TM_CCOEFF_NORMED);
  return 1.0 - r.at<float>(0, 0);
}
// The best shift along one axis, with `other` along the other.
int BestShift(const cv::Mat& a, const cv::Mat& b, bool horizontal, int range, int other = 0) {
  int best = 0;
  double cost = 1e9;
  for (int s = -range; s <= range; ++s) {
    const double c = horizontal ? ShiftCost(a, b, s, other) : ShiftCost(a, b, other, s);
    if (c < cost) {
      cost = c;
      best = s;
    }
  }
  return best;
}
cv::Mat Grey(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

// The sample host's station sees its site through its simulated head: each
// pan moves the picture as far as the head turned, 3 pixels a unit.
TEST_F(WindowTest, PictureFollowsTheHead) {
  constexpr double kPixelsPerUnit = 3.0;
  PipedChild station;
  ASSERT_TRUE(station.Start(KVHOST_PATH, {"station", "--port", std::to_string(stationPort_), "--udp-port", "0",
                                          "--app-folder", folder_ + "/station"}));
  ASSERT_GE(Expect(station, "station ready", 60000), 0);
  ASSERT_TRUE(
      relay_.Start(KVHOST_PATH, {"relay", "--port", std::to_string(relayPort_), "--app-folder", folder_ + "/relay",
                                 "--station", "127.0.0.1:" + std::to_string(stationPort_)}));
  ASSERT_GE(Expect(relay_, "relay linked", 60000), 0);
  StartViewer(Script("IR"));
  ASSERT_GE(ExpectState("connected, ", 60000), 0);
  Command("press startOp");

  // The head's position once it is still, from the station's log.
  auto still = [&](size_t from, double* pan, double* tilt) {
    const int i = station.WaitLine(
        [](const std::string& l) { return l.find(" still") != std::string::npos && l.rfind("head pan=", 0) == 0; },
        30000, from);
    return i >= 0 && std::sscanf(station.Line(i).c_str(), "head pan=%lf tilt=%lf", pan, tilt) == 2 ? i : -1;
  };
  double pan0, tilt0;
  int at = still(0, &pan0, &tilt0);
  ASSERT_GE(at, 0) << station.Output();

  struct Move {
    const char* key;
    bool horizontal;
  } moves[] = {{"Right", true}, {"Down", false}};
  Shot before = TakeShot("head0");
  ASSERT_FALSE(before.image.empty());
  for (const Move& m : moves) {
    SCOPED_TRACE(m.key);
    const size_t from = station.LineCount();
    Command(std::string("key ") + m.key);
    double pan1, tilt1;
    // The first line after the command may still be the old position.
    at = station.WaitLine(
        [&](const std::string& l) {
          double p, t;
          return std::sscanf(l.c_str(), "head pan=%lf tilt=%lf still", &p, &t) == 2 &&
                 l.find(" still") != std::string::npos && (std::fabs(p - pan0) > 1 || std::fabs(t - tilt0) > 1);
        },
        30000, from);
    ASSERT_GE(at, 0) << station.Output();
    std::sscanf(station.Line(at).c_str(), "head pan=%lf tilt=%lf", &pan1, &tilt1);
    // Panning right moves the content left; tilting up moves it down.
    const int expected = static_cast<int>(
        std::lround(m.horizontal ? (pan1 - pan0) * kPixelsPerUnit : -(tilt1 - tilt0) * kPixelsPerUnit));
    ASSERT_GT(std::abs(expected), 10) << "the head hardly moved";
    Shot after;
    int shift = 0, across = 0;
    // Frames still on their way show the old aim: look again until they arrive.
    enginetest::WaitFor(
        [&] {
          after = TakeShot(std::string("head-") + m.key);
          if (after.image.empty() || after.picture.size() != before.picture.size()) return false;
          const cv::Mat a = Grey(before.Picture()), b = Grey(after.Picture());
          shift = BestShift(a, b, m.horizontal, 160);
          across = BestShift(a, b, !m.horizontal, 20, shift);
          return std::abs(shift - expected) <= 4;
        },
        30000);
    EXPECT_NEAR(shift, expected, 4) << station.Line(at);
    EXPECT_NEAR(across, 0, 4);
    // What stays in view matches closely once shifted back.
    const cv::Mat a = Grey(before.Picture()), b = Grey(after.Picture());
    const double moved = m.horizontal ? ShiftCost(a, b, shift, 0) : ShiftCost(a, b, 0, shift);
    EXPECT_LT(moved, 0.1);
    EXPECT_GT(ShiftCost(a, b, 0, 0), 3 * moved) << "the pictures hardly differ";
    before = after;
    pan0 = pan1;
    tilt0 = tilt1;
  }
  station.Stop(10000, SIGTERM);
  if (HasFailure()) std::system(("cp -r " + folder_ + " " + folder_ + ".kept").c_str());
}

}  // namespace
