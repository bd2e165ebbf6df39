// Correction tasks against a simulated head: the commands go to a sink that
// moves the head, and so the channel's live picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "imaging/PTZCorrect.h"
#include "imaging/PTZCorrectTest.h"
#include "messages/RQPTZCtrlModel.h"
#include "tests/imaging/PTZCorrectScenarios.h"
#include "tests/imaging/PTZHeadSim.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr PTZSeen kSeenPTZStop = {-1, 0, 0, 0};

class SimSink : public PTZCorrectCommandSink {
 public:
  explicit SimSink(PTZHeadSim& head) : head_(head) {}
  void SendModel(int channel, const RQPTZCtrlModel& m) override {
    head_.Receive(channel, {m.m_Command, m.m_Preset, m.m_Duration, m.m_Speed});
  }
  void Stop(int channel) override { head_.Receive(channel, kSeenPTZStop); }

 private:
  PTZHeadSim& head_;
};

template <class Pred>
bool WaitUntil(Pred pred, milliseconds bound = milliseconds(60000)) {
  const auto end = steady_clock::now() + bound;
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class PTZCorrectTaskTest : public PTZSceneSuite<::testing::Test> {
 protected:
  void SetUp() override {
    PTZCorrectTestSetWaitMs(1);
    PTZCorrectTestSetSink(&sink_);
  }
  void TearDown() override {
    EndAllPTZCorrect();
    PTZCorrectTestSetSink(nullptr);
    PTZCorrectTestSetWaitMs(2000);
  }

 public:
  int Start(const PTZChannel& ch, const wchar_t* path = nullptr) {
    return PTZCorrect(path ? path : scene_->reference(), kPTZArea1, kPTZUnused, kPTZUnused, ch.handle());
  }
  static bool Ended() { return PTZCorrectTestTaskCount() == 0; }

  // The road for the shared scenarios: the sink hands commands straight on.
  PTZHeadSim& head() { return head_; }
  void Link(const PTZChannel&) {}
  static PTZSeen Stop() { return kSeenPTZStop; }
  void Quiet() {}

 protected:
  PTZHeadSim head_{*scene_};
  SimSink sink_{head_};
  PTZChannel ch_;
};

TEST_F(PTZCorrectTaskTest, SharedScenarios) { RunSharedPTZScenarios(*this); }

// A failed match repeats no earlier move: it waits, and three in a row end
// the task without PTZStop.
TEST_F(PTZCorrectTaskTest, FailedMatchesSendNothingAndEndTheTask) {
  head_.Place(ch_, {0, 12}, 0);
  const std::vector<uint8_t> wrongSize(640 * 480 * 4, 0x40);
  head_.OnCommand([&](int channel, int n) {
    if (n == 2) MediaSetFrameData(channel, wrongSize.data(), static_cast<int>(wrongSize.size()), 0);
  });
  Start(ch_);
  ASSERT_TRUE(WaitUntil(Ended));
  EXPECT_EQ((std::vector<PTZSeen>{kSeenDown, kSeenStep}), head_.Seen(ch_.handle()));

  // From the first cycle on: nothing at all, and the waits are kept.
  PTZCorrectTestSetWaitMs(150);
  const auto t0 = steady_clock::now();
  EXPECT_EQ(-1, Start(ch_, scene_->missing()));
  ASSERT_TRUE(WaitUntil(Ended));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(3 * 150));
  EXPECT_EQ(2u, head_.Seen(ch_.handle()).size());
}

// While a task runs a second PTZCorrect starts nothing; once EndPTZCorrect
// cleared the flag, the state is 0 but the old task still blocks a new one
// until its thread has erased it.
TEST_F(PTZCorrectTaskTest, SecondPTZCorrectOnTheSameChannel) {
  head_.Place(ch_, {20, 0}, 0);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  head_.OnCommand([&](int, int n) {
    if (n != 1) return;
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
  });
  EXPECT_EQ(-1, Start(ch_));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return held; }));
  }
  EXPECT_EQ(-1, PTZCorrect(scene_->reference(), kPTZArea2, kPTZArea3, kPTZUnused, ch_.handle()));
  EXPECT_EQ(-1, PTZCorrect(nullptr, kPTZArea1, kPTZUnused, kPTZUnused, ch_.handle()));
  EXPECT_EQ(1, PTZCorrectTestTaskCount());
  EndPTZCorrect(ch_.handle());
  EXPECT_EQ(0, GetPTZCorrectState(ch_.handle()));
  EXPECT_EQ(0, Start(ch_));
  EXPECT_EQ(1, PTZCorrectTestTaskCount());
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil(Ended));
  EXPECT_EQ((std::vector<PTZSeen>{kSeenRight, kSeenStep}), head_.Seen(ch_.handle()));

  head_.OnCommand(nullptr);
  head_.Place(ch_, {0, 0}, 0);
  EXPECT_EQ(-1, Start(ch_));  // a new task once the old one is gone
  ASSERT_TRUE(WaitUntil(Ended));
}

TEST_F(PTZCorrectTaskTest, RefusedPathsStartNothing) {
  head_.Place(ch_, {0, 0}, 0);
  EXPECT_EQ(0, PTZCorrect(nullptr, kPTZArea1, kPTZUnused, kPTZUnused, ch_.handle()));
  const std::wstring tooLong(260, L'a');
  EXPECT_EQ(0, Start(ch_, tooLong.c_str()));
  EXPECT_EQ(0, PTZCorrectTestTaskCount());
  const std::wstring longest = L"/" + std::wstring(258, L'b');  // 259 characters: taken, fails to load
  EXPECT_EQ(-1, Start(ch_, longest.c_str()));
  ASSERT_TRUE(WaitUntil(Ended));
  EXPECT_TRUE(head_.Seen(ch_.handle()).empty());
}

// The library's unload: every thread ends at once, its wait cut short; the
// cycle in progress sends no further move but its stop.
TEST_F(PTZCorrectTaskTest, EndAllCutsTheWaitsShort) {
  PTZChannel other;
  head_.Place(ch_, {20, 20}, 0);
  head_.Place(other, {-20, -20}, 0);
  PTZCorrectTestSetWaitMs(120000);
  Start(ch_);
  Start(other);
  ASSERT_TRUE(head_.WaitSeen(ch_.handle(), 1));
  ASSERT_TRUE(head_.WaitSeen(other.handle(), 1));
  const auto t0 = steady_clock::now();
  EndAllPTZCorrect();
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(0, PTZCorrectTestTaskCount());
  EXPECT_EQ((std::vector<PTZSeen>{kSeenRight, kSeenStep}), head_.Seen(ch_.handle()));
  EXPECT_EQ((std::vector<PTZSeen>{kSeenLeft, kSeenStep}), head_.Seen(other.handle()));

  PTZCorrectTestSetWaitMs(1);
  head_.Place(ch_, {0, 0}, 0);
  EXPECT_EQ(-1, Start(ch_));  // usable again afterwards
  ASSERT_TRUE(WaitUntil(Ended));
}

}  // namespace
