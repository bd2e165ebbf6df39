// The engine on loopback: start and stop, accepting and receiving, faults.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/FaultDiag.h"
#include "platform/SocketTest.h"
#include "platform/Sync.h"
#include "tests/engine/EngineFixture.h"

using namespace enginetest;

namespace {

// ---- checked stream: body = u32 client, u32 seq, bytes from (client, seq) ----

uint8_t StreamByte(uint32_t client, uint32_t seq, size_t i) {
  // The products wrap at 32 bits, which unsigned arithmetic allows. Using seq + 1 keeps client 0's
  // first packet from starting at zero, and the top byte is taken because the last multiplication
  // carries the lower bits up into it.
  uint32_t x = client * 2654435761u ^ (seq + 1) * 40503u ^ static_cast<uint32_t>(i) * 97u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  return static_cast<uint8_t>(x >> 24);
}

// bodyLen must be at least 8, since the client and sequence numbers are copied in whatever the
// length. The pattern starts at index 8, and CheckPacket recomputes it with the same index.
std::string StreamPacket(uint32_t client, uint32_t seq, size_t bodyLen) {
  std::string body(bodyLen, '\0');
  memcpy(&body[0], &client, 4);
  memcpy(&body[4], &seq, 4);
  for (size_t i = 8; i < bodyLen; ++i) body[i] = static_cast<char>(StreamByte(client, seq, i));
  return MakePacket(0x4321, body);
}

// The mutex guards the map; the two counters are atomic and are read without it. The map is keyed
// by context address, so the sockets have to stay open until the checks are done: a context used
// again for another link would look like a continued stream.
struct StreamCheck {
  std::mutex m;
  std::map<_PER_SOCKET_CONTEXT*, std::pair<uint32_t, uint32_t>> next;  // client, next seq
  std::atomic<int> packets{0};
  std::atomic<int> errors{0};
};
// The packet callback has no argument for user data, so it finds the check here. Set it before the
// engine starts and clear it after Stop, since the workers read it without a lock.
StreamCheck* g_check = nullptr;

// Runs on the engine's workers. A bad header or body counts as an error and not as a packet, so
// the total then falls short; a wrong sequence number counts as both.
void CheckPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* h, const char* body, int len) {
  StreamCheck& c = *g_check;
  // len is the body alone while m_TotalSize includes the 24-byte header: an 8-byte body needs a
  // total of 32.
  if (h->m_Type != 0x4321 || len < 8 || h->m_TotalSize != static_cast<uint32_t>(len) + 24) {
    c.errors++;
    return;
  }
  uint32_t client, seq;
  memcpy(&client, body, 4);
  memcpy(&seq, body + 4, 4);
  for (int i = 8; i < len; ++i)
    if (static_cast<uint8_t>(body[i]) != StreamByte(client, seq, i)) {
      c.errors++;
      return;
    }
  {
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.next.find(conn);
    if (it == c.next.end()) {
      if (seq != 0) c.errors++;
      c.next[conn] = {client, 1};
    } else {
      if (it->second.first != client || it->second.second != seq) c.errors++;
      // Takes up the count from the packet received, so one gap is one error: expecting 5 and
      // getting 7 adds an error, and then 8 is expected.
      it->second.second = seq + 1;
    }
  }
  // Counted after the map is updated, so whoever sees the full total also finds the final sequence
  // numbers.
  c.packets++;
}

}  // namespace

// The fixture has set both ports to 0, which means no listening and no UDP socket, not a port
// picked by the system.
TEST_F(EngineTest, StartWithBothPortsZeroRunsThreadsWithoutSockets) {
  LogCapture log;
  engine_->SetDaemonAutoCycle(false);
  ASSERT_TRUE(engine_->Start());
  EXPECT_EQ(engine_->GetWorkerCount(), 2 * plat::ProcessorCount());
  EXPECT_EQ(log.Count(L"IOCP初始化完毕."), 1);
  EXPECT_EQ(log.Count(L"系统准备就绪"), 0);
  EXPECT_EQ(engine_->BoundListenPort(), 0);
  EXPECT_FALSE(engine_->ASendTo("127.0.0.1", 9, "x", 1));
  // The workers log from their own threads, so their start lines need a wait. The exit lines are
  // counted right after Stop, which therefore has to return after the threads have ended.
  EXPECT_TRUE(WaitFor([&] { return log.Count(L"工作线程启动，ID:") == engine_->GetWorkerCount(); }));
  engine_->Stop();
  EXPECT_EQ(log.Count(L"退出线程，ID:"), engine_->GetWorkerCount());
  EXPECT_EQ(log.Count(L"守护线程退出..."), 1);
  EXPECT_EQ(log.Count(L"释放资源完毕.\n"), 1);
  engine_->Stop();  // stopped already: nothing more
  EXPECT_EQ(log.Count(L"释放资源完毕.\n"), 1);
  ASSERT_TRUE(engine_->Start());  // and again
  engine_->Stop();
}

