// The maintenance commands as the UDP hook sees them, and through a running
// engine.
#include <memory>

#include "service/NetExports.h"
#include "platform/ProcessWindow.h"
#include "service/MaintenanceSettings.h"
#include "tests/service/MaintenanceFixture.h"

namespace mainttest {
namespace {

// Replaces every occurrence, starting again from the front after each one. The value must
// therefore not contain the key, and the key must not be empty, or the loop would never end. "$P"
// with a port number meets both.
std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), value);
  return text;
}

// Calls OnUdpData directly and judges a command by four traces: the returned number, the file
// "KvCmd.txt", the message posted to the service window and the data handed to the host callback.
class UdpCommandTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    ClearHostData();
    NetSetFnUdpDataCallBack(HostUdp);
    // A restart looks this window up by its name and posts to it. With the window in place before
    // each test, the search ends at once instead of pausing.
    ASSERT_TRUE(window_.Create("QIV_SERVICE_CTRL_WND"));
  }
  // The message the service window got, 0 for none.
  UINT TakeWindowMessage() {
    // Polls without waiting, which is enough because OnUdpData has posted by the time it returns.
    // Taking the message also keeps it from being counted for the next command.
    plat::WindowMessage m{};
    return window_.Receive(&m, 0) ? m.msg : 0;
  }
  plat::ProcessWindow window_;
};

TEST(StrictAddressTest, DottedDecimalOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t hostOrder;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001},  {"0.0.0.0", true, 0},           {"255.255.255.255", true, 0xFFFFFFFF},
      {"10.0.0.5", true, 0x0A000005},   {"010.0.0.5", false, 0},        {"0177.0.0.1", false, 0},
      {"0x7f.0.0.1", false, 0},         {"127.1", false, 0},            {"2130706433", false, 0},
      {"256.0.0.1", false, 0},          {"1.2.3.4.5", false, 0},        {"1.2.3.", false, 0},
      {" 1.2.3.4", false, 0},           {"1.2.3.4 ", false, 0},         {"1x2x3x4", false, 0},
      {"", false, 0},                   {"1.2.3.0004", false, 0},       {"99999999999999999999.1.1.1", false, 0},
  };
  for (const Case& c : cases) {
    in_addr_t a = 0;
    EXPECT_EQ(ParseIPv4Strict(c.text, &a), c.ok) << c.text;
    // The output is compared only after success; what a refused text leaves in it is not laid
    // down. It comes back in network order, hence the ntohl.
    if (c.ok) {
      EXPECT_EQ(ntohl(a), c.hostOrder) << c.text;
    }
  }
  struct PortCase {
    const char* text;
    bool ok;
  } ports[] = {{"1", true}, {"65535", true}, {"9902", true}, {"0", false}, {"65536", false}, {"", false},
               {"-1", false}, {"99999999999999999999999", false}, {"12a", false}};
  for (const PortCase& c : ports) {
    uint16_t p = 0;
    EXPECT_EQ(ParsePortStrict(c.text, &p), c.ok) << c.text;
  }
}

