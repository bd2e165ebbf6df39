#include "devices/PTZControl.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/devices/SimLine.h"

// Reads the controller's timed-stop state.
struct PTZControlTestPeer {
  static int StopDelay(CPTZControl* c) {
    std::lock_guard<std::mutex> g(c->m_lock);
    return c->m_nStopDelay;
  }
  // Milliseconds until the pending stop, -1 when none is pending.
  static int64_t StopDueInMs(CPTZControl* c) {
    // The flag and the deadline are read under one lock, so they belong to the same move even if
    // another thread changes them.
    std::lock_guard<std::mutex> g(c->m_lock);
    if (!c->m_stopPending) return -1;
    // The cast cuts towards zero, so 499.6 ms left reads as 499.
    return std::chrono::duration_cast<std::chrono::milliseconds>(c->m_stopAt - CPTZControl::Clock::now()).count();
  }
  // The pending stop's deadline on the clock of ptzsim::NowMs, -1 when none.
  static int64_t StopDeadlineMs(CPTZControl* c) {
    std::lock_guard<std::mutex> g(c->m_lock);
    if (!c->m_stopPending) return -1;
    // Rounded down to whole milliseconds. A move of 500 ms begun after a time stamp t0 still gives
    // at least t0 + 500, so the tests can compare without slack on that side.
    return std::chrono::duration_cast<std::chrono::milliseconds>(c->m_stopAt.time_since_epoch()).count();
  }
};

namespace {

using devtest::Bytes;
using devtest::Hex;
using devtest::HexOf;
using ptzsim::NowMs;

constexpr int kPort = 42;
// How late a loaded machine may run a timed write; the early bounds are exact.
constexpr int64_t kLateMs = 250;
// Head frames are 0xFF, address 2, two command bytes, pan speed, tilt speed and a checksum, the
// low byte of the sum of the five bytes between. For kLeft16 that is 02 + 00 + 04 + 10 + 00 = 16
// (hex), with 0x10 as speed 16.
const Bytes kStop = {0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Bytes kLeft16 = {0xFF, 0x02, 0x00, 0x04, 0x10, 0x00, 0x16};
const Bytes kRight16 = {0xFF, 0x02, 0x00, 0x02, 0x10, 0x00, 0x14};
const Bytes kUp16 = {0xFF, 0x02, 0x00, 0x08, 0x00, 0x10, 0x1A};
// Lens frames have the same layout but address 1, which also shifts the checksum: the stop ends in
// 01 here and in 02 for the head.
const Bytes kLensStop = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kTele = {0xFF, 0x01, 0x00, 0x20, 0x00, 0x00, 0x21};
const Bytes kWide = {0xFF, 0x01, 0x00, 0x40, 0x00, 0x00, 0x41};
// For presets the last data byte is the preset number, here 1: 01 + 03 + 01 = 05 to set it, 01 +
// 07 + 01 = 09 to go to it.
const Bytes kLensSet1 = {0xFF, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05};
const Bytes kLensGo1 = {0xFF, 0x01, 0x00, 0x07, 0x00, 0x01, 0x09};

class PTZControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Open());
    plat::SetSerialDevicePath(kPort, sim_.SlavePath());
    ASSERT_EQ(OpenCtrlCom(kPort), 0);
    ctrl_ = CPTZControl::GetInstance();
    ASSERT_NE(ctrl_, nullptr);
  }
  void TearDown() override {
    CPTZControl::FreeInstance();
    plat::SetSerialDevicePath(kPort, "");
    CPTZControl::ms_ptz_ccd_com_port = 2;
    sim_.Close();
  }
  // Sends the marker and returns what the head got before it.
  std::vector<std::string> UpToMarker() {
    return devtest::UpToMarker(sim_, [this] { EXPECT_EQ(ctrl_->PZTSetPresetAddr(0x77, 0), 1); });
  }
  // True once `done` holds; false after timeoutMs.
  template <typename F>
  static bool WaitUntil(F done, int timeoutMs = 5000) {
    int64_t end = NowMs() + timeoutMs;
    while (!done()) {
      if (NowMs() >= end) return false;
      usleep(1000);
    }
    return true;
  }
  void SleepUntil(int64_t ms) {
    int64_t left = ms - NowMs();
    if (left > 0) usleep(static_cast<useconds_t>(left * 1000));
  }

  ptzsim::SimHead sim_;
  // Not owned: FreeInstance destroys the object. A test that frees the controller itself must
  // fetch the pointer anew before using it.
  CPTZControl* ctrl_ = nullptr;
};

