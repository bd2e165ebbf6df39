#include "devices/ComIO.h"

#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/devices/SimLine.h"

namespace {

using devtest::Bytes;
using devtest::Hex;
using devtest::HexOf;

constexpr int kPort = 41;
// How late a loaded machine may run a timed write; the early bounds are exact.
constexpr int64_t kLateMs = 250;
const Bytes kLensStop = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kTele = {0xFF, 0x01, 0x00, 0x20, 0x00, 0x00, 0x21};
const Bytes kWide = {0xFF, 0x01, 0x00, 0x40, 0x00, 0x00, 0x41};
const Bytes kLensSet1 = {0xFF, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05};
const Bytes kLensGo1 = {0xFF, 0x01, 0x00, 0x07, 0x00, 0x01, 0x09};
const Bytes kIrStop = {0xA5, 0xFF, 0x00};

// The result also counts the entries "." and ".." and the descriptor opendir itself uses. These
// extras are the same in each call, so only differences between two results mean anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

class ComIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Open());
    plat::SetSerialDevicePath(kPort, sim_.SlavePath());
  }
  void TearDown() override {
    plat::SetSerialDevicePath(kPort, "");
    sim_.Close();
  }
  // Asks the simulator for the settings in force on the line, so a speed that CComIO merely
  // remembers does not count.
  speed_t LineSpeed() {
    termios t{};
    EXPECT_TRUE(sim_.LineSettings(&t));
    return cfgetospeed(&t);
  }
  // Writes the marker through `com` and returns what the head got before it.
  std::vector<std::string> UpToMarker(CComIO& com) {
    // The line keeps the order of bytes, so once the marker has arrived, whatever was sent earlier
    // has arrived too.
    return devtest::UpToMarker(sim_, [&com] { EXPECT_EQ(com.SendComCmd(devtest::Marker().data(), 7), 1); });
  }

  ptzsim::SimHead sim_;
};

TEST_F(ComIOTest, OpensRawLineAt9600AndCloses) {
  CComIO com;
  EXPECT_EQ(com.IsOpen(), 0);
  EXPECT_EQ(com.OpenCom(-1), 0);
  EXPECT_EQ(com.IsOpen(), 0);
  ASSERT_EQ(com.OpenCom(kPort), 1);
  EXPECT_EQ(com.IsOpen(), 1);

  termios t{};
  ASSERT_TRUE(sim_.LineSettings(&t));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // No parity, one stop bit and no hardware flow control.
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  // Output processing must be off, or the terminal could change binary frames, for example by
  // putting 0x0D before a 0x0A.
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  EXPECT_EQ(com.CloseCom(), 1);
  EXPECT_EQ(com.IsOpen(), 0);
  // Closing a closed port also reports success.
  EXPECT_EQ(com.CloseCom(), 1);
}

TEST_F(ComIOTest, MissingDeviceFailsAndLeavesTheObjectClosed) {
  plat::SetSerialDevicePath(43, "/nonexistent/tty43");
  CComIO com;
  EXPECT_EQ(com.OpenCom(43), 0);
  EXPECT_EQ(com.IsOpen(), 0);
  // Reopening an open object on a missing port closes the old one.
  ASSERT_EQ(com.OpenCom(kPort), 1);
  // The failed open does not fall back to the old port: the object ends closed, and the send below
  // returns 0.
  EXPECT_EQ(com.OpenCom(43), 0);
  EXPECT_EQ(com.IsOpen(), 0);
  EXPECT_EQ(com.SendComCmd(devtest::Marker().data(), 7), 0);
  plat::SetSerialDevicePath(43, "");
}

TEST_F(ComIOTest, PortTenOpensThroughItsLongName) {
  plat::SetSerialDevicePath(10, sim_.SlavePath());
  CComIO com;
  ASSERT_EQ(com.OpenCom(10), 1);
  // Empty means that the marker came through and that opening the port sent no bytes of its own.
  EXPECT_TRUE(UpToMarker(com).empty());
  plat::SetSerialDevicePath(10, "");
}

