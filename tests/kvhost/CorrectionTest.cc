// The pan-tilt correction in a closed loop: a kvhost station with its
// simulated head and cameras in a process of its own, and this process as
// the host that holds the reference picture and a CCD channel bound to a
// direct link. The head is moved off the reference aim; the correction's
// commands travel over loopback, the station turns its head, the picture
// follows, and the loop ends when the area is back inside the dead zone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "imaging/PTZCorrect.h"
#include "imaging/PTZCorrectTest.h"
#include "platform/Path.h"
#include "service/LibraryLife.h"
#include "service/NetExports.h"
#include "tests/kvhost/KvHostProc.h"
#include "tools/kvhost/Child.h"
#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/StationView.h"

namespace {

bool Starts(const std::string& l, const char* p) { return l.rfind(p, 0) == 0; }
bool IsHead(const std::string& l) { return Starts(l, "head pan="); }
// The stop that closes each moving cycle of the correction.
bool IsCycleStop(const std::string& l) { return Starts(l, "command pan-tilt stop duration=0 speed=16"); }
bool IsStillHead(const std::string& l) { return IsHead(l) && l.find("still") != l.npos; }
bool IsMove(const std::string& l) { return Starts(l, "command pan-tilt ") && l.find(" stop ") == l.npos; }

struct Head {
  double pan = NAN, tilt = NAN;
};
Head ParseHead(const std::string& l) {
  Head h;
  std::sscanf(l.c_str(), "head pan=%lf tilt=%lf", &h.pan, &h.tilt);
  return h;
}

// The T1 transformer's bushings and the breaker columns beside it.
constexpr MatchArea kArea = {120, 70, 264, 200};
constexpr int kDeadZone = 5;  // offsets below this count as centred

class ClosedLoopCorrection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    setenv("KVHOST_WITH_PARENT", "1", 1);  // the station ends with the test
    const int port = kvhost::PickFreePort();
    std::string why, line;
    ASSERT_TRUE(station_.Start(KVHOST_EXE,
                               {"station", "--port", std::to_string(port), "--udp-port", "0", "--app-folder",
                                dir_.path() + "station"},
                               dir_.path() + "station.out", &why))
        << why;
    ASSERT_TRUE(station_.WaitLine(0, [](const std::string& l) { return Starts(l, "station ready"); }, 30000, &line))
        << "the station did not start";
    // This process's own application folder, for what the station says
    // about itself.
    plat::SetAppFolder(dir_.path() + "host/");
    KvServiceAttach();
    SetWorkMode(ClientMode);
    NetSetListenPort(0);
    NetSetUdpPort(0);
    ASSERT_EQ(NetStart(), 0);
    started_ = true;
    ASSERT_TRUE(view_.Open({"127.0.0.1", port}, &why)) << why;
    ASSERT_TRUE(view_.WaitPictures(10, 30000)) << "no CCD picture from the station";
  }
  void TearDown() override {
    PTZCorrectTestSetBeforeMatchHook(nullptr);
    PTZCorrectTestSetWaitMs(2000);
    view_.Close();
    if (started_) {
      NetStop();
      KvServiceDetach();
    }
    plat::SetAppFolder("");
    unsetenv("KVHOST_WITH_PARENT");
  }

  // The head has stopped after the move reported at line `move` and the
  // channel shows where it stopped.
  bool SettleAfter(size_t move) {
    return station_.WaitLine(move + 1, IsStillHead, 20000, nullptr) && view_.WaitPictures(4, 20000);
  }
  // Sends a move and waits until the head has made it.
  template <typename Fn>
  bool Move(Fn send) {
    size_t mark = station_.Mark(), at = 0;
    return send() == 0 && station_.WaitLine(mark, IsMove, 10000, nullptr, &at) && SettleAfter(at);
  }
  Head Now() { return ParseHead(station_.LastLine(IsHead)); }
  size_t Count(bool (*match)(const std::string&)) {
    size_t n = 0, at = 0;
    for (size_t from = 0; station_.WaitLine(from, match, 0, nullptr, &at); from = at + 1) ++n;
    return n;
  }

  kvtest::TempFolder dir_{"correction"};
  kvhost::Child station_{"station", nullptr};
  kvhost::StationView view_;
  bool started_ = false;

 public:
  // Correction thread, before each match: the cycle's commands have reached
  // the station, its head is still and the channel shows it.
  void BeforeMatch() {
    if (matches_++ == 0) return;
    size_t stop = 0, move = 0;
    if (!station_.WaitLine(cursor_, IsCycleStop, 30000, nullptr, &stop)) return;
    for (size_t from = cursor_, at = 0; from < stop && station_.WaitLine(from, IsMove, 0, nullptr, &at) && at < stop;
         from = at + 1)
      move = at;
    cursor_ = stop + 1;
    SettleAfter(move);
  }
  size_t matches_ = 0, cursor_ = 0;
};