// Defaults first, then values from the settings. Load is called again after each change because a
// MaintenanceSettings object is a snapshot.
TEST_F(UdpCommandTest, SettingsAndTheirBounds) {
  MaintenanceSettings s = MaintenanceSettings::Load();
  EXPECT_EQ(s.limits.maxFiles, 256u);
  EXPECT_EQ(s.limits.maxFileSize, 256ull << 20);
  EXPECT_EQ(s.limits.maxTotalSize, 1ull << 30);
  EXPECT_EQ(s.trustStore, "");
  EXPECT_EQ(s.publisher, "");
  // Numbers are clamped to 1..3841, even when too long for 32 bits: "3842" gives 3841 and "0"
  // gives 1. Text that is no unsigned number, such as "ten" or "-5", falls back to the default of
  // 256 instead.
  struct Case {
    const char* files;
    uint32_t expected;
  } cases[] = {{"10", 10}, {"3841", 3841}, {"3842", 3841}, {"99999999999", 3841}, {"0", 1}, {"ten", 256}, {"-5", 256}};
  for (const Case& c : cases) {
    Set("UpdateMaxFiles", c.files);
    EXPECT_EQ(MaintenanceSettings::Load().limits.maxFiles, c.expected) << c.files;
  }
  Set("UpdateMaxFileSize", "1000");
  Set("UpdateMaxTotalSize", "5000");
  Set("UpdateTrustStore", "keys\\ca.pem");
  Set("UpdatePublisher", "Maker");
  Set("MaintenanceHosts", " 127.0.0.3 ;; 127.0.0.1,bad,127.0.0.256\t127.0.0.4");
  s = MaintenanceSettings::Load();
  EXPECT_EQ(s.limits.maxFileSize, 1000u);
  EXPECT_EQ(s.limits.maxTotalSize, 5000u);
  // A relative path is taken from the program's folder, and its backslash becomes a slash.
  EXPECT_EQ(s.trustStore, folder_ + "keys/ca.pem");
  EXPECT_EQ(s.publisher, "Maker");
  ASSERT_EQ(s.hosts.size(), 3u);
  // The address is passed in network order, as it stands in a sockaddr_in.
  EXPECT_TRUE(s.IsMaintenanceHost(htonl(0x7F000001)));
  EXPECT_TRUE(s.IsMaintenanceHost(htonl(0x7F000004)));
  EXPECT_FALSE(s.IsMaintenanceHost(htonl(0x7F000009)));
}

TEST_F(UdpCommandTest, CommandTable) {
  // An update that is carried out connects to 127.0.0.1 at a closed port,
  // fails with -1 and leaves "KvCmd.txt": the sign that it acted.
  const std::string port = std::to_string(FreePort());
  // What a row may leave behind. At most one of these happens per datagram, and the loop checks
  // that the others did not.
  enum Act { kNone, kDownload, kPost6035, kPost6134, kToHost };
  struct Case {
    const char* text;
    const char* sender;
    bool replayed;
    int result;
    Act act;
  } cases[] = {
      {"qivupdate 127.0.0.5; FROM 127.0.0.1:$P", kHost, false, 1, kDownload},
      {"QIVUPDATE FROM 127.0.0.1:$P", kHost, false, 1, kDownload},
      {"so: QivUpdate 127.0.0.7; 127.0.0.5;  from 127.0.0.1:$P please", kHost, false, 1, kDownload},
      {"qivupdate 127.0.0.7; FROM 127.0.0.1:$P", kHost, false, 1, kNone},
      {"qivupdate 127.0.0.05; FROM 127.0.0.1:$P", kHost, false, 1, kNone},
      {"qivupdate 127.0.0.5 FROM 127.0.0.1:$P", kHost, false, 0, kToHost},  // entry without ';'
      {"qivupdate FROM 127.0.0.1:$P", kStranger, false, 1, kNone},
      {"qivupdate FROM 127.0.0.9:$P", kHost, false, 1, kNone},       // peer no maintenance host
      {"qivupdate FROM 0177.0.0.1:$P", kHost, false, 1, kNone},      // octal
      {"qivupdate FROM 127x0x0x1:$P", kHost, false, 1, kNone},       // '.' matches any character
      {"qivupdate FROM 127.0.0.1:0", kHost, false, 1, kNone},
      {"qivupdate FROM 127.0.0.1:65536", kHost, false, 1, kNone},
      {"qivupdate FROM 127.0.0.1:$P\r\n", "224.0.106.99", true, 1, kDownload},  // replayed line
      {"qivupdate FROM 127.0.0.9:$P\r\n", "224.0.106.99", true, 1, kNone},      // its peer is tested
      {"qivrestart server", kHost, false, 2, kPost6035},
      {"x QivRestart 127.0.0.5;WINDOWS", kHost, false, 3, kPost6134},
      {"qivrestart 127.0.0.8; server", kHost, false, 2, kNone},
      {"qivrestart windows", kStranger, false, 3, kNone},
      {"qivrestart", kHost, false, 0, kToHost},
      {"qivrestart server then qivupdate FROM 127.0.0.1:$P", kHost, false, 1, kDownload},  // update first
      {"qivgetipfrom 127.0.0.1:5000", kHost, false, 0, kToHost},
      {"hello", kStranger, false, 0, kToHost},
  };
  for (const Case& c : cases) {
    const std::string text = Fill(c.text, "$P", port);
    SCOPED_TRACE(text);
    // Clears the traces of the row before; a leftover file or host entry would pass for an act of
    // this row.
    plat::DeleteFile(Path("KvCmd.txt"));
    ClearHostData();
    sockaddr_in from = Addr(c.sender, 10008);
    EXPECT_EQ(OnUdpData(nullptr, text.c_str(), static_cast<int>(text.size()), &from, c.replayed), c.result);
    EXPECT_EQ(Exists("KvCmd.txt"), c.act == kDownload);
    const UINT msg = TakeWindowMessage();
    EXPECT_EQ(msg, c.act == kPost6035 ? 6035u : c.act == kPost6134 ? 6134u : 0u);
    const std::vector<std::string> host = HostData();
    // Must be an ASSERT: host[0] is read below and would be out of range on an empty list.
    ASSERT_EQ(host.size(), c.act == kToHost ? 1u : 0u);
    if (c.act == kToHost) {
      EXPECT_EQ(host[0], text);
    }
  }
  // The stored command: the datagram's text, one line end.
  OnUdpData(nullptr, "qivupdate FROM 127.0.0.1:1\r\n", 28, nullptr, true);
  // The 28 bytes passed in already end in CR LF and the file holds that pair once, so replaying a
  // stored line does not lengthen it. A replayed call also manages without a sender address.
  EXPECT_EQ(Read("KvCmd.txt"), "qivupdate FROM 127.0.0.1:1\r\n");
}