TEST_F(EngineTest, ListenPortInUseFailsWithEveryThreadEnded) {
  LogCapture log;
  int port = FreeTcpPort();
  plat::SOCKET busy = plat::TcpSocket();
  ASSERT_EQ(plat::Bind(busy, plat::MakeAddr("0.0.0.0", static_cast<uint16_t>(port))), 0);
  ASSERT_EQ(plat::Listen(busy, 5), 0);
  engine_->SetListenPort(port);
  EXPECT_FALSE(engine_->Start());
  EXPECT_FALSE(engine_->IsRunning());
  EXPECT_EQ(log.Count(L"Listen Socket初始化失败！\n"), 1);
  // 10048 is the Winsock code for an address already in use.
  EXPECT_EQ(Rec().CountMessage(L"bind()函数执行错误. 代码: 10048-"), 1);
  // Stop is not called here: the failed Start must itself have ended the threads it had started.
  EXPECT_EQ(log.Count(L"退出线程，ID:"), engine_->GetWorkerCount());
  EXPECT_EQ(log.Count(L"守护线程退出..."), 1);
  plat::CloseSocket(busy);
}

TEST_F(EngineTest, UdpPortInUseStillStarts) {
  LogCapture log;
  int udpPort = FreeUdpPort();
  plat::SOCKET busy = plat::UdpSocket();
  ASSERT_EQ(plat::Bind(busy, plat::MakeAddr("0.0.0.0", static_cast<uint16_t>(udpPort))), 0);
  engine_->SetUdpPort(udpPort);
  EXPECT_TRUE(engine_->Start());
  EXPECT_EQ(log.Count(L"UDP Socket初始化完毕"), 0);
  EXPECT_EQ(log.Count(L"UDP bind()函数执行错误. 代码: 10048-"), 1);
  // With both ports 0 the ready line is absent; here the UDP port is set and the line comes
  // although its bind failed.
  EXPECT_EQ(log.Count(L"系统准备就绪，等候连接....\n"), 1);
  engine_->Stop();
  plat::CloseSocket(busy);
}

TEST_F(EngineTest, ShownTextsReachTheNotifyCallbackWhole) {
  engine_->SetDaemonAutoCycle(false);
  // CountMessage looks for the whole text within one message, so a text cut short or split in two
  // would not be counted.
  std::wstring longText(3000, L'字');
  engine_->_ShowMessage(L"%s", longText.c_str());
  ASSERT_EQ(Rec().CountMessage(longText), 1);
  engine_->_ShowMessage(L"%s", L"bad \xDC00 surrogate");  // an encoding error does not stop it
  EXPECT_EQ(Rec().CountMessage(L"bad "), 1);
  engine_->SetShowMessages(false);
  engine_->_ShowMessage(L"hidden");
  EXPECT_EQ(Rec().CountMessage(L"hidden"), 0);
}

