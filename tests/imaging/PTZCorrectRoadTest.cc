// The correction road through the network service: the viewer's display
// channel is bound to a link to a simulated station on loopback, which reads
// the command models off the wire and moves its head, and so the channel's
// live picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "imaging/PTZCorrect.h"
#include "imaging/PTZCorrectTest.h"
#include "messages/RQPTZCtrlModel.h"
#include "tests/imaging/PTZCorrectScenarios.h"
#include "tests/imaging/PTZHeadSim.h"
#include "tests/service/ServiceTestUtil.h"

namespace {

using svctest::RawConn;
using svctest::RawListener;
using svctest::WaitFor;

constexpr PTZSeen kSeenPTZStop = {0, 0, 0, 0};  // as PTZStop sends it

// The station's end of one link: every RQPTZCtrlModel received goes to the
// head of `channel`.
class Station {
 public:
  Station(PTZHeadSim& head, int channel, RawConn conn) : head_(head), channel_(channel), conn_(std::move(conn)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Station() {
    stop_ = true;
    thread_.join();
  }
  int OtherPackets() const { return other_.load(); }

 private:
  void Run() {
    while (!stop_) {
      if (conn_.Quiet(20)) continue;
      PacketHeader h{};
      std::string body;
      if (!conn_.RecvPacket(&h, &body)) return;
      RQPTZCtrlModel m;
      if (h.m_Type != 0x0020 || !m.Parse(body.data(), static_cast<int>(body.size()))) {
        ++other_;
        continue;
      }
      head_.Receive(channel_, {m.m_Command, m.m_Preset, m.m_Duration, m.m_Speed});
    }
  }

  PTZHeadSim& head_;
  int channel_;
  RawConn conn_;
  std::atomic<bool> stop_{false};
  std::atomic<int> other_{0};
  std::thread thread_;
};

class PTZCorrectRoadTest : public PTZSceneSuite<svctest::ServiceFixture> {
 protected:
  void TearDown() override {
    EndAllPTZCorrect();
    PTZScenarioHook::Disarm();
    stations_.clear();
    listeners_.clear();
    PTZCorrectTestSetWaitMs(2000);
    ServiceFixture::TearDown();
  }

 public:
  // Binds the channel to a link to a station of its own (a second link to
  // the same address and port would reuse the first).
  void Link(const PTZChannel& ch) {
    listeners_.push_back(std::make_unique<RawListener>(svctest::FreeTcpPort()));
    RawConn peer;
    const int id = ConnectTo(*listeners_.back(), &peer);
    ASSERT_NE(-1, id);
    ASSERT_EQ(0, BindChannelToConn(ch.handle(), id));
    stations_.push_back(std::make_unique<Station>(head_, ch.handle(), std::move(peer)));
  }
  int Start(const PTZChannel& ch) {
    return PTZCorrect(scene_->reference(), kPTZArea1, kPTZUnused, kPTZUnused, ch.handle());
  }
  static bool Ended() { return PTZCorrectTestTaskCount() == 0; }

  // The road for the shared scenarios.
  PTZHeadSim& head() { return head_; }
  static PTZSeen Stop() { return kSeenPTZStop; }
  void Quiet() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

 protected:
  PTZHeadSim head_{*scene_};
  std::vector<std::unique_ptr<RawListener>> listeners_;
  std::vector<std::unique_ptr<Station>> stations_;
  PTZChannel ch_;
};

TEST_F(PTZCorrectRoadTest, SharedScenarios) { RunSharedPTZScenarios(*this); }

// A channel without a link: nothing is sent, the cycles go on.
TEST_F(PTZCorrectRoadTest, UnboundChannelSendsNothing) {
  PTZChannel unbound;
  Link(ch_);
  head_.Place(ch_, {0, 0}, 0);
  head_.Place(unbound, {20, 0}, 0);
  PTZCorrectTestSetWaitMs(1);
  EXPECT_EQ(-1, Start(unbound));
  ASSERT_TRUE(WaitFor([] { return Ended(); }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(head_.Seen(ch_.handle()).empty());
  EXPECT_TRUE(head_.Seen(unbound.handle()).empty());
  EXPECT_EQ(0, stations_[0]->OtherPackets());
}

// The library's unload ends the task before the service goes: its wait is
// cut short and no further move follows.
TEST_F(PTZCorrectRoadTest, UnloadEndsTheTasksFirst) {
  Link(ch_);
  head_.Place(ch_, {20, 20}, 0);
  PTZCorrectTestSetWaitMs(120000);
  Start(ch_);
  ASSERT_TRUE(head_.WaitSeen(ch_.handle(), 1));
  const auto t0 = std::chrono::steady_clock::now();
  KvServiceDetach();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(0, PTZCorrectTestTaskCount());
  // The stop was queued before the engine went; whether it left before the
  // link closed is the engine's affair. No second move in any case.
  head_.WaitSeen(ch_.handle(), 2, std::chrono::seconds(2));
  const std::vector<PTZSeen> seen = head_.Seen(ch_.handle());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(kSeenRight, seen[0]);
  EXPECT_LE(seen.size(), 2u);
  if (seen.size() == 2) {
    EXPECT_EQ(kSeenStep, seen[1]);
  }
  KvServiceAttach();
}

}  // namespace