TEST_F(UdpCommandTest, UnsetMaintenanceHostsDenyUpdateAndRestart) {
  for (const char* hosts : {"", "127.0.0.01; nonsense"}) {
    SCOPED_TRACE(hosts);
    Set("MaintenanceHosts", hosts);
    sockaddr_in from = Addr(kHost, 10008);
    const std::string update = "qivupdate FROM 127.0.0.1:" + std::to_string(FreePort());
    // Denied, yet still 1: the sender learns nothing from the host, which never sees the command.
    EXPECT_EQ(OnUdpData(nullptr, update.c_str(), static_cast<int>(update.size()), &from, false), 1);
    EXPECT_FALSE(Exists("KvCmd.txt"));
    EXPECT_EQ(OnUdpData(nullptr, "qivrestart server", 17, &from, false), 2);
    EXPECT_EQ(TakeWindowMessage(), 0u);
  }
  // Several hosts, any separator.
  Set("MaintenanceHosts", "127.0.0.3, 127.0.0.1;127.0.0.4");
  sockaddr_in from = Addr(kHost, 10008);
  EXPECT_EQ(OnUdpData(nullptr, "qivrestart server", 17, &from, false), 2);
  EXPECT_EQ(TakeWindowMessage(), 6035u);
}

TEST_F(UdpCommandTest, TextEndsAtTheFirstZeroOrTheLength) {
  sockaddr_in from = Addr(kHost, 10008);
  // Hidden behind a zero byte: no command; the host gets every byte.
  const char hidden[] = "hello\0qivrestart server";
  EXPECT_EQ(OnUdpData(nullptr, hidden, sizeof(hidden) - 1, &from, false), 0);
  ASSERT_EQ(HostData().size(), 1u);
  // Built with an explicit length, since a plain C string would end at the zero byte and lose the
  // 17 characters behind it.
  EXPECT_EQ(HostData()[0], std::string(hidden, sizeof(hidden) - 1));
  EXPECT_EQ(TakeWindowMessage(), 0u);
  // A full buffer without a zero: the search stops at the length.
  std::vector<char> full(8192, ' ');
  const std::string cmd = "qivrestart server";
  // Puts the 17 characters at offset 8175, flush with the end, so no zero follows them. A search
  // that relied on a terminator would run past the buffer.
  memcpy(full.data() + 8192 - cmd.size(), cmd.data(), cmd.size());
  EXPECT_EQ(OnUdpData(nullptr, full.data(), 8192 - 1, &from, false), 0);  // cut one short of "r"
  EXPECT_EQ(OnUdpData(nullptr, full.data(), 8192, &from, false), 2);
  EXPECT_EQ(TakeWindowMessage(), 6035u);
  // Null data is turned away before the length of 5 is used.
  EXPECT_EQ(OnUdpData(nullptr, nullptr, 5, &from, false), 0);
}