TEST_F(EngineTest, ManyClientsStreamEveryPacketIntactAndInOrder) {
  StreamCheck check;
  g_check = &check;
  // Installed before listening starts, as a worker could otherwise receive a packet without the
  // check in place.
  engine_->_InstallRecvCallbacks(CheckPacket);  // as the network service does
  StartListening(false);
  const int clients = Scaled(200, 40);
  const int perClient = Scaled(1000, 150);
  std::vector<plat::SOCKET> socks(clients);
  for (int i = 0; i < clients; ++i) {
    socks[i] = Connect(port_);
    ASSERT_NE(socks[i], plat::kInvalidSocket);
  }
  const int senders = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    // Each thread serves the clients t, t + 8, t + 16 and so on. A socket thus has one writer,
    // which keeps its bytes in order without a lock.
    threads.emplace_back([&, t] {
      // Fixed seeds give each thread the same random sequence in every run.
      std::mt19937 rng(1234 + t);
      std::vector<std::string> pending(clients);
      std::vector<int> seq(clients, 0);
      bool work = true;
      // Ends after a pass in which no client had anything left to send.
      while (work) {
        work = false;
        for (int c = t; c < clients; c += senders) {
          if (pending[c].empty() && seq[c] < perClient) {
            // Most bodies are 8 to 607 bytes; about one in a hundred may reach 20007, so that
            // packets also span several receives.
            size_t len = 8 + (rng() % 100 == 0 ? rng() % 20000 : rng() % 600);
            pending[c] = StreamPacket(c, seq[c]++, len);
          }
          if (pending[c].empty()) continue;
          work = true;
          // A random piece of the stream: 1 byte up to 3000.
          size_t n = std::min<size_t>(pending[c].size(), 1 + rng() % 3000);
          // A failed send ends this thread; its missing packets then show in the total.
          if (!SendAll(socks[c], pending[c].substr(0, n))) return;
          pending[c].erase(0, n);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const int total = clients * perClient;
  EXPECT_TRUE(WaitFor([&] { return check.packets.load() >= total; }, 60000));
  // The wait accepts more than the total, so this line is what finds a packet delivered twice.
  EXPECT_EQ(check.packets.load(), total);
  EXPECT_EQ(check.errors.load(), 0);
  {
    std::lock_guard<std::mutex> g(check.m);
    EXPECT_EQ(static_cast<int>(check.next.size()), clients);
    // The map holds the next number expected, which after packets 0 to perClient - 1 is perClient.
    for (auto& kv : check.next) EXPECT_EQ(static_cast<int>(kv.second.second), perClient);
  }
  EXPECT_EQ(Rec().CountNotice(NotifyConnected), clients);
  for (plat::SOCKET s : socks) plat::CloseSocket(s);
  EXPECT_TRUE(WaitFor([&] { return engine_->ConnectedCount() == 0; }));
  engine_->Stop();
  // Cleared after Stop, when no worker can reach CheckPacket any more.
  g_check = nullptr;
}

namespace {
std::atomic<int> g_plain{0};
void CountPacket(_PER_SOCKET_CONTEXT*, const PacketHeader* h, const char*, int) { g_plain++; }
}  // namespace

TEST_F(EngineTest, ProbesAndSilentClientsDoNotLockOutARealClient) {
  g_plain = 0;
  PacketHooks::Get()->SetPacketHandler(CountPacket);
  StartListening();
  for (int i = 0; i < 100; ++i) {
    plat::SOCKET p = Connect(port_);
    ASSERT_NE(p, plat::kInvalidSocket);
    // Lingering for zero seconds makes the close send a reset instead of an orderly end.
    if (i % 2) plat::SetLinger(p, true, 0);  // half of them reset
    plat::CloseSocket(p);
  }
  std::vector<plat::SOCKET> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(Connect(port_));
    ASSERT_NE(silent.back(), plat::kInvalidSocket);
  }
  plat::SOCKET real = Connect(port_);
  ASSERT_NE(real, plat::kInvalidSocket);
  ASSERT_TRUE(SendAll(real, MakePacket(0x10, "")));
  EXPECT_TRUE(WaitFor([] { return g_plain.load() == 1; }));
  // A client is announced with its first packet, so the probes and the silent clients add no
  // notice.
  EXPECT_EQ(Rec().CountNotice(NotifyConnected), 1);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
  // Reaching exactly 20 also shows that the 100 probes are no longer pending.
  ASSERT_TRUE(WaitFor([&] { return engine_->PendingAcceptCount() == 20; }));

  // 10 s later the silent ones are cut; the real one is served on. (A
  // silent client that the platform took on late is cut by a later pass.)
  int left = static_cast<int>(silent.size());
  std::vector<bool> cut(silent.size(), false);
  for (int pass = 0; pass < 100 && left > 0; ++pass) {
    // Just past the limit of 10 s. The tick is moved by hand, so the test need not wait.
    plat::AdvanceTick(10001);
    engine_->_CheckAcceptTimeouts(plat::GetTickCount());
    for (size_t i = 0; i < silent.size(); ++i) {
      if (cut[i]) continue;
      char b;
      int r = plat::Recv(silent[i], &b, 1, 20);
      // A result of 0 is an orderly close and an error other than the timeout a reset; a timeout
      // after 20 ms means the link still stands and is looked at again in the next pass.
      if (r == 0 || (r < 0 && plat::GetLastSocketError() != plat::kErrWsaTimedOut)) {
        cut[i] = true;
        --left;
      }
    }
  }
  EXPECT_EQ(left, 0);
  for (plat::SOCKET s : silent) plat::CloseSocket(s);
  EXPECT_TRUE(WaitFor([&] { return engine_->PendingAcceptCount() == 0; }));
  ASSERT_TRUE(SendAll(real, MakePacket(0x10, "again")));
  EXPECT_TRUE(WaitFor([] { return g_plain.load() == 2; }));
  EXPECT_EQ(Rec().CountNotice(NotifyConnected), 1);

  // The peer's close: a 0-byte NotifyDisconnected to the I/O-error callback.
  plat::CloseSocket(real);
  EXPECT_TRUE(WaitFor([&] { return engine_->ConnectedCount() == 0; }));
  {
    // The callback adds to this list under the same mutex. In these records p2 is the byte count.
    std::lock_guard<std::mutex> g(Rec().m);
    int disc = 0;
    for (auto& e : Rec().ioErrors)
      if (e.code == NotifyDisconnected && e.p2 == 0) ++disc;
    EXPECT_EQ(disc, 1);
  }
  EXPECT_TRUE(WaitFor([&] { return engine_->DeferredCount() == 1u; }));  // filed after the list's removal
  engine_->Stop();
}

TEST_F(EngineTest, FirstBytesOfAnAcceptComeBeforeTheFirstReceive) {
  LogCapture log;
  g_plain = 0;
  PacketHooks::Get()->SetPacketHandler(CountPacket);
  StartListening();
  plat::SOCKET c = Connect(port_);
  std::string big;
  // A packet is 2024 bytes, so a full first block of 8128 holds four of them (8096) and 32 bytes
  // of the fifth. Its other 1992 come with a later receive and must be joined on after those 32.
  for (int i = 0; i < 5; ++i) big += MakePacket(0x20, std::string(2000, 'a' + i));
  ASSERT_TRUE(SendAll(c, big));  // 10120 bytes: more than one accept's 8128
  EXPECT_TRUE(WaitFor([] { return g_plain.load() == 5; }));
  EXPECT_TRUE(log.Has(L"客户端 127.0.0.1:"));
  EXPECT_TRUE(log.Has(L"连入."));
  // The first bytes as text stop at the first zero byte: 02 0F 20.
  EXPECT_TRUE(log.Has(L"信息：\x02\x0F .")) << "first-bytes text";
  plat::CloseSocket(c);
  engine_->Stop();
}

namespace {
std::atomic<int> g_faults{0};
std::atomic<int> g_good{0};
void FaultyHandler(_PER_SOCKET_CONTEXT*, const PacketHeader* h, const char*, int) {
  if (h->m_Type == 0x666) {
    // Counted before the fault is raised, because control does not come back to this function.
    g_faults++;
    qiv::RaiseFault(EXCEPTION_ACCESS_VIOLATION);
  }
  g_good++;
}
}  // namespace

TEST_F(EngineTest, FaultsInThePacketHandlerAreCountedAndTheFourthCloses) {
  LogCapture log;
  g_faults = 0;
  g_good = 0;
  // Restarts the numbering, so that the first dump is Dump_Stack_1.log.
  qiv::ResetDumpCounters();
  PacketHooks::Get()->SetPacketHandler(FaultyHandler);
  StartListening();
  plat::SOCKET a = Connect(port_);
  plat::SOCKET b = Connect(port_);
  // b goes first and is waited for, so that the last connected context is a's once a's packet has
  // been handled.
  ASSERT_TRUE(SendAll(b, MakePacket(1, "b")));
  ASSERT_TRUE(WaitFor([] { return g_good.load() == 1; }));
  ASSERT_TRUE(SendAll(a, MakePacket(1, "a")));
  ASSERT_TRUE(WaitFor([] { return g_good.load() == 2; }));
  _PER_SOCKET_CONTEXT* ca = Rec().lastConnected.load();
  ASSERT_NE(ca, nullptr);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(SendAll(a, MakePacket(0x666, "boom")));
    // The count is kept on the link: three faults leave it open, and the ordinary packet after
    // each one proves it.
    ASSERT_TRUE(WaitFor([&] { return ca->m_nExceptions.load() == i; }));
    // The link is still served.
    int before = g_good.load();
    ASSERT_TRUE(SendAll(a, MakePacket(1, "after")));
    ASSERT_TRUE(WaitFor([&] { return g_good.load() == before + 1; })) << i;
  }
  EXPECT_TRUE(plat::FileExists(folder_ + "DumpStack/Dump_Stack_1.log"));
  ASSERT_TRUE(SendAll(a, MakePacket(0x666, "boom")));
  ASSERT_TRUE(WaitFor([&] { return ca->IsClosed(); }));
  EXPECT_TRUE(WaitFor([&] { return log.Count(L"socket出错次数超过3次，关闭.") == 1; }));
  // The fault's own line follows the close's.
  EXPECT_TRUE(WaitFor([&] { return log.Count(L"异常退出: ") == 4; })) << log.Count(L"异常退出: ");
  // Each restarted worker announces itself again.
  EXPECT_TRUE(WaitFor([&] { return log.Count(L"工作线程启动，ID:") == engine_->GetWorkerCount() + 4; }));
  char ch;
  EXPECT_LE(plat::Recv(a, &ch, 1, 5000), 0);
  // The other link goes on.
  int before = g_good.load();
  ASSERT_TRUE(SendAll(b, MakePacket(1, "b2")));
  EXPECT_TRUE(WaitFor([&] { return g_good.load() == before + 1; }));
  // A fault in the very first packet of a new link: counted on that link,
  // whose first receive is posted all the same.
  plat::SOCKET c = Connect(port_);
  ASSERT_TRUE(SendAll(c, MakePacket(0x666, "first")));
  // This is the fifth fault in all, after the four on a.
  ASSERT_TRUE(WaitFor([] { return Rec().lastConnected.load() != nullptr && g_faults.load() == 5; }));
  _PER_SOCKET_CONTEXT* cc = Rec().lastConnected.load();
  // The new link starts its own count: 1 here, not 5.
  EXPECT_TRUE(WaitFor([&] { return cc->m_nExceptions.load() == 1; }));
  before = g_good.load();
  ASSERT_TRUE(SendAll(c, MakePacket(1, "then")));
  EXPECT_TRUE(WaitFor([&] { return g_good.load() == before + 1; }));
  plat::CloseSocket(c);
  plat::CloseSocket(a);
  plat::CloseSocket(b);
  engine_->Stop();
}

namespace {
std::atomic<int> g_ticks{0};
void FaultyTick(uint32_t) {
  // Just the first call faults. A second tick can therefore come only from a daemon that has
  // survived the first.
  if (g_ticks++ == 0) qiv::RaiseFault(EXCEPTION_INT_DIVIDE_BY_ZERO);
}
}  // namespace

TEST_F(EngineTest, AFaultInTheDaemonCycleLeavesADumpAndTheCyclesGoOn) {
  LogCapture log;
  g_ticks = 0;
  qiv::ResetDumpCounters();
  engine_->SetTickCallback(FaultyTick);
  ASSERT_TRUE(engine_->Start());  // the daemon cycles on its own here
  EXPECT_TRUE(WaitFor([] { return g_ticks.load() >= 2; }));
  EXPECT_EQ(log.Count(L"守护线程异常退出: 被0除异常"), 1);
  EXPECT_EQ(Rec().CountMessage(L"守护线程异常退出: "), 1);
  EXPECT_TRUE(plat::FileExists(folder_ + "DumpStack/Dump_Stack_1.log"));
  engine_->Stop();
}

TEST_F(EngineTest, ThroughputIsReportedInBytesPerMillisecond) {
  engine_->SetDaemonAutoCycle(false);
  ASSERT_TRUE(engine_->Start());
  uint32_t t0 = plat::GetTickCount();
  engine_->_DaemonCycle(t0);  // the first cycle always reports
  EXPECT_EQ(Rec().CountNotice(NotifyThroughput), 1);
  CIOCPTest::ByteCount(*engine_).store(2500);
  engine_->_DaemonCycle(t0 + 1000);  // not more than 1000 ms: no report
  EXPECT_EQ(Rec().CountNotice(NotifyThroughput), 1);
  engine_->_DaemonCycle(t0 + 2000);
  ASSERT_EQ(Rec().CountNotice(NotifyThroughput), 2);
  Notice last = Rec().Notices().back();
  EXPECT_EQ(last.p1, 1);
  EXPECT_EQ(last.p2, 0);
  EXPECT_EQ(CIOCPTest::ByteCount(*engine_).load(), 0);
  engine_->Stop();
}

namespace {
// Bytes the C heap holds, mapped blocks included.
size_t HeapInUse() {
  // The word struct is needed because the function of the same name hides the type.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Clients that connect, send one 24-byte packet and close.
void Churn(int port, int clients) {
  const std::string packet = MakePacket(1, "");
  for (int i = 0; i < clients; ++i) {
    plat::SOCKET s = Connect(port);
    // A failed connection is skipped here; the callers notice it when the number of deferred
    // contexts falls short.
    if (s == plat::kInvalidSocket) continue;
    SendAll(s, packet);
    plat::CloseSocket(s);
  }
}
}  // namespace

// A closed connection keeps only its context for the 30 s rule: its body
// buffer and its pools' chunks go with its last completion.
TEST_F(EngineTest, ConnectionChurnKeepsOnlySmallContexts) {
  StartListening();
  const int clients = Scaled(2000, 300);
  // Taken with the engine already listening, so its standing buffers do not count against the
  // connections.
  const size_t before = HeapInUse();
  Churn(port_, clients);
  ASSERT_TRUE(WaitFor([&] { return engine_->DeferredCount() == static_cast<size_t>(clients); }, 60000))
      << engine_->DeferredCount();
  if (Sanitized()) return;  // the sanitizers keep their own heap
  const size_t bound = 16 * 1024;
  size_t perClosed = 0;
  // Polls because a link's last completion may come after it was filed. The result is not used;
  // the check below decides.
  WaitFor([&] {
    // The smaller of the two is subtracted, so a heap that has shrunk gives 0 instead of an
    // unsigned wrap.
    perClosed = (HeapInUse() - std::min(before, HeapInUse())) / clients;
    return perClosed < bound;
  });
  std::printf("heap per closed connection: %zu bytes\n", perClosed);
  EXPECT_LT(perClosed, bound);
}

// Past its bound the deferred list frees its oldest idle contexts after
// 5 s instead of 30 s; below it the 30 s stand.
TEST_F(EngineTest, TheDeferredListIsBounded) {
  StartListening();
  engine_->SetDeferredLimit(10);
  Churn(port_, 25);
  ASSERT_TRUE(WaitFor([&] { return engine_->DeferredCount() == 25u; }));
  // The ages in this test add up from the closing: 1000, then 4000, 5100, 25100 and 30100 ms.
  plat::AdvanceTick(1000);
  engine_->_DaemonCycle(plat::GetTickCount());  // announced
  EXPECT_EQ(engine_->DeferredCount(), 25u);
  // This pass announces the 25 closed links but frees none of them.
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 25);
  plat::AdvanceTick(3000);
  engine_->_DaemonCycle(plat::GetTickCount());
  EXPECT_EQ(engine_->DeferredCount(), 25u) << "not before 5 s";
  plat::AdvanceTick(1100);
  engine_->_DaemonCycle(plat::GetTickCount());
  // At 5100 ms the 15 contexts above the limit go and 10 stay. The announcement was just 4100 ms
  // ago, so the age counts from the closing.
  EXPECT_EQ(engine_->DeferredCount(), 10u);
  plat::AdvanceTick(20000);
  engine_->_DaemonCycle(plat::GetTickCount());
  EXPECT_EQ(engine_->DeferredCount(), 10u) << "the 30 s stand below the bound";
  plat::AdvanceTick(5000);
  engine_->_DaemonCycle(plat::GetTickCount());
  EXPECT_EQ(engine_->DeferredCount(), 0u);
}

// With a handle space of 64 the engine goes round it several times and
// still serves every client.
TEST_F(EngineTest, AcceptingGoesOnPastTheEndOfTheHandleSpace) {
  // Set before the engine opens its sockets, so that its handles come from the small range too.
  plat::SetSocketHandleRangeForTest(0x30000, 64);
  StartListening();
  const int clients = 300;
  int served = 0;
  for (int i = 0; i < clients; ++i) {
    // Stays invalid if connecting fails, as AcceptClient then closes the socket itself. If it
    // fails later, the socket is handed over and is closed here.
    plat::SOCKET s = plat::kInvalidSocket;
    _PER_SOCKET_CONTEXT* c = AcceptClient(&s);
    if (c) ++served;
    if (s != plat::kInvalidSocket) plat::CloseSocket(s);
    // The closed contexts go in time, as the daemon's passes free them.
    if (i % 20 == 19) {
      // Two passes, each 31 s on: closed links are announced, and those past 30 s are freed,
      // before their handles are needed again.
      plat::AdvanceTick(31000);
      engine_->_DaemonCycle(plat::GetTickCount());
      plat::AdvanceTick(31000);
      engine_->_DaemonCycle(plat::GetTickCount());
    }
  }
  // The engine and its sockets go while the small range is still in force; the range is reset
  // afterwards.
  engine_.reset();
  plat::SetSocketHandleRangeForTest(0, 0);
  EXPECT_EQ(served, clients);
}