struct ImmediateCase {
  const char* what;
  std::function<int(CPTZControl*)> call;
  int result;
  // Expected frames in order, without the marker; an empty list means that nothing may be written.
  std::vector<Bytes> frames;
};

TEST_F(PTZControlTest, CommandsWriteTheirFramesAtOnce) {
  // Captures by value, since the returned closure outlives these parameters. The duration is fixed
  // at 0, so these moves time no stop.
  auto cmd = [](int c, int preset, int speed) {
    return [=](CPTZControl* p) { return p->SendPTZCmd(c, preset, 0, speed); };
  };
  // Directions are bits of the fourth byte: 08 up, 10 down, 04 left, 02 right, and diagonals join
  // two, as 0C for left-up, and fill both speed bytes. Values keep just their low byte: speed 300
  // goes out as 2C (300 - 256 = 44) and preset 260 as 04. The checksum wraps too: 02 + 12 + FF +
  // FF = 212, sent as 12. Reset ignores its preset argument of 9 and goes to preset 31 (1F).
  const ImmediateCase cases[] = {
      {"up 63", cmd(10, 0, 63), 1, {{0xFF, 0x02, 0x00, 0x08, 0x00, 0x3F, 0x49}}},
      {"down 1", cmd(11, 0, 1), 1, {{0xFF, 0x02, 0x00, 0x10, 0x00, 0x01, 0x13}}},
      {"left 16", cmd(12, 0, 16), 1, {kLeft16}},
      {"right 300", cmd(13, 0, 300), 1, {{0xFF, 0x02, 0x00, 0x02, 0x2C, 0x00, 0x30}}},
      {"left-up 5", cmd(15, 0, 5), 1, {{0xFF, 0x02, 0x00, 0x0C, 0x05, 0x05, 0x18}}},
      {"left-down 32", cmd(16, 0, 32), 1, {{0xFF, 0x02, 0x00, 0x14, 0x20, 0x20, 0x56}}},
      {"right-up 63", cmd(17, 0, 63), 1, {{0xFF, 0x02, 0x00, 0x0A, 0x3F, 0x3F, 0x8A}}},
      {"right-down 255", cmd(18, 0, 255), 1, {{0xFF, 0x02, 0x00, 0x12, 0xFF, 0xFF, 0x12}}},
      {"set preset 0", cmd(1, 0, 0), 1, {{0xFF, 0x02, 0x00, 0x03, 0x00, 0x00, 0x05}}},
      {"set preset 260", cmd(1, 260, 0), 1, {{0xFF, 0x02, 0x00, 0x03, 0x00, 0x04, 0x09}}},
      {"go to preset 5", cmd(2, 5, 0), 1, {{0xFF, 0x02, 0x00, 0x07, 0x00, 0x05, 0x0E}}},
      {"clear preset 7", cmd(3, 7, 0), 1, {{0xFF, 0x02, 0x00, 0x05, 0x00, 0x07, 0x0E}}},
      {"reset", cmd(14, 9, 9), 1, {{0xFF, 0x02, 0x00, 0x07, 0x00, 0x1F, 0x28}}},
      {"codes 4 to 9, 19, -1",
       [](CPTZControl* p) {
         int r = 1;
         // Codes without a frame still report 1; a single 0 would clear r for good. They get a
         // duration of 100 ms, which must not time a stop either.
         for (int c : {4, 5, 6, 7, 8, 9, 19, -1, 255}) r &= p->SendPTZCmd(c, 1, 100, 16);
         return r;
       },
       1, {}},
      {"helper set 9", [](CPTZControl* p) { return p->PZTSetPresetAddr(9, 0); }, 1,
       {{0xFF, 0x02, 0x00, 0x03, 0x00, 0x09, 0x0E}}},
      {"helper go to 200",
       [](CPTZControl* p) {
         // The wrapper supplies the 0 itself, so this row tests the frame and not a result.
         p->PZTGotoPresetAddr(200, 0);
         return 0;
       },
       0, {{0xFF, 0x02, 0x00, 0x07, 0x00, 0xC8, 0xD1}}},
      {"helper clear 31",
       [](CPTZControl* p) {
         p->PZTClearPresetAddr(31, 0);
         return 0;
       },
       0, {{0xFF, 0x02, 0x00, 0x05, 0x00, 0x1F, 0x26}}},
      {"IR lens actions 1 to 4 and others",
       [](CPTZControl* p) {
         int r = 1;
         // Actions 5 to 9 are left out because they do send frames; the lens test below covers
         // them.
         for (int a : {0, 1, 2, 3, 4, 10, -1}) r &= p->Send_IR_CCD_Cmd(a, 0);
         return r;
       },
       1, {}},
  };
  for (const ImmediateCase& c : cases) {
    // Drops what the previous row left behind, its marker included.
    sim_.ClearFrames();
    EXPECT_EQ(c.call(ctrl_), c.result) << c.what;
    EXPECT_EQ(UpToMarker(), HexOf(c.frames)) << c.what;
  }
  // No move of the table had a duration: nothing stops the head later.
  EXPECT_EQ(PTZControlTestPeer::StopDueInMs(ctrl_), -1);
}