TEST_F(UdpCommandTest, LongRunsAreSearchedToTheEnd) {
  sockaddr_in from = Addr(kHost, 10008);
  const std::string port = std::to_string(FreePort());
  // Long digit and blank runs ahead of a command: the search does not give
  // up on them, and finds what the pattern means.
  struct Case {
    std::string text;
    int result;
    UINT posted;
    bool download;
  } cases[] = {
      {"qivupdate " + std::string(3000, '1'), 0, 0, false},
      {"qivrestart " + std::string(8000, '7') + " server", 0, 0, false},
      {"qivupdate " + std::string(500, '1') + " FROM 127.0.0.1:5", 0, 0, false},
      {"qivupdate " + std::string(300, '1') + " qivrestart server", 2, 6035, false},
      {"qivrestart " + std::string(3000, '7') + " qivrestart server", 2, 6035, false},
      {"qivupdate " + std::string(3000, '1') + " qivupdate FROM 127.0.0.1:" + port, 1, 0, true},
      {"qivrestart " + std::string(3000, '7') + ";windows", 3, 0, false},  // one entry, not this station
      {"qivgetip " + std::string(3000, ' ') + "from " + std::string(3000, '1') + " qivgetip from 1.1.1.1:1", 4, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ClearHostData();
    plat::DeleteFile(Path("KvCmd.txt"));
    EXPECT_EQ(OnUdpData(nullptr, c.text.c_str(), static_cast<int>(c.text.size()), &from, false), c.result);
    EXPECT_EQ(HostData().size(), c.result == 0 ? 1u : 0u);
    EXPECT_EQ(TakeWindowMessage(), c.posted);
    EXPECT_EQ(Exists("KvCmd.txt"), c.download);
  }
  // So does the entry search of a target list.
  EXPECT_FALSE(IsTargetedStation(std::string(5000, '1') + ";"));
  EXPECT_TRUE(IsTargetedStation(std::string(8000, '1') + " 127.0.0.5;"));
  EXPECT_TRUE(IsTargetedStation(""));
  EXPECT_TRUE(IsTargetedStation("127.0.0.6; 127.0.0.5;"));
  EXPECT_FALSE(IsTargetedStation("127.0.0.50;"));
}

std::atomic<uint32_t> g_paused{0};
// Stands in for the real sleep and adds up the requested time, so the ten seconds pass without
// waiting.
void CountPause(uint32_t ms) { g_paused += ms; }

TEST_F(UdpCommandTest, WithoutAServiceWindowTheSearchGivesUpAfter10s) {
  window_.Close();
  SetMaintenanceSleepForTest(CountPause);
  sockaddr_in from = Addr(kHost, 10008);
  for (const char* text : {"qivrestart server", "qivrestart windows"}) {
    g_paused = 0;
    // Index 11 is the first letter after "qivrestart ": 's' for server expects 2, 'w' for windows
    // expects 3. The result stays the same though no window was found.
    EXPECT_EQ(OnUdpData(nullptr, text, static_cast<int>(strlen(text)), &from, false), text[11] == 's' ? 2 : 3);
    // 50 pauses of 200 ms make 10000 ms; only the sum is checked.
    EXPECT_EQ(g_paused.load(), 50u * 200u) << text;
  }
  // Found at once: no pause at all.
  ASSERT_TRUE(window_.Create("QIV_SERVICE_CTRL_WND"));
  g_paused = 0;
  EXPECT_EQ(OnUdpData(nullptr, "qivrestart server", 17, &from, false), 2);
  EXPECT_EQ(g_paused.load(), 0u);
  EXPECT_EQ(TakeWindowMessage(), 6035u);
}

// Through a running engine: datagrams from real sockets on loopback.
class UdpEngineTest : public UdpCommandTest {
 protected:
  // The port is picked inside the callback, right before the start, because a free port found
  // earlier may be taken by then. SendFrom reads it from port_.
  void SetUp() override {
    UdpCommandTest::SetUp();
    NetSetListenPort(0);
    ASSERT_TRUE(StartTrying([this] {
      port_ = FreePort(true);
      NetSetUdpPort(port_);
    }));
  }
  // The engine stops first, so that no worker is still calling the host callback or posting to the
  // window while the fixture is taken down.
  void TearDown() override {
    NetStop();
    UdpCommandTest::TearDown();
  }
  void SendFrom(const char* ip, const std::string& text) {
    plat::SOCKET s = plat::UdpSocket();
    // Binding to the given loopback address makes it the datagram's source, which is what the
    // sender test looks at. Port 0 lets the system choose.
    ASSERT_EQ(plat::Bind(s, Addr(ip, 0)), 0);
    ASSERT_EQ(plat::SendTo(s, text.data(), static_cast<int>(text.size()), Addr(kHost, port_)),
              static_cast<int>(text.size()));
    plat::CloseSocket(s);
  }
  // Datagrams are handled on a worker thread, so the result has to be awaited. The count covers
  // everything since the last clear, not just the latest datagram.
  bool WaitHostCount(size_t n) {
    return enginetest::WaitFor([n] { return HostData().size() >= n; }, 10000);
  }
  uint16_t port_ = 0;
};

// The answer goes to the address and port in the text, not to the sender's socket, and a sender
// that is no maintenance host may ask.
TEST_F(UdpEngineTest, AddressQueryAnswersWhoeverItNames) {
  plat::SOCKET listener = plat::UdpSocket();
  ASSERT_EQ(plat::Bind(listener, Addr(kStranger, 0)), 0);
  sockaddr_in la{};
  plat::GetSockName(listener, &la);
  SendFrom(kStranger, "QivGetIp from 127.0.0.9:" + std::to_string(plat::AddrPort(la)));
  char buf[64];
  sockaddr_in from{};
  int n = plat::RecvFrom(listener, buf, sizeof(buf), &from, 10000);
  ASSERT_EQ(n, 18);
  EXPECT_EQ(std::string(buf, 18), "serverip:127.0.0.5");
  EXPECT_EQ(plat::AddrPort(from), port_);
  // An address that is not dotted decimal gets no answer.
  SendFrom(kStranger, "qivgetip from 127.0.0.011:" + std::to_string(plat::AddrPort(la)));
  // Silence can only be shown by waiting; 300 ms without a datagram counts as no answer.
  EXPECT_EQ(plat::RecvFrom(listener, buf, sizeof(buf), &from, 300), -1);
  plat::CloseSocket(listener);
}

TEST_F(UdpEngineTest, WorkerSurvivesLongDigitRuns) {
  const std::string runs = "qivupdate " + std::string(8000, '9');
  SendFrom(kHost, runs);
  ASSERT_TRUE(WaitHostCount(1));
  EXPECT_EQ(HostData()[0], runs);
  // The engine goes on taking datagrams and commands.
  SendFrom(kHost, "qivrestart server");
  plat::WindowMessage m{};
  ASSERT_TRUE(window_.Receive(&m, 10000));
  EXPECT_EQ(m.msg, 6035u);
  SendFrom(kHost, "after");
  ASSERT_TRUE(WaitHostCount(2));
  EXPECT_EQ(HostData()[1], "after");
}

}  // namespace
}  // namespace mainttest
