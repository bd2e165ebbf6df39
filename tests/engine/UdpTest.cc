// The UDP socket: round trips, limits, a receive that outlives errors,
// injected datagrams and the replay of a stored command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "tests/engine/EngineFixture.h"

using namespace enginetest;

namespace {

// Exercises the engine's UDP socket over loopback and checks what reaches the packet hook. The
// fixture installs RecordUdp before the engine starts, then binds a peer socket on a port the
// system picks. Datagrams from the peer and lines injected through the engine both end as copies
// in g_got, which is shared with the engine's threads and therefore guarded by g_m. Delivery is
// asynchronous, so a test waits on GotCount before it reads an entry. LentUdp returning to 1 shows
// that nothing but the standing receive still holds a context.
struct Datagram {
  std::string bytes;
  char after;  // the byte behind the datagram in the buffer
  int length;
  sockaddr_in from;
  bool injected;
};
std::mutex g_m;
std::vector<Datagram> g_got;

// Copies the bytes and the address, so an entry stays valid after the engine reuses its buffer.
// The byte behind the data is read just for lengths below 8192; a full buffer has none, and 'X' is
// stored instead.
int RecordUdp(_PER_UDP_SOCKET_CONTEXT*, const char* data, int length, const sockaddr_in* from, bool injected) {
  std::lock_guard<std::mutex> g(g_m);
  g_got.push_back(Datagram{std::string(data, length), length < 8192 ? data[length] : 'X', length, *from, injected});
  return 0;
}

// Takes g_m itself. The mutex is not recursive, so calling this with g_m held would deadlock; the
// tests wait first and lock afterwards.
size_t GotCount() {
  std::lock_guard<std::mutex> g(g_m);
  return g_got.size();
}

class Udp : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    {
      std::lock_guard<std::mutex> g(g_m);
      g_got.clear();
    }
    PacketHooks::Get()->SetUdpHandler(RecordUdp);
    udpPort_ = FreeUdpPort();
    engine_->SetUdpPort(udpPort_);
    engine_->SetDaemonAutoCycle(false);
    ASSERT_TRUE(engine_->Start());
    ASSERT_EQ(engine_->BoundUdpPort(), udpPort_);
    peer_ = plat::UdpSocket();
    ASSERT_EQ(plat::Bind(peer_, plat::MakeAddr("127.0.0.1", 0)), 0);
    sockaddr_in a{};
    plat::GetSockName(peer_, &a);
    peerPort_ = plat::AddrPort(a);
  }
  void TearDown() override {
    plat::CloseSocket(peer_);
    engine_->Stop();
    EngineTest::TearDown();
  }
  void SendToEngine(const std::string& d) {
    ASSERT_EQ(plat::SendTo(peer_, d.data(), static_cast<int>(d.size()),
                           plat::MakeAddr("127.0.0.1", static_cast<uint16_t>(udpPort_))),
              static_cast<int>(d.size()));
  }
  int LentUdp() { return CIOCPTest::UdpContext(*engine_)->m_IoPool.LentUdpCount(); }

  int udpPort_ = 0;
  plat::SOCKET peer_ = plat::kInvalidSocket;
  int peerPort_ = 0;
};

}  // namespace

TEST_F(Udp, RoundTripAndSizeLimits) {
  LogCapture log;
  SendToEngine(std::string(100, 'h'));
  ASSERT_TRUE(WaitFor([] { return GotCount() == 1; }));
  {
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_EQ(g_got[0].bytes, std::string(100, 'h'));
    // A datagram shorter than the buffer is followed by a zero, so a handler may read it as a C
    // string.
    EXPECT_EQ(g_got[0].after, '\0');
    EXPECT_EQ(plat::AddrPort(g_got[0].from), peerPort_);
    EXPECT_FALSE(g_got[0].injected);
  }
  wchar_t want[512];
  swprintf(want, 512, L"收到 127.0.0.1:%d 信息[UDP][100 bytes]：%ls", peerPort_, std::wstring(100, L'h').c_str());
  EXPECT_EQ(log.Count(want), 1);

  std::string big(8192, 'b');
  EXPECT_TRUE(engine_->ASendTo("127.0.0.1", peerPort_, big.data(), 8192));
  std::string in(9000, '\0');
  sockaddr_in from{};
  EXPECT_EQ(plat::RecvFrom(peer_, &in[0], 9000, &from, 5000), 8192);
  EXPECT_EQ(in.substr(0, 8192), big);
  EXPECT_EQ(plat::AddrPort(from), udpPort_);
  std::string tooBig(8193, 'c');
  EXPECT_FALSE(engine_->ASendTo("127.0.0.1", peerPort_, tooBig.data(), 8193));
  EXPECT_FALSE(engine_->ASendTo("127.0.0.1", peerPort_, big.data(), -1));
  struct Bad {
    const char* address;
    // The text stops at the colon before the port, so one entry matches whatever port the peer
    // got.
    const wchar_t* text;
  } bad[] = {{"10.0.0.300", L"错误：无效的服务器地址[10.0.0.300:"}, {"255.255.255.255", L"错误：无效的服务器地址[255.255.255.255:"}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(engine_->ASendTo(b.address, peerPort_, "x", 1));
    EXPECT_EQ(log.Count(b.text), 1) << b.address;
    EXPECT_EQ(Rec().CountMessage(b.text), 1) << b.address;
  }
  EXPECT_EQ(plat::RecvFrom(peer_, &in[0], 9000, &from, 200), -1);  // nothing else came
  EXPECT_TRUE(WaitFor([&] { return LentUdp() == 1; }));  // the one receive
}