TEST_F(ComIOTest, ReopenClosesTheOldDescriptor) {
  CComIO com;
  ASSERT_EQ(com.OpenCom(kPort), 1);
  // Taken with the port already open, so the count includes its one descriptor. Five reopens must
  // not add to it, and closing must lower it by exactly one.
  int before = OpenDescriptors();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(com.OpenCom(kPort), 1);
  EXPECT_EQ(OpenDescriptors(), before);
  com.CloseCom();
  EXPECT_EQ(OpenDescriptors(), before - 1);
}

TEST_F(ComIOTest, BaudRateIsKeptAndAppliedOnOpen) {
  CComIO com;
  com.SetBaudRate(9600);  // the stored value: nothing changes
  ASSERT_EQ(com.OpenCom(kPort), 1);
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B9600));
  com.CloseCom();

  com.SetBaudRate(4800);  // closed: applied at the next open
  // The line still has the 9600 of the last open, since a closed object has no descriptor to
  // change it through.
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B9600));
  ASSERT_EQ(com.OpenCom(kPort), 1);
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B4800));

  com.SetBaudRate(19200);  // open: applied at once
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B19200));
  com.CloseCom();
  ASSERT_EQ(com.OpenCom(kPort), 1);
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B19200));
}

TEST_F(ComIOTest, CopiesOwnTheirOwnDescriptor) {
  CComIO a;
  ASSERT_EQ(a.OpenCom(kPort), 1);
  {
    CComIO b;
    b = a;
    EXPECT_EQ(b.IsOpen(), 1);
    // Self-assignment must not close the descriptor it is about to copy.
    b = b;
    EXPECT_EQ(b.IsOpen(), 1);
    CComIO c(a);
    EXPECT_EQ(c.IsOpen(), 1);
    EXPECT_EQ(c.SendComCmd(kTele.data(), 7), 1);
  }  // b and c close their copies
  EXPECT_EQ(a.IsOpen(), 1);
  // `a` still sends after both copies have closed. Had they shared one descriptor number, the
  // first close would have cut off `a` as well.
  EXPECT_EQ(UpToMarker(a), (std::vector<std::string>{Hex(kTele)}));

  CComIO closed;
  CComIO d(closed);
  EXPECT_EQ(d.IsOpen(), 0);
  // Assigning a closed object closes the target too.
  a = closed;
  EXPECT_EQ(a.IsOpen(), 0);
}

using Call = std::function<int(CComIO&)>;

struct TimedCase {
  const char* what;
  Call call;
  std::vector<Bytes> frames;  // first frame, then what follows the wait
  int waitMs;
};

// Each entry sends its first frame, waits, then sends the rest. The stop after the CCD command is
// expected three times, and a delay of -5 counts as no wait.
std::vector<TimedCase> TimedCases() {
  return {
      {"CCD command", [](CComIO& c) { return c.SendCCDComCmd(kTele.data(), 7, 200); },
       {kTele, kLensStop, kLensStop, kLensStop}, 200},
      {"IR command", [](CComIO& c) { return c.SendIRComCmd(kWide.data(), 7, 100); }, {kWide, kIrStop}, 100},
      {"zoom wide", [](CComIO& c) { return c.SendCCD_Zoom_Wide(100); }, {kWide, kWide}, 100},
      {"zoom tele", [](CComIO& c) { return c.SendCCD_Zoom_Tele(100); }, {kTele, kTele}, 100},
      {"preset save", [](CComIO& c) { return c.SendCCDPresetSave(100); }, {kLensSet1, kLensSet1}, 100},
      {"preset exec", [](CComIO& c) { return c.SendCCDPresetExec(100); }, {kLensGo1, kLensGo1}, 100},
      {"negative delay", [](CComIO& c) { return c.SendCCD_Zoom_Tele(-5); }, {kTele, kTele}, 0},
  };
}