TEST_F(PTZControlTest, TimedMoveIsStoppedTwiceAtItsDeadline) {
  int64_t t0 = NowMs();
  EXPECT_EQ(ctrl_->SendPTZCmd(12, 0, 500, 16), 1);
  int64_t t1 = NowMs();
  int64_t deadline = PTZControlTestPeer::StopDeadlineMs(ctrl_);
  EXPECT_EQ(PTZControlTestPeer::StopDelay(ctrl_), 500);
  EXPECT_GE(deadline, t0 + 500);
  EXPECT_LE(deadline, t1 + 500);
  ASSERT_TRUE(sim_.WaitForFrames(3, 1500));
  auto f = sim_.Frames();
  ASSERT_EQ(HexOf(f), HexOf(std::vector<Bytes>{kLeft16, kStop, kStop}));
  EXPECT_GE(f[1].ms, deadline);
  EXPECT_LT(f[1].ms, deadline + kLateMs);
  EXPECT_LT(f[2].ms - f[1].ms, kLateMs);
  ptzsim::HeadState s = sim_.State();
  EXPECT_EQ(s.motion, 0);
  EXPECT_NEAR(s.pan, -8.0, 1.0);  // 16 units/s for 0.5 s
}

TEST_F(PTZControlTest, StopWritesOneStopAndTheWorkerTwoMore) {
  ctrl_->SendPTZCmd(10, 0, 0, 16);
  int64_t t0 = NowMs();
  EXPECT_EQ(ctrl_->SendPTZCmd(0, 0, 0, 0), 1);
  ASSERT_TRUE(sim_.WaitForFrames(4, 1000));
  auto f = sim_.Frames();
  EXPECT_EQ(HexOf(f), HexOf(std::vector<Bytes>{kUp16, kStop, kStop, kStop}));
  EXPECT_LT(f[3].ms - t0, kLateMs);
  EXPECT_EQ(PTZControlTestPeer::StopDelay(ctrl_), 0);
  EXPECT_EQ(PTZControlTestPeer::StopDueInMs(ctrl_), -1);
}