TEST_F(Udp, TheReceiveOutlivesErrorsAndOddDatagrams) {
  LogCapture log;
  SendToEngine(std::string(9000, 'L'));                // longer than a buffer: dropped
  SendToEngine("");                                    // empty
  SendToEngine(std::string("%s%n%d\xff\xfe bad", 12));  // format signs and bad UTF-8
  std::string full(8192, 'F');
  SendToEngine(full);                                  // exactly one buffer
  SendToEngine("last");
  ASSERT_TRUE(WaitFor([] { return GotCount() == 4; }));
  {
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_EQ(g_got[0].length, 0);
    EXPECT_EQ(g_got[1].bytes, std::string("%s%n%d\xff\xfe bad", 12));
    EXPECT_EQ(g_got[2].bytes, full);
    EXPECT_EQ(g_got[3].bytes, "last");
  }
  EXPECT_TRUE(log.Has(L"[UDP][12 bytes]：%s%n%d"));
  EXPECT_TRUE(log.Has(L"[UDP][0 bytes]："));
  EXPECT_EQ(LentUdp(), 1);
  // A datagram to a port where nobody listens brings an error to the
  // socket; it still receives.
  EXPECT_TRUE(engine_->ASendTo("127.0.0.1", FreeUdpPort(), "lost", 4));
  ASSERT_TRUE(WaitFor([&] { return LentUdp() == 1; }));  // the send is done, its error on the way
  SendToEngine("after");
  ASSERT_TRUE(WaitFor([] { return GotCount() == 5; }));
  EXPECT_TRUE(WaitFor([&] { return LentUdp() == 1; }));
}

TEST_F(Udp, InjectedLinesAreHandledAndTheirContextsReturn) {
  const char line[] = "qivgetip from 10.1.2.3:10008\n";
  ASSERT_TRUE(engine_->InjectUdpCommand(line, static_cast<int>(strlen(line))));
  ASSERT_TRUE(WaitFor([] { return GotCount() == 1; }));
  {
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_EQ(g_got[0].bytes, line);
    EXPECT_TRUE(g_got[0].injected);
    // An injected line has no real sender: it carries this fixed address together with the
    // engine's own UDP port.
    EXPECT_EQ(plat::AddrToString(g_got[0].from), "224.0.106.99");
    EXPECT_EQ(plat::AddrPort(g_got[0].from), udpPort_);
  }
  EXPECT_TRUE(WaitFor([&] { return LentUdp() == 1; }));
  std::string tooLong(8193, 'x');
  EXPECT_FALSE(engine_->InjectUdpCommand(tooLong.data(), 8193));
  SendToEngine("still");
  EXPECT_TRUE(WaitFor([] { return GotCount() == 2; }));

  // A stored command is replayed line by line more than 300 s after the
  // last replay, and its file is deleted.
  std::string path = folder_ + "KvCmd.txt";
  FILE* f = fopen(path.c_str(), "wt");
  ASSERT_NE(f, nullptr);
  fputs("first line\nsecond\n", f);
  fclose(f);
  uint32_t now = plat::GetTickCount();
  engine_->OnDaemonTick(now);  // not yet due
  EXPECT_TRUE(plat::FileExists(path));
  // One millisecond past 300 s, counted in made-up time, so the test need not wait.
  engine_->OnDaemonTick(now + 300001);
  EXPECT_FALSE(plat::FileExists(path));
  // Two entries were there already; the file's two lines add one each and keep their newlines.
  ASSERT_TRUE(WaitFor([] { return GotCount() == 4; }));
  std::lock_guard<std::mutex> g(g_m);
  std::vector<std::string> lines = {g_got[2].bytes, g_got[3].bytes};
  std::sort(lines.begin(), lines.end());  // two workers may take them
  EXPECT_EQ(lines[0], "first line\n");
  EXPECT_EQ(lines[1], "second\n");
}