ClosedLoopCorrection* g_test = nullptr;
void BeforeEachMatch(int) { g_test->BeforeMatch(); }

TEST_F(ClosedLoopCorrection, HeadComesBackUntilTheAreaIsInsideTheDeadZone) {
  const std::string reference = dir_.path() + "reference.png";
  ASSERT_TRUE(station_.WaitLine(0, IsStillHead, 20000, nullptr));
  ASSERT_TRUE(view_.WaitPictures(4, 20000));
  const Head start = Now();
  ASSERT_TRUE(view_.Snapshot(reference));
  int dx = 99, dy = 99;
  ASSERT_TRUE(view_.AreaOffset(reference, kArea, &dx, &dy));
  EXPECT_LT(std::abs(dx) + std::abs(dy), 2) << "the reference does not match itself";

  // Off the reference aim: left by 8 units and up by 4.8. The content moves
  // right and down.
  ASSERT_TRUE(Move([&] { return PTZLeft(view_.Channel(), 500, 16); }));
  ASSERT_TRUE(Move([&] { return PTZUp(view_.Channel(), 300, 16); }));
  const Head off = Now();
  EXPECT_NEAR(off.pan, start.pan - 8, 3);
  EXPECT_NEAR(off.tilt, start.tilt + 4.8, 3);
  ASSERT_TRUE(view_.AreaOffset(reference, kArea, &dx, &dy));
  EXPECT_GE(dx, 3 * kDeadZone) << "pan left moves the content right";
  EXPECT_GE(dy, 2 * kDeadZone) << "tilt up moves the content down";

  g_test = this;
  const size_t mark = station_.Mark();
  cursor_ = mark;
  PTZCorrectTestSetBeforeMatchHook(BeforeEachMatch);
  PTZCorrectTestSetWaitMs(400);
  const size_t stopsBefore = Count(IsCycleStop);
  ASSERT_TRUE(view_.Correct(reference, kArea, 120000)) << "the correction did not end";

  // It ended centred (with PTZStop, which sends speed 0) within the cycle
  // limit, and the area lies inside the dead zone again.
  EXPECT_TRUE(station_.WaitLine(mark, [](const std::string& l) { return Starts(l, "command pan-tilt stop duration=0 speed=0"); },
                                10000, nullptr));
  const size_t cycles = Count(IsCycleStop) - stopsBefore;
  EXPECT_GE(cycles, 2u);
  EXPECT_LE(cycles, 25u);
  ASSERT_TRUE(view_.WaitPictures(4, 20000));
  ASSERT_TRUE(view_.AreaOffset(reference, kArea, &dx, &dy));
  EXPECT_LT(std::abs(dx), kDeadZone);
  EXPECT_LT(std::abs(dy), kDeadZone);
  const Head end = Now();
  EXPECT_NEAR(end.pan, start.pan, 2.0);
  EXPECT_NEAR(end.tilt, start.tilt, 2.0);
  // The first cycle turned the head back: right, then down.
  auto isStep = [](const std::string& l) { return Starts(l, "command pan-tilt ") && l.find(" duration=100 ") != l.npos; };
  std::string first, second;
  size_t at = 0;
  ASSERT_TRUE(station_.WaitLine(mark, isStep, 0, &first, &at));
  ASSERT_TRUE(station_.WaitLine(at + 1, isStep, 0, &second));
  EXPECT_TRUE(Starts(first, "command pan-tilt right ")) << first;
  EXPECT_TRUE(Starts(second, "command pan-tilt down ")) << second;
}

}  // namespace