TEST_F(ComIOTest, TimedPairsSendTheirSecondPartAfterTheDelay) {
  CComIO com;
  ASSERT_EQ(com.OpenCom(kPort), 1);
  for (const TimedCase& c : TimedCases()) {
    sim_.ClearFrames();
    int64_t t0 = ptzsim::NowMs();
    EXPECT_EQ(c.call(com), 1) << c.what;
    int64_t took = ptzsim::NowMs() - t0;
    EXPECT_GE(took, c.waitMs) << c.what;
    EXPECT_LT(took, c.waitMs + kLateMs) << c.what;
    ASSERT_TRUE(sim_.WaitForFrames(c.frames.size(), 1000)) << c.what;
    auto frames = sim_.Frames();
    ASSERT_EQ(HexOf(frames), HexOf(c.frames)) << c.what;
    EXPECT_GE(frames[1].ms, t0 + c.waitMs) << c.what;
    EXPECT_LT(frames[1].ms - frames[0].ms, c.waitMs + kLateMs) << c.what;
    for (size_t i = 2; i < frames.size(); ++i) EXPECT_LT(frames[i].ms - frames[1].ms, kLateMs) << c.what;
  }
}

TEST_F(ComIOTest, ClosedPortSendsNothingAndDoesNotWait) {
  CComIO com;
  unsigned char reply[16];
  std::vector<Call> calls;
  for (const TimedCase& c : TimedCases()) calls.push_back(c.call);
  calls.push_back([](CComIO& c) { return c.SendComCmd(kTele.data(), 7); });
  calls.push_back([&reply](CComIO& c) { return c.SendComCmd(kTele.data(), 7, reply, 16); });
  int64_t t0 = ptzsim::NowMs();
  for (const Call& call : calls) EXPECT_EQ(call(com), 0);
  EXPECT_LT(ptzsim::NowMs() - t0, kLateMs);
  ASSERT_EQ(com.OpenCom(kPort), 1);
  EXPECT_TRUE(UpToMarker(com).empty());
}

TEST_F(ComIOTest, ReplyReadTakesWhatHasArrivedUpToTenBytes) {
  Bytes incoming;
  for (int i = 0; i < 15; ++i) incoming.push_back(static_cast<uint8_t>(0x30 + i));
  struct {
    size_t waiting;
    int room;
    int expected;
  } cases[] = {{15, 4, 4}, {15, 32, 10}, {15, 0, 0}, {0, 8, 0}, {3, 8, 3}};
  CComIO com;
  for (const auto& c : cases) {
    ASSERT_EQ(com.OpenCom(kPort), 1);  // purges what an earlier case left
    if (c.waiting > 0) {
      ASSERT_TRUE(sim_.Reply(incoming.data(), c.waiting));
    }
    ASSERT_TRUE(sim_.WaitUnread(c.waiting, 10000));
    unsigned char reply[32];
    memset(reply, 0xEE, sizeof reply);
    int64_t t0 = ptzsim::NowMs();
    EXPECT_EQ(com.SendComCmd(kTele.data(), 7, reply, c.room), 1);
    EXPECT_LT(ptzsim::NowMs() - t0, kLateMs);
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(reply[i], i < c.expected ? incoming[i] : 0xEE) << "room " << c.room << " byte " << i;
  }
  // Without a reply buffer nothing is read: the bytes wait for the next call.
  ASSERT_EQ(com.OpenCom(kPort), 1);
  ASSERT_TRUE(sim_.Reply(incoming.data(), 5));
  ASSERT_TRUE(sim_.WaitUnread(5, 10000));
  EXPECT_EQ(com.SendComCmd(kTele.data(), 7, nullptr, 10), 1);
  unsigned char reply[10] = {};
  EXPECT_EQ(com.SendComCmd(kTele.data(), 7, reply, 10), 1);
  EXPECT_EQ(Hex(Bytes(reply, reply + 5)), Hex(Bytes(incoming.begin(), incoming.begin() + 5)));
}

}  // namespace