TEST_F(PTZControlTest, DurationIsCappedAtOneMinuteAndZeroMeansNoStop) {
  // The rows run back to back on one controller, so each move replaces the stop of the one before.
  // The row with 0 thus also shows that a move without duration drops the pending stop of the
  // 59999 row. A negative duration is stored as given but times nothing.
  struct {
    int duration;
    int stored;
    bool pending;
  } cases[] = {{90000, 60000, true}, {60000, 60000, true}, {59999, 59999, true}, {0, 0, false}, {-5, -5, false}};
  for (const auto& c : cases) {
    ctrl_->SendPTZCmd(11, 0, c.duration, 16);
    EXPECT_EQ(PTZControlTestPeer::StopDelay(ctrl_), c.stored) << c.duration;
    int64_t due = PTZControlTestPeer::StopDueInMs(ctrl_);
    if (c.pending) {
      EXPECT_LE(due, c.stored) << c.duration;
      // The 100 ms allow for the time between the call and this reading.
      EXPECT_GT(due, c.stored - 100) << c.duration;
    } else {
      EXPECT_EQ(due, -1) << c.duration;
    }
  }
  // The last moves had no duration: the head keeps moving.
  ASSERT_TRUE(sim_.WaitForFrames(5, 1000));
  sim_.ClearFrames();
  ctrl_->SendPTZCmd(10, 0, -5, 16);
  ASSERT_TRUE(sim_.WaitForFrames(1, 1000));
  usleep(200 * 1000);  // no stop follows
  EXPECT_EQ(HexOf(sim_.Frames()), HexOf(std::vector<Bytes>{kUp16}));
  // The simulator reports motion with the direction bit of the frame, 08 for up.
  EXPECT_EQ(sim_.State().motion, 0x08);
}

TEST_F(PTZControlTest, SecondMoveIsStoppedAtItsOwnDeadline) {
  ctrl_->SendPTZCmd(12, 0, 200, 16);
  usleep(80 * 1000);
  int64_t t1 = NowMs();
  ctrl_->SendPTZCmd(13, 0, 200, 16);
  int64_t deadline = PTZControlTestPeer::StopDeadlineMs(ctrl_);
  EXPECT_GE(deadline, t1 + 200);
  ASSERT_TRUE(sim_.WaitForFrames(4, 1500));
  usleep(30 * 1000);
  auto f = sim_.Frames();
  ASSERT_EQ(HexOf(f), HexOf(std::vector<Bytes>{kLeft16, kRight16, kStop, kStop}));
  EXPECT_GE(f[2].ms, deadline);
  EXPECT_LT(f[2].ms, deadline + kLateMs);
}

TEST_F(PTZControlTest, GoingToAPresetCancelsThePendingStop) {
  const Bytes kRight50 = {0xFF, 0x02, 0x00, 0x02, 0x32, 0x00, 0x36};
  struct {
    const char* what;
    int command;
    int preset;
    bool stopped;  // the move's stops still follow
  } cases[] = {
      {"go to preset", 2, 5, false},
      {"reset", 14, 31, false},
      {"set preset", 1, 9, true},
      {"clear preset", 3, 9, true},
  };
  for (const auto& c : cases) {
    sim_.ClearFrames();
    ctrl_->SendPTZCmd(1, c.preset, 0, 0);  // preset at the head's place now
    ASSERT_TRUE(sim_.WaitForFrames(1, 1000)) << c.what;
    double home = sim_.State().pan;
    sim_.ClearFrames();
    int64_t t0 = NowMs();
    ctrl_->SendPTZCmd(13, 0, 200, 50);
    usleep(50 * 1000);
    ctrl_->SendPTZCmd(c.command, c.preset, 0, 0);
    if (c.stopped) {
      EXPECT_TRUE(sim_.WaitForFrames(4, 1000)) << c.what;
    } else {
      SleepUntil(t0 + 280);  // past the cancelled deadline
      EXPECT_TRUE(WaitUntil([this] { return !sim_.State().travelling; })) << c.what;
    }
    auto f = sim_.Frames();
    ASSERT_GE(f.size(), 2u) << c.what;
    EXPECT_EQ(Hex(f[0].bytes), Hex(kRight50)) << c.what;
    ptzsim::HeadState s = sim_.State();
    if (c.stopped) {
      ASSERT_EQ(f.size(), 4u) << c.what;
      EXPECT_EQ(Hex(f[2].bytes), Hex(kStop)) << c.what;
      EXPECT_EQ(Hex(f[3].bytes), Hex(kStop)) << c.what;
      EXPECT_GE(f[2].ms, t0 + 200) << c.what;
    } else {
      EXPECT_EQ(f.size(), 2u) << c.what;
      EXPECT_FALSE(s.travelling) << c.what;
      EXPECT_EQ(s.pan, home) << c.what;  // reached the preset
    }
    EXPECT_EQ(s.motion, 0) << c.what;
    EXPECT_EQ(PTZControlTestPeer::StopDueInMs(ctrl_), -1) << c.what;
  }
}

