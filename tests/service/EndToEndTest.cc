// A station, a relay and a viewer as three processes on loopback, each with
// its own application folder; the relay's housekeeping is driven cycle by
// cycle with a moved tick.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "messages/RQRedirectModel.h"
#include "messages/RQSocketParamModel.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "tests/service/NodeProtocol.h"
#include "tests/service/ServiceTestUtil.h"

namespace svctest {
namespace {

namespace fs = std::filesystem;
using namespace svcnode;

// Starts a station, a relay and a viewer as child processes and steers them with text commands,
// one reply line to each. The fixture holds the one control listener: a node dials it after launch
// and says hello, so nodes are started one at a time. The links run from viewer to relay to
// station, so the station must be up before the relay connects, and the relay before the viewer.
// Changes arrive with a delay, so many checks poll until the wanted reply comes.
constexpr int kReplyMs = 30000;

struct Node {
  std::string role;
  std::string folder;
  // Picked once in SetUp and kept over a restart, so the relay finds a restarted station at the
  // same port. The viewer keeps 0.
  int listenPort = 0;
  std::unique_ptr<plat::Process> proc;
  RawConn ctl;
  // Input carried from one ReadLine to the next on the same connection; Start clears it so that
  // leftovers of a killed process cannot be taken for the new hello.
  std::string pending;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = (fs::temp_directory_path() / ("kv_e2e_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string() + "/";
    fs::remove_all(base_);
    control_ = std::make_unique<RawListener>(FreeTcpPort());
    station_.role = "station";
    relay_.role = "relay";
    viewer_.role = "viewer";
    station_.listenPort = FreeTcpPort();
    relay_.listenPort = FreeTcpPort();
    viewer_.listenPort = 0;
  }
  void TearDown() override {
    for (Node* n : {&viewer_, &relay_, &station_}) Quit(*n);
    // The folders stay only if the test failed and KV_E2E_KEEP is set, to whatever value.
    if (!HasFailure() || !getenv("KV_E2E_KEEP")) fs::remove_all(base_);
  }

  void Start(Node& n) {
    n.folder = base_ + n.role + "/";
    fs::create_directories(n.folder);
    n.proc = std::make_unique<plat::Process>();
    n.pending.clear();
    ASSERT_TRUE(n.proc->Start(SVC_NODE_PATH, {n.role, std::to_string(control_->Port()), n.folder,
                                              std::to_string(n.listenPort)}));
    n.ctl = control_->Accept(kReplyMs);
    ASSERT_TRUE(n.ctl.Valid()) << n.role;
    std::string hello;
    ASSERT_TRUE(ReadLine(n.ctl.Fd(), &hello, &n.pending, kReplyMs)) << n.role;
    ASSERT_EQ(hello, "hello " + n.role);
  }

  std::string Cmd(Node& n, const std::string& line) {
    std::string reply;
    // "<lost>" equals no expected reply, so a dead node shows up as a failed comparison.
    if (!WriteLine(n.ctl.Fd(), line) || !ReadLine(n.ctl.Fd(), &reply, &n.pending, kReplyMs)) return "<lost>";
    return reply;
  }

  // Polls `line` until the reply is `want` (bounded); the last reply.
  std::string Until(Node& n, const std::string& line, const std::string& want, int ms = 30000) {
    std::string reply;
    WaitFor([&] { return (reply = Cmd(n, line)) == want; }, ms);
    return reply;
  }

  void Kill(Node& n) {
    // Waiting for the process to end comes first, as a restart uses the same port and folder. The
    // reset makes a later Quit skip this node.
    n.proc->Terminate(9);
    n.proc->Wait(plat::kInfinite);
    n.ctl.Close();
    n.proc.reset();
  }

  void Quit(Node& n) {
    if (!n.proc) return;
    Cmd(n, "quit");
    if (n.proc->Wait(30000) != plat::kWaitObject0) n.proc->Terminate(9);
    uint32_t code = 0;
    n.proc->GetExitCode(&code);
    EXPECT_EQ(code, 0u) << n.role;
    n.ctl.Close();
    n.proc.reset();
  }

  struct Frames {
    long long irCount = 0, irLen = 0, ccdCount = 0, ccdLen = 0;
  };
  // A "<lost>" reply leaves the counts at 0, which pollers read as no picture yet.
  Frames ViewerFrames() {
    std::istringstream in(Cmd(viewer_, "frames"));
    std::string ok;
    Frames f;
    in >> ok >> f.irCount >> f.irLen >> f.ccdCount >> f.ccdLen;
    return f;
  }

  // Station up, relay linked to it, viewer joined to the station through
  // the relay and receiving pictures.
  void BringUp() {
    ASSERT_NO_FATAL_FAILURE(Start(station_));
    ASSERT_NO_FATAL_FAILURE(Start(relay_));
    ASSERT_EQ(Cmd(relay_, "connect " + std::to_string(station_.listenPort)).rfind("ok ", 0), 0u);
    ASSERT_EQ(Until(relay_, "sn", std::string("ok ") + kStationSn), std::string("ok ") + kStationSn);
  }
  void BringUpViewer() {
    ASSERT_NO_FATAL_FAILURE(Start(viewer_));
    ASSERT_EQ(Cmd(viewer_, "connect " + std::to_string(relay_.listenPort) + " " +
                               std::to_string(station_.listenPort)).rfind("ok ", 0), 0u);
    ASSERT_TRUE(WaitFor([&] {
      Frames f = ViewerFrames();
      return f.irCount > 0 && f.ccdCount > 0;
    }, 30000));
  }

  std::string base_;
  std::unique_ptr<RawListener> control_;
  Node station_, relay_, viewer_;
};

std::string ModelPacket(qiv::IModel& m) {
  std::string body(static_cast<size_t>(m.GetBodySize()), '\0');
  m.Serialize(&body[0], static_cast<int>(body.size()));
  return enginetest::MakePacket(static_cast<uint16_t>(m.GetType()), body);
}

uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  memcpy(&v, s.data() + at, 4);
  return v;
}

TEST_F(EndToEnd, APictureTravelsStationRelayViewerAndCommandsTravelBack) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  // The record is stored just after the serial number is known.
  const std::string stationSn = std::string("ok ") + kStationSn;
  EXPECT_EQ(Until(relay_, "serverinfo", stationSn), stationSn);
  // The raw frame, byte for byte behind the station's tick and value.
  const std::string frameOk = "ok " + std::to_string(8 + kRawIrBytes) + " 1 1";
  EXPECT_EQ(Until(relay_, "irframe", frameOk), frameOk);

