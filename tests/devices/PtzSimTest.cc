/*
 * Checks the simulated PTZ head that the controller tests rely on. The first part feeds chunks of
 * bytes to the frame parser and compares the kind and bytes of what it cuts out. The second part
 * opens the head's device path as a host would, writes frames and follows their effect through the
 * head's state and its record of received frames, bad ones included.
 */
#include "tools/ptzsim/PtzSim.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/devices/SimLine.h"

namespace {

using devtest::Bytes;
using devtest::Hex;
using ptzsim::FrameKind;

struct Expected {
  FrameKind kind;
  Bytes bytes;
};

// Used for the failure message when the number of frames is wrong.
std::string Describe(const std::vector<ptzsim::Frame>& frames) {
  std::string s;
  for (const auto& f : frames) s += ptzsim::FormatFrame(f) + "\n";
  return s;
}

TEST(FrameParser, CutsFramesByChecksum) {
  const FrameKind P = FrameKind::kPelco, I = FrameKind::kIrLensStop, X = FrameKind::kBad;
  // A start byte inside a frame with a good checksum is data: 02 + 12 + FF + FF = 212 (hex), low
  // byte 12, so the frame with two FF speeds stands. If the sum fails, the parser takes up again
  // at a later start byte: after FF 02 the next FF begins the good frame. The A5 FF 00 stop has no
  // checksum and must match as a whole, so A5 01 is bad. Bytes before a start byte come out as one
  // bad frame.
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;  // fed one after the other
    bool flush;
    std::vector<Expected> frames;
  } cases[] = {
      {"merged writes",
       {{0xFF, 0x02, 0x00, 0x04, 0x10, 0x00, 0x16, 0xA5, 0xFF, 0x00, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
       false,
       {{P, {0xFF, 0x02, 0x00, 0x04, 0x10, 0x00, 0x16}}, {I, {0xA5, 0xFF, 0x00}}, {P, {0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}}}},
      {"split writes",
       {{0xFF}, {0x02, 0x00}, {0x08, 0x00, 0x3F}, {0x49, 0xA5}, {0xFF}, {0x00}},
       false,
       {{P, {0xFF, 0x02, 0x00, 0x08, 0x00, 0x3F, 0x49}}, {I, {0xA5, 0xFF, 0x00}}}},
      {"0xFF as speed and checksum wrap",
       {{0xFF, 0x02, 0x00, 0x12, 0xFF, 0xFF, 0x12}},
       false,
       {{P, {0xFF, 0x02, 0x00, 0x12, 0xFF, 0xFF, 0x12}}}},
      {"bad checksum, then a good frame",
       {{0xFF, 0x02, 0x00, 0x08, 0x00, 0x3F, 0x48, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}},
       false,
       {{X, {0xFF, 0x02, 0x00, 0x08, 0x00, 0x3F, 0x48}}, {P, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}}}},
      {"a cut frame, then a good one",
       {{0xFF, 0x02, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
       false,
       {{X, {0xFF, 0x02}}, {P, {0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}}}},
      {"noise, then an IR stop",
       {{0x12, 0x34, 0xA5, 0x01, 0xA5, 0xFF, 0x00}},
       false,
       {{X, {0x12, 0x34}}, {X, {0xA5, 0x01}}, {I, {0xA5, 0xFF, 0x00}}}},
      {"incomplete frame waits", {{0xFF, 0x02, 0x00}}, false, {}},
      {"incomplete frame flushed as bad", {{0xFF, 0x02, 0x00}}, true, {{X, {0xFF, 0x02, 0x00}}}},
  };
  for (const Case& c : cases) {
    // A parser keeps unfinished bytes between calls, so each case needs a fresh one.
    ptzsim::FrameParser parser;
    std::vector<ptzsim::Frame> got;
    for (const Bytes& chunk : c.chunks) {
      auto f = parser.Feed(chunk.data(), chunk.size(), 0);
      got.insert(got.end(), f.begin(), f.end());
    }
    // Without a flush an unfinished frame gives no output, as the case before the last expects.
    if (c.flush) {
      auto f = parser.Flush(0);
      got.insert(got.end(), f.begin(), f.end());
    }
    // Must be fatal, because the loop below indexes both lists by this size.
    ASSERT_EQ(got.size(), c.frames.size()) << c.what << "\n" << Describe(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.frames[i].kind) << c.what << " frame " << i;
      EXPECT_EQ(Hex(got[i].bytes), Hex(c.frames[i].bytes)) << c.what << " frame " << i;
    }
    if (c.flush) {
      EXPECT_EQ(parser.Pending(), 0u) << c.what;
    }
  }
}

// Writes bytes to the head as a host would.
class SimHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Open());
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    host_ = open(sim_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when host_ may still be -1.
    if (host_ >= 0) close(host_);
    sim_.Close();
  }
  // A failed ASSERT here leaves just this helper; the test itself goes on.
  void Send(const Bytes& b) { ASSERT_EQ(write(host_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  ptzsim::SimHead sim_;
  int host_ = -1;
};

TEST_F(SimHeadTest, MovesKeepsPresetsAndIgnoresBadFrames) {
  termios t;
  ASSERT_TRUE(sim_.LineSettings(&t));
  // Canonical mode would hold bytes back until a line end, and echo would send them back to the
  // host.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  Send({0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x0A});  // set preset 5 at the origin
  Send({0xFF, 0x02, 0x00, 0x02, 0xC8, 0x00, 0xCC});  // right at 200 units/s
  usleep(100 * 1000);
  // The right checksum would be 02 + 04 + 32 = 38. The head counts the frame as bad and keeps
  // moving right.
  Send({0xFF, 0x02, 0x00, 0x04, 0x32, 0x00, 0x37});  // left, bad checksum: ignored
  Send({0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02});  // stop
  ASSERT_TRUE(sim_.WaitForFrames(4, 1000));
  ptzsim::HeadState s = sim_.State();
  // The bad frame is recorded as well, so index 1 is the move, 2 the bad frame and 3 the stop. Had
  // the head obeyed the bad frame, pan would fall short of 0.2 units per ms between 1 and 3.
  auto moved = sim_.Frames();
  EXPECT_EQ(s.motion, 0);
  // Moved from the right frame's arrival to the stop's, about 20 units.
  EXPECT_NEAR(s.pan, 0.2 * static_cast<double>(moved[3].ms - moved[1].ms), 0.01);
  EXPECT_GT(s.pan, 10.0);
  EXPECT_EQ(s.tilt, 0.0);
  EXPECT_EQ(s.badFrames, 1);
  // Checked first, since operator[] on the next line would create a missing entry.
  ASSERT_EQ(s.presets.count(5), 1u);
  EXPECT_EQ(s.presets[5].pan, 0.0);

  Send({0xFF, 0x02, 0x00, 0x07, 0x00, 0x05, 0x0E});  // go to preset 5
  ASSERT_TRUE(sim_.WaitForFrames(5, 1000));
  EXPECT_TRUE(sim_.State().travelling);  // 20 units at 100 units/s
  // The way back takes about 200 ms; the loop gives up after about 1 s.
  for (int i = 0; i < 100 && sim_.State().travelling; ++i) usleep(10 * 1000);
  s = sim_.State();
  EXPECT_FALSE(s.travelling);
  EXPECT_EQ(s.pan, 0.0);

  Send({0xFF, 0x01, 0x00, 0x20, 0x00, 0x00, 0x21, 0xA5, 0xFF, 0x00});  // lens tele, IR stop
  // One write carried two frames, which brings the count from five to seven.
  ASSERT_TRUE(sim_.WaitForFrames(7, 1000));
  s = sim_.State();
  EXPECT_EQ(s.lensZoom, 1);
  EXPECT_EQ(s.irLensStops, 1);
  auto frames = sim_.Frames();
  EXPECT_EQ(frames[2].kind, FrameKind::kBad);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].ms, frames[i - 1].ms);
}

}  // namespace