TEST_F(PTZControlTest, LensActionsSendFrameWaitAndThreeLensStops) {
  struct {
    const char* what;
    std::function<int()> call;
    int result;
    Bytes frame;
    int waitMs;
  } cases[] = {
      {"focus near", [this] { return ctrl_->Send_IR_CCD_Cmd(5, 0); }, 1, kTele, 200},
      {"focus far", [this] { return ctrl_->Send_IR_CCD_Cmd(6, 0); }, 1, kWide, 200},
      {"focus reset", [this] { return ctrl_->Send_IR_CCD_Cmd(7, 0); }, 1, kLensGo1, 100},
      {"preset save", [this] { return ctrl_->Send_IR_CCD_Cmd(8, 0); }, 1, kLensSet1, 100},
      {"preset go", [this] { return ctrl_->Send_IR_CCD_Cmd(9, 0); }, 1, kLensGo1, 100},
      {"CCDLensZoomTele", [] { return CCDLensZoomTele(); }, -1, kTele, 200},
      {"CCDLensZoomWide", [] { return CCDLensZoomWide(); }, -1, kWide, 200},
      {"CCDLensPresetSave", [] { return CCDLensPresetSave(); }, -1, kLensSet1, 100},
      {"CCDLensPresetExec", [] { return CCDLensPresetExec(); }, -1, kLensGo1, 100},
  };
  for (const auto& c : cases) {
    sim_.ClearFrames();
    int64_t t0 = NowMs();
    EXPECT_EQ(c.call(), c.result) << c.what;
    ASSERT_TRUE(sim_.WaitForFrames(4, 1000)) << c.what;
    auto f = sim_.Frames();
    ASSERT_EQ(HexOf(f), HexOf(std::vector<Bytes>{c.frame, kLensStop, kLensStop, kLensStop})) << c.what;
    EXPECT_GE(f[1].ms, t0 + c.waitMs) << c.what;
    EXPECT_LT(f[1].ms - f[0].ms, c.waitMs + kLateMs) << c.what;
  }
}

TEST_F(PTZControlTest, HeadStopIsNotHeldUpByALensWait) {
  ctrl_->SendPTZCmd(12, 0, 100, 16);
  int64_t deadline = PTZControlTestPeer::StopDeadlineMs(ctrl_);
  ctrl_->Send_IR_CCD_Cmd(5, 0);  // 200 ms wait
  ASSERT_TRUE(sim_.WaitForFrames(7, 1000));
  auto f = sim_.Frames();
  ASSERT_EQ(HexOf(f), HexOf(std::vector<Bytes>{kLeft16, kTele, kStop, kStop, kLensStop, kLensStop, kLensStop}));
  EXPECT_LT(f[2].ms, deadline + kLateMs);
}

TEST_F(PTZControlTest, MissingPortFailsKeepsTheNumberAndDropsFrames) {
  plat::SetSerialDevicePath(3, "/nonexistent/ptz-port");
  EXPECT_EQ(OpenCtrlCom(3), -1);
  EXPECT_EQ(CPTZControl::ms_ptz_ccd_com_port, 3);
  EXPECT_EQ(CPTZControl::GetInstance(), ctrl_);
  // With no open port SendPTZCmd and Send_IR_CCD_Cmd still return 1, whereas PZTSetPresetAddr
  // returns 0, so its result does depend on the write.
  EXPECT_EQ(ctrl_->SendPTZCmd(10, 0, 50, 16), 1);
  EXPECT_EQ(ctrl_->PZTSetPresetAddr(1, 0), 0);
  EXPECT_EQ(ctrl_->Send_IR_CCD_Cmd(5, 0), 1);
  // Long enough for the 50 ms move to fall due, so its stops are dropped as well.
  usleep(150 * 1000);
  EXPECT_TRUE(sim_.Frames().empty());
  plat::SetSerialDevicePath(3, "");

  EXPECT_EQ(OpenCtrlCom(kPort), 0);
  // Opening the port must not replay commands given while it was missing.
  EXPECT_TRUE(UpToMarker().empty());
  EXPECT_EQ(ctrl_->CloseCom(), 1);
  EXPECT_EQ(ctrl_->PZTSetPresetAddr(1, 0), 0);
  EXPECT_EQ(ctrl_->OpenCom(), 1);
  sim_.ClearFrames();
  EXPECT_TRUE(UpToMarker().empty());
}