  // A plain viewer reads the relayed packets as they are.
  RawConn raw = RawConn::Connect(relay_.listenPort);
  ASSERT_TRUE(raw.Valid());
  RQSocketParamModel param;
  param.SetConnParam(0x10);
  RQRedirectModel redirect;
  redirect.SetAddress(kStationIp);
  redirect.m_Port = static_cast<uint16_t>(station_.listenPort);
  ASSERT_TRUE(raw.Send(ModelPacket(param) + ModelPacket(redirect)));
  uint32_t lastNumber = 0;
  for (int i = 0; i < 5; ++i) {
    std::string body;
    ASSERT_TRUE(raw.RecvPacketOfType(0x8106, &body, kReplyMs)) << i;
    // 35 bytes cover what is read below: the number at 0 to 3, the section table at 4 to 9, the
    // section's start at 10 to 34.
    ASSERT_GE(body.size(), 10u + 4 + 1 + 20);
    const uint32_t number = U32(body, 0);
    // The numbering starts at 1 for this new connection and then rises by one, so a skipped or
    // repeated packet fails here.
    if (i == 0)
      EXPECT_EQ(number, 1u);
    else
      EXPECT_EQ(number, lastNumber + 1);
    lastNumber = number;
    EXPECT_EQ(Hex(body.substr(4, 6)), "01 09 0a 00 00 00");  // one section {9, 10}
    // Little-endian: the value 9, a count of 2, then two ten-byte entries, numbered 1 and 4, each
    // with 80 01 = 384 and 20 01 = 288.
    EXPECT_EQ(Hex(body.substr(10, 25)),
              "09 00 00 00 02 01 00 80 01 00 00 20 01 00 00 04 00 80 01 00 00 20 01 00 00");
  }

