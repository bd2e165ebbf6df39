// The exported network interface: the command models on the wire, the
// connection exports and their edge cases.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "messages/RQRedirectModel.h"
#include "pelidor/Pelidor.h"
#include "service/NetExports.h"
#include "tests/service/ServiceTestUtil.h"

namespace svctest {
namespace {

// Calls the exported functions on a live loopback link and reads at the far end, peer_, what they
// put on the wire. The base fixture supplies the service, the listener and the connection conn_;
// this one adds a channel bound to that connection, because lens and pan-tilt commands are
// addressed by channel while the connection functions take the connection id. Refused calls return
// -1, and a quiet peer shows that they sent nothing. Packets are read in the order sent, so one
// left unread would upset the next check.
class Exports : public LinkedServiceFixture {
 protected:
  void SetUp() override {
    // Stops here if the base failed, since conn_ would not be a usable link to bind.
    ASSERT_NO_FATAL_FAILURE(LinkedServiceFixture::SetUp());
    ch_ = CreateChannel(4, 0, 0);
    BindChannelToConn(ch_, conn_);
  }
  void TearDown() override {
    CloseChannel(ch_);
    LinkedServiceFixture::TearDown();
  }

  int ch_ = 0;
};

// Lens, view and pan-tilt commands: type and body bytes of each model.
TEST_F(Exports, CommandsTravelAsTheirModels) {
  // Bodies have a fixed size, 24 bytes for type 0x20 and 16 for the others, with unused bytes
  // zero. Numbers are little-endian: preset 300 is 2c 01, and -1 is ff ff ff ff. The view
  // correction keeps just the low byte of each argument, so 259 (0x103) travels as 03 and 0x1FF as
  // ff.
  const struct {
    const char* name;
    // Takes the channel alone; the lambdas fix the other arguments, so the loop can repeat a call
    // on an unbound channel.
    std::function<int(int)> call;
    uint16_t type;
    const char* body;
  } cases[] = {
      {"NetIrAutoFocus", NetIrAutoFocus, 0x21, "01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetIrFocusNear", NetIrFocusNear, 0x21, "02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetIrFocusFar", NetIrFocusFar, 0x21, "03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetIrShutter", NetIrShutter, 0x21, "04 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDFocusNear", NetCCDFocusNear, 0x21, "05 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDFocusFar", NetCCDFocusFar, 0x21, "06 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDFocusReset", NetCCDFocusReset, 0x21, "07 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDPresetSave", NetCCDPresetSave, 0x21, "08 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDPresetExec", NetCCDPresetExec, 0x21, "09 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDViewCorrect 259", [](int c) { return NetCCDViewCorrect(c, 259, 2); }, 0x22,
       "03 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"NetCCDViewCorrect low bytes", [](int c) { return NetCCDViewCorrect(c, 5, 0x1FF); }, 0x22,
       "05 ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZStop", PTZStop, 0x20, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZSetPresetAddr", [](int c) { return PTZSetPresetAddr(c, 7); }, 0x20,
       "01 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZGotoPresetAddr", [](int c) { return PTZGotoPresetAddr(c, 300); }, 0x20,
       "02 2c 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZClearPresetAddr", [](int c) { return PTZClearPresetAddr(c, 1); }, 0x20,
       "03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZUp", [](int c) { return PTZUp(c, 1000, 20); }, 0x20,
       "0a 00 00 00 00 e8 03 00 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZDown", [](int c) { return PTZDown(c, 1, 2); }, 0x20,
       "0b 00 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZLeft", [](int c) { return PTZLeft(c, 500, 61); }, 0x20,
       "0c 00 00 00 00 f4 01 00 00 3d 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZRight", [](int c) { return PTZRight(c, -1, 300); }, 0x20,
       "0d 00 00 00 00 ff ff ff ff 2c 01 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZReset", PTZReset, 0x20, "0e 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZLeftUp", [](int c) { return PTZLeftUp(c, 2, 3); }, 0x20,
       "0f 00 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZLeftDown", [](int c) { return PTZLeftDown(c, 2, 3); }, 0x20,
       "10 00 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZRightUp", [](int c) { return PTZRightUp(c, 2, 3); }, 0x20,
       "11 00 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"PTZRightDown", [](int c) { return PTZRightDown(c, 2, 3); }, 0x20,
       "12 00 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.call(ch_), 0) << c.name;
    PacketHeader h{};
    std::string body;
    // Read before the next call, so a stray packet from an unbound channel would turn up in the
    // following case and fail there; the quiet check after the loop covers the last case.
    ASSERT_TRUE(peer_.RecvPacket(&h, &body)) << c.name;
    EXPECT_EQ(h.m_Tag, 0x0F02) << c.name;
    EXPECT_EQ(h.m_Type, c.type) << c.name;
    EXPECT_EQ(Hex(body), c.body) << c.name;
    // A channel that was never bound: -1 and nothing sent.
    EXPECT_EQ(c.call(ch_ + 1000), -1) << c.name;
  }
  EXPECT_TRUE(peer_.Quiet(100));
}

TEST_F(Exports, ACommandOnAClosedLinkFails) {
  peer_.Close();
  // The service notices the close on its own threads, so the test waits until the connection is
  // gone. The channel stays bound, yet its commands must fail.
  ASSERT_TRUE(WaitFor([&] { return svc_->FindConn(conn_) == nullptr; }));
  EXPECT_EQ(PTZStop(ch_), -1);
  EXPECT_EQ(NetIrShutter(ch_), -1);
}

TEST_F(Exports, ASharedLinkStaysUntilItsLastDisconnect) {
  // The same address and port give back the existing id and add a user, so it now takes two
  // disconnects to close the link.
  ASSERT_EQ(NetConnect(L"127.0.0.1", listener_->Port()), conn_);
  EXPECT_EQ(NetDisconnect(conn_), 0);
  int word = -1;
  EXPECT_EQ(NetGetConnParam(conn_, &word), 0);
  EXPECT_FALSE(peer_.ClosedWithin(100));
  EXPECT_EQ(NetDisconnect(conn_), 0);
  // Off the live list at once: a connect now makes a new link.
  EXPECT_EQ(svc_->FindConn(conn_), nullptr);
  RawConn again;
  const int fresh = ConnectTo(*listener_, &again);
  EXPECT_NE(fresh, -1);
  EXPECT_NE(fresh, conn_);
  EXPECT_TRUE(peer_.ClosedWithin(5000));
  word = 77;
  EXPECT_EQ(NetGetConnParam(conn_, &word), -1);
  // A failed query leaves the caller's variable as it was.
  EXPECT_EQ(word, 77);
  EXPECT_EQ(NetDisconnect(conn_), -1);
  // Closed on purpose: not reconnected.
  EXPECT_EQ(svc_->Engine().ReconnectCount(), 0u);
}

// Hosts connecting and disconnecting the same station at once: a connect
// never gets a link that a disconnect is closing.
TEST_F(Exports, ConcurrentConnectsNeverGetAClosingLink) {
  RawListener station(FreeTcpPort());
  std::atomic<bool> done{false};
  std::vector<RawConn> accepted;
  std::thread acceptor([&] {
    // The short accept timeout lets the loop see `done`. Only this thread touches `accepted` until
    // it is joined.
    while (!done.load()) {
      RawConn c = station.Accept(50);
      if (c.Valid()) accepted.push_back(std::move(c));
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        int id = NetConnect(L"127.0.0.1", station.Port());
        int word = 0;
        // The id must be usable at once: a link being closed by another thread would fail the
        // query. Failures are counted atomically and judged after the join.
        if (id == -1 || NetGetConnParam(id, &word) != 0) ++failures;
        if (NetDisconnect(id) != 0) ++failures;
      }
    });
  }
  // The hosts end first, so the station keeps accepting as long as one of them may still connect.
  for (std::thread& h : hosts) h.join();
  done = true;
  acceptor.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(svc_->Engine().ReconnectCount(), 0u);
}

TEST_F(Exports, SerialNumberCopiesAreBoundedAndTerminated) {
  wchar_t buf[40];
  // The filler shows how far a copy writes.
  wmemset(buf, L'x', 40);
  EXPECT_EQ(NetGetConnSerialNo(conn_, buf, 40), 0);
  EXPECT_EQ(buf[0], L'\0');
  _PER_SOCKET_CONTEXT* c = svc_->FindConn(conn_);
  ASSERT_TRUE(SetConnSerialNo(c, L"站点-0042"));
  EXPECT_EQ(NetGetConnSerialNo(conn_, buf, 40), 0);
  EXPECT_EQ(std::wstring(buf), L"站点-0042");
  wmemset(buf, L'x', 40);
  // The size includes the terminator: 4 leaves room for three characters and the zero, and buf[4]
  // keeps its filler.
  EXPECT_EQ(NetGetConnSerialNo(conn_, buf, 4), 0);
  EXPECT_EQ(std::wstring(buf), L"站点-");
  EXPECT_EQ(buf[4], L'x');
  EXPECT_EQ(NetGetConnSerialNo(conn_, buf, 0), -1);
  EXPECT_EQ(NetGetConnSerialNo(conn_, nullptr, 40), -1);
  EXPECT_EQ(NetGetConnSerialNo(conn_ + 1000, buf, 40), -1);
  // 29 UTF-16 units fit; 30 do not, and nothing is cut; a character beyond
  // the 16-bit range takes two units.
  EXPECT_TRUE(SetConnSerialNo(c, std::wstring(29, L'A')));
  EXPECT_FALSE(SetConnSerialNo(c, std::wstring(30, L'B')));
  EXPECT_FALSE(SetConnSerialNo(c, std::wstring(28, L'C') + L"\U0001F600"));
  // The two refused values left the earlier one in place.
  EXPECT_EQ(GetConnSerialNo(c), std::wstring(29, L'A'));
  EXPECT_TRUE(SetConnSerialNo(c, L"\U0001F600"));
  EXPECT_EQ(GetConnSerialNo(c), L"\U0001F600");
}

TEST_F(Exports, RedirectNamesTheStation) {
  ASSERT_EQ(NetSetRedirectParam(conn_, L"127.0.0.2", 9905), 0);
  PacketHeader h{};
  std::string body;
  ASSERT_TRUE(peer_.RecvPacket(&h, &body));
  EXPECT_EQ(h.m_Type, 0x0026);
  // The address takes 15 bytes, zero-filled and with no room kept for a terminator; the port
  // follows at offset 15, b1 26 = 0x26b1 = 9905. That is why 15 characters are accepted below and
  // 16 refused.
  EXPECT_EQ(Hex(body), "31 32 37 2e 30 2e 30 2e 32 00 00 00 00 00 00 b1 26 00 00 00 00 00 00 00");
  ASSERT_TRUE(peer_.RecvPacket(&h, &body));
  EXPECT_EQ(h.m_Type, 0x0010);
  EXPECT_TRUE(peer_.Quiet(100));  // no RQDatabinModel without ConnParam bit 0

  // 0x11 has bit 0 set, so the next redirect is followed by a third packet, 0x0090. The 0x0025
  // packet is read first to keep it out of the list.
  ASSERT_EQ(NetSetConnParam(conn_, 0x11), 0);
  ASSERT_TRUE(peer_.RecvPacketOfType(0x0025, &body));
  ASSERT_EQ(NetSetRedirectParam(conn_, L"127.000.000.001", 1), 0);  // 15 characters fit
  std::vector<uint16_t> types;
  for (int i = 0; i < 3 && peer_.RecvPacket(&h, &body); ++i) types.push_back(h.m_Type);
  EXPECT_EQ(types, (std::vector<uint16_t>{0x0026, 0x0010, 0x0090}));

  // Refused, never cut; nothing sent.
  EXPECT_EQ(NetSetRedirectParam(conn_, L"127.0000.000.001", 1), -1);
  EXPECT_EQ(NetSetRedirectParam(conn_, nullptr, 1), -1);
  EXPECT_EQ(NetSetRedirectParam(conn_ + 1000, L"127.0.0.1", 1), -1);
  EXPECT_TRUE(peer_.Quiet(100));
}

TEST_F(Exports, SendsRefuseWhatTheyCannotSend) {
  // The bytes arrive bare, with no packet header in front.
  EXPECT_EQ(NetSend(conn_, "abc", 3), 0);
  std::string got;
  ASSERT_TRUE(peer_.RecvExact(&got, 3));
  EXPECT_EQ(got, "abc");
  _PER_SOCKET_CONTEXT* c = svc_->FindConn(conn_);
  EXPECT_EQ(NetSockSend(c, "de", 2), 0);
  ASSERT_TRUE(peer_.RecvExact(&got, 2));
  EXPECT_EQ(got, "de");

  EXPECT_EQ(NetSend(conn_, "abc", -1), -1);
  EXPECT_EQ(NetSend(conn_, nullptr, 3), -1);
  EXPECT_EQ(NetSend(conn_ + 1000, "abc", 3), -1);
  EXPECT_EQ(NetSockSend(nullptr, "abc", 3), -1);
  EXPECT_EQ(NetSockSend(c, "abc", -5), -1);
  EXPECT_EQ(NetSendModel(conn_, nullptr), -1);
  EXPECT_EQ(NetSockSendModel(nullptr, nullptr), -1);
  EXPECT_EQ(NetSendTo(nullptr, 1, "x", 1), -1);
  EXPECT_EQ(NetSendTo(L"127.0.0.1", 1, "x", -1), -1);
  EXPECT_EQ(NetConnect(nullptr, 1), -1);
  EXPECT_EQ(NetGetConnParam(conn_, nullptr), -1);
  EXPECT_EQ(NetRQDatabin(conn_ + 1000), -1);
  StartLog(nullptr);
  EXPECT_TRUE(peer_.Quiet(100));
}

// Globals, because the callback is a plain function and cannot carry state.
int g_taskType = 0;
std::wstring g_taskIp;
int TaskFn(int taskType, const wchar_t* ip) {
  g_taskType = taskType;
  g_taskIp = ip ? ip : L"";
  return 42;
}

TEST_F(Exports, TaskUpdateReachesTheHostOrFails) {
  // With no callback set yet, both ways in fail.
  EXPECT_EQ(TASKUpdate(L"127.0.0.9", 3), -1);
  EXPECT_EQ(OnTaskUpdate(3, L"127.0.0.9"), -1);
  NetTaskUpdate(TaskFn);
  // Returns 0 for delivered, not the callback's 42; the forward function below hands the 42
  // through. The callback takes the type first, the reverse of this call.
  EXPECT_EQ(TASKUpdate(L"127.0.0.9", 3), 0);
  EXPECT_EQ(g_taskType, 3);
  EXPECT_EQ(g_taskIp, L"127.0.0.9");
  EXPECT_EQ(svc_->GetTaskForwardFn()(5, L"127.0.0.8"), 42);
  EXPECT_EQ(g_taskType, 5);
  // A callback set before the start survives it.
  NetStop();
  EXPECT_EQ(NetStart(), 0);
  // A new address, so a value left from the earlier calls cannot pass the check.
  EXPECT_EQ(TASKUpdate(L"127.0.0.7", 1), 0);
  EXPECT_EQ(g_taskIp, L"127.0.0.7");
  EXPECT_EQ(NetSetIRFPS(), 0);
}

}  // namespace
}  // namespace svctest