TEST_F(PTZControlTest, ShutdownSendsThePendingStopAndThenNothing) {
  ctrl_->SendPTZCmd(12, 0, 5000, 16);
  ASSERT_TRUE(sim_.WaitForFrames(1, 1000));
  int64_t t0 = NowMs();
  CPTZControl::FreeInstance();
  EXPECT_LT(NowMs() - t0, 500);
  ASSERT_TRUE(sim_.WaitForFrames(3, 500));
  auto f = sim_.Frames();
  EXPECT_EQ(HexOf(f), HexOf(std::vector<Bytes>{kLeft16, kStop, kStop}));
  EXPECT_LT(f[1].ms - t0, kLateMs);
  usleep(150 * 1000);
  EXPECT_EQ(sim_.Frames().size(), 3u);
  EXPECT_EQ(sim_.State().motion, 0);

  // Without a pending stop the shutdown stops the head all the same, once.
  ASSERT_EQ(OpenCtrlCom(kPort), 0);
  ctrl_ = CPTZControl::GetInstance();
  ctrl_->SendPTZCmd(10, 0, 0, 16);  // moves until told otherwise
  ASSERT_TRUE(sim_.WaitForFrames(4, 1000));
  sim_.ClearFrames();
  t0 = NowMs();
  CPTZControl::FreeInstance();
  EXPECT_LT(NowMs() - t0, 500);
  ASSERT_TRUE(sim_.WaitForFrames(2, 500));
  usleep(50 * 1000);
  EXPECT_EQ(HexOf(sim_.Frames()), HexOf(std::vector<Bytes>{kStop, kStop}));
  EXPECT_EQ(sim_.State().motion, 0);
}

TEST_F(PTZControlTest, ConcurrentCallersAndReopensKeepFramesWhole) {
  CPTZControl::FreeInstance();
  CPTZControl* seen[4] = {};
  {
    std::thread t[4];
    for (int i = 0; i < 4; ++i) t[i] = std::thread([&seen, i] { seen[i] = CPTZControl::GetInstance(); });
    for (auto& x : t) x.join();
  }
  for (CPTZControl* p : seen) EXPECT_EQ(p, seen[0]);
  ctrl_ = seen[0];
  ASSERT_EQ(OpenCtrlCom(kPort), 0);
  sim_.ClearFrames();

  std::thread mover([this] {
    for (int i = 0; i < 20; ++i) {
      ctrl_->SendPTZCmd(10 + i % 9, i, 10 + i % 3 * 10, 16 + i);
      usleep(5 * 1000);
    }
  });
  std::thread lens([this] {
    ctrl_->Send_IR_CCD_Cmd(7, 0);
    ctrl_->Send_IR_CCD_Cmd(8, 0);
  });
  std::thread reopen([this] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(ctrl_->OpenCom(), 1);
      usleep(20 * 1000);
    }
  });
  mover.join();
  lens.join();
  reopen.join();
  ctrl_->SendPTZCmd(0, 0, 0, 0);
  EXPECT_TRUE(sim_.WaitForFrames(11, 5000));
  EXPECT_TRUE(WaitUntil([this] { return sim_.State().motion == 0; }));
  auto f = sim_.Frames();
  EXPECT_GT(f.size(), 10u);
  for (const auto& x : f) EXPECT_NE(x.kind, ptzsim::FrameKind::kBad) << ptzsim::FormatFrame(x);
  EXPECT_EQ(sim_.State().motion, 0);
}

}  // namespace
