// The replay of "KvCmd.txt" on the housekeeping cycle, through the service's
// engine and its UDP path.
#include "service/NetExports.h"
#include "tests/service/MaintenanceFixture.h"
#include "tests/service/ServiceTestUtil.h"

namespace mainttest {
namespace {

class ReplayTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    ClearHostData();
  }
  void Start(bool udp) {
    CNetService::GetInstance()->Engine().SetDaemonAutoCycle(false);
    NetSetListenPort(0);
    NetSetFnUdpDataCallBack(HostUdp);
    ASSERT_TRUE(StartTrying([udp] { NetSetUdpPort(udp ? FreePort(true) : 0); }));
    started_ = true;
  }
  void TearDown() override {
    if (started_) NetStop();
    MaintenanceTest::TearDown();
  }
  CIOCPEx& Engine() { return CNetService::GetInstance()->Engine(); }
  bool started_ = false;
};

TEST_F(ReplayTest, LongLineReplaysIn199CharacterPieces) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const std::string line(450, 'k');
  ASSERT_TRUE(plat::WriteWholeFile(Path("KvCmd.txt"), line + "\r\n"));
  const uint32_t now = plat::GetTickCount();
  Engine()._DaemonCycle(now);  // not yet 300 s since the engine was made
  Engine()._DaemonCycle(now + 299000);
  EXPECT_TRUE(Exists("KvCmd.txt"));
  Engine()._DaemonCycle(now + 300500);
  EXPECT_FALSE(Exists("KvCmd.txt"));
  ASSERT_TRUE(svctest::WaitFor([] { return HostData().size() == 3; }));
  std::vector<std::string> got = HostData();
  std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  EXPECT_EQ(got[0], std::string(199, 'k'));
  EXPECT_EQ(got[1], std::string(199, 'k'));
  EXPECT_EQ(got[2], std::string(52, 'k') + "\r\n");
  // The next replay is 300 s after this one.
  ASSERT_TRUE(plat::WriteWholeFile(Path("KvCmd.txt"), "again\r\n"));
  Engine()._DaemonCycle(now + 300500 + 300000);
  EXPECT_TRUE(Exists("KvCmd.txt"));
  Engine()._DaemonCycle(now + 300500 + 300001);
  EXPECT_FALSE(Exists("KvCmd.txt"));
}

TEST_F(ReplayTest, WithoutUdpTheFileStays) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_TRUE(plat::WriteWholeFile(Path("KvCmd.txt"), "qivrestart server\r\n"));
  Engine()._DaemonCycle(plat::GetTickCount() + 300500);
  EXPECT_EQ(Read("KvCmd.txt"), "qivrestart server\r\n");
  EXPECT_TRUE(HostData().empty());
}

TEST_F(ReplayTest, FailureDuringReplayIsKept) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  // A replayed line counts as coming from a maintenance host; its download
  // fails again and stores the command anew, exactly once.
  const std::string cmd = "qivupdate 127.0.0.5; FROM 127.0.0.1:" + std::to_string(FreePort());
  ASSERT_TRUE(plat::WriteWholeFile(Path("KvCmd.txt"), cmd + "\r\n"));
  Engine()._DaemonCycle(plat::GetTickCount() + 300500);
  ASSERT_TRUE(svctest::WaitFor([&] { return Read("KvCmd.txt") == cmd + "\r\n"; }));
  EXPECT_TRUE(HostData().empty());
}

}  // namespace
}  // namespace mainttest