  ASSERT_NO_FATAL_FAILURE(BringUpViewer());
  Frames f = ViewerFrames();
  // 384 x 288 x 4 bytes = 442368, for both pictures.
  EXPECT_EQ(f.irLen, 442368);
  EXPECT_EQ(f.ccdLen, 442368);
  EXPECT_EQ(Until(viewer_, "sn", stationSn), stationSn);

  // A pan-tilt command reaches the station's host with the viewer's id.
  EXPECT_EQ(Cmd(viewer_, "ptzleft"), "ok 0");
  // The body is the one PTZLeft sends for 500 and 61: 0c, four zero bytes, f4 01 = 500, then 3d =
  // 61.
  const std::string ptz = "ok 1 " + std::to_string(kViewerId) + " 0c00000000f40100003d0000000000000000000000000000";
  EXPECT_EQ(Until(station_, "ptz", ptz), ptz);

  // The data-bin file, stored by the relay, reaches the viewer's store.
  std::string bin = DatabinBytes();
  const std::string stored = std::string("ok ") + kStationSn + " " + std::to_string(bin.size()) + " " +
                             std::to_string(Fnv(bin.data(), bin.size()));
  EXPECT_EQ(Until(viewer_, "databin", stored), stored);

  // The viewer leaves; the relay's housekeeping reports the queue it dropped.
  EXPECT_EQ(Cmd(viewer_, "disconnect"), "ok 0");
  Quit(viewer_);
  EXPECT_TRUE(WaitFor([&] {
    // Each poll runs another cycle and reads the whole log again, as the relay may notice the
    // viewer's leaving only after the first.
    Cmd(relay_, "cycle 0");
    std::ifstream in(relay_.folder + "node.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return log.find("OnIocpNotify() line") != std::string::npos &&
           log.find("清除客户端 127.0.0.1:") != std::string::npos && log.find(" 发送缓存:") != std::string::npos;
  }, 20000));
}

// The station dies and comes back five times while the viewer watches; each
// outage spans one failed attempt and ends at the second.
TEST_F(EndToEnd, TheViewerKeepsItsPictureThroughStationRestarts) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  ASSERT_NO_FATAL_FAILURE(BringUpViewer());
  const std::string lost = "网络断线，重新连接中...";
  const std::string failed = "第1次重试连接失败";
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Kill(station_);
    // The relay must have listed the link for reconnection before the cycles run, or they would
    // find nothing to retry.
    ASSERT_EQ(Until(relay_, "reconnecting", "ok 1"), "ok 1");
    EXPECT_EQ(Cmd(relay_, "cycle 0"), "ok");
    EXPECT_EQ(Cmd(relay_, "overlay"), "ok " + lost + "|" + lost);
    EXPECT_EQ(Cmd(relay_, "cycle 10001"), "ok");
    // The text says first attempt in every round, so a successful reconnect must also restart the
    // count of failures.
    EXPECT_EQ(Cmd(relay_, "overlay"), "ok " + failed + "|" + failed);

    ASSERT_NO_FATAL_FAILURE(Start(station_));
    // Taken before the cycle that reconnects; at least three new pictures of each kind must
    // follow.
    const Frames before = ViewerFrames();
    EXPECT_EQ(Cmd(relay_, "cycle 10001"), "ok");
    // Asked once, without polling: the reconnect has to be complete when the cycle command
    // replies.
    EXPECT_EQ(Cmd(relay_, "reconnecting"), "ok 0");
    EXPECT_EQ(Cmd(relay_, "overlay"), "ok <none>|<none>");
    EXPECT_TRUE(WaitFor([&] {
      Frames f = ViewerFrames();
      return f.irCount > before.irCount + 2 && f.ccdCount > before.ccdCount + 2;
    }, 30000));
  }
  EXPECT_EQ(Cmd(relay_, "sn"), std::string("ok ") + kStationSn);
}

}  // namespace
}  // namespace svctest
