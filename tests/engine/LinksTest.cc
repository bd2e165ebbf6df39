// Outgoing links: reuse, refusals, the link watch, reconnection, the
// give-up, the deferred release, and a listener that keeps going away.
// Every time rule is driven by the daemon's passes with a moved tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/IModel.h"
#include "tests/engine/EngineFixture.h"

using namespace enginetest;

namespace {

// Connects a started engine to loopback listeners and follows each link through the connected,
// reconnect and deferred-release lists by their counts, the recorded notices and the logged texts.
// The daemon's automatic cycle is off, so the time rules run when a test moves the tick and calls
// the passes itself. Workers still close reset links on their own threads, which is why tests wait
// for a count after they close a listener. The reconnect hooks are plain functions that cannot
// reach the fixture, so they find the engine through this pointer, which is set before the engine
// starts and cleared after it stops.
TestCIOCP* g_engine = nullptr;

// As the network service does: make the link again and carry the use count.
int Reconnect(ReconnectRecord* r) {
  // The peer's address text and port come from the lost context, so that context has to stay alive
  // until the hook returns. Zero tells the engine that the attempt failed; a new socket value
  // tells it that the link is back.
  _PER_SOCKET_CONTEXT* fresh = nullptr;
  if (!g_engine->ConnectTo(r->pContext->PeerIp().c_str(), r->pContext->PeerPort(), &fresh)) return 0;
  // Without this the new link would forget how many ConnectTo calls share it: a link taken twice
  // would come back with a count other than 2.
  fresh->m_nUseCount.store(r->pContext->m_nUseCount.load());
  return fresh->m_Socket.load();
}
// Makes every attempt fail without touching the network, so a lost link stays in the reconnect
// list even while its listener is up.
int NeverReconnect(ReconnectRecord*) { return 0; }

// A listening socket whose connections the kernel completes unaccepted.
plat::SOCKET Listener(int port) {
  plat::SOCKET s = plat::TcpSocket();
  // Lets a test bind the same port again right after its listener was closed, as the reconnection
  // test does.
  plat::SetReuseAddr(s, true);
  if (plat::Bind(s, plat::MakeAddr("0.0.0.0", static_cast<uint16_t>(port))) != 0 || plat::Listen(s, 128) != 0) {
    plat::CloseSocket(s);
    return plat::kInvalidSocket;
  }
  return s;
}

class Links : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_engine = engine_.get();
    Rec().reconnect = Reconnect;
    // Must come before Start, or a cycle of the engine's own could run between two steps of a test
    // and change the counts.
    engine_->SetDaemonAutoCycle(false);
    ASSERT_TRUE(engine_->Start());
    // FreeTcpPort closes its probe socket before it returns, so another process may take the port
    // first; a new port is then tried, up to five times.
    for (int attempt = 0; attempt < 5 && listener_ == plat::kInvalidSocket; ++attempt) {
      peerPort_ = FreeTcpPort();
      listener_ = Listener(peerPort_);
    }
    ASSERT_NE(listener_, plat::kInvalidSocket);
  }
  void TearDown() override {
    if (listener_ != plat::kInvalidSocket) plat::CloseSocket(listener_);
    engine_->Stop();
    Rec().reconnect = nullptr;
    // Cleared only after Stop, because Reconnect dereferences it without a check.
    g_engine = nullptr;
    EngineTest::TearDown();
  }
  // Moves the tick and runs one daemon cycle with it.
  uint32_t Cycle(int64_t advanceMs) {
    plat::AdvanceTick(advanceMs);
    uint32_t now = plat::GetTickCount();
    engine_->_DaemonCycle(now);
    return now;
  }
  std::wstring Port() { return std::to_wstring(peerPort_); }

  plat::SOCKET listener_ = plat::kInvalidSocket;
  int peerPort_ = 0;
};

}  // namespace

TEST_F(Links, ALiveLinkIsReusedByItsAddressTextAndPort) {
  _PER_SOCKET_CONTEXT* a = nullptr;
  _PER_SOCKET_CONTEXT* b = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &a));
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->m_nUseCount.load(), 2);
  EXPECT_EQ(a->m_dwFlags.load(), 6u);
  // The second ConnectTo only raised the use count; it opened no socket and sent no second notice.
  EXPECT_EQ(Rec().CountNotice(NotifyConnected), 1);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
  EXPECT_EQ(engine_->FindConnection("127.0.0.1", peerPort_), a);
  EXPECT_EQ(engine_->FindConnectionBySocket(a->m_Socket.load()), a);
  EXPECT_EQ(engine_->FindConnection("127.0.0.1", peerPort_ + 1), nullptr);
  // Leading zeros connect, but the text is not the peer's: a second link.
  _PER_SOCKET_CONTEXT* c = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.000.000.001", peerPort_, &c));
  EXPECT_NE(c, a);
  EXPECT_EQ(engine_->ConnectedCount(), 2u);
  // A link with no valid socket is not reused.
  a->Close();
  _PER_SOCKET_CONTEXT* d = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &d));
  EXPECT_NE(d, a);
  // The dead link keeps its count of 2: the third call neither reused it nor counted itself on it.
  EXPECT_EQ(a->m_nUseCount.load(), 2);
}

TEST_F(Links, AddressesThatCannotBeReachedAreRefused) {
  LogCapture log;
  struct Case {
    const char* address;
    std::wstring text;
  };
  const Case cases[] = {
      {"no.such.host", L"错误：无效的服务器地址[no.such.host:" + Port() + L"].\n"},
      {"", L"错误：无效的服务器地址[:" + Port() + L"].\n"},
      {"255.255.255.255", L"错误：无效的服务器地址[255.255.255.255:" + Port() + L"].\n"},
  };
  for (const Case& c : cases) {
    // A null start value could not tell an untouched output from one set to null. The marker is
    // only compared, never dereferenced.
    _PER_SOCKET_CONTEXT* out = reinterpret_cast<_PER_SOCKET_CONTEXT*>(0x1);
    EXPECT_FALSE(engine_->ConnectTo(c.address, peerPort_, &out)) << c.address;
    EXPECT_EQ(out, reinterpret_cast<_PER_SOCKET_CONTEXT*>(0x1));  // not written
    EXPECT_EQ(log.Count(c.text), 1) << c.address;
    EXPECT_EQ(Rec().CountMessage(c.text), 1) << c.address;
  }
  // Nothing listens on this port once the probe socket is closed, so the address is valid but the
  // connect is refused. That takes another path than the cases above and logs 10061, the Winsock
  // code for a refused connection.
  int closedPort = FreeTcpPort();
  _PER_SOCKET_CONTEXT* out = nullptr;
  EXPECT_FALSE(engine_->ConnectTo("127.0.0.1", closedPort, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log.Count(L"错误：连接至127.0.0.1:" + std::to_wstring(closedPort) + L"失败. 代码：10061-"), 1);
  EXPECT_EQ(engine_->ConnectedCount(), 0u);
  EXPECT_EQ(Rec().CountNotice(NotifyConnected), 0);
}

TEST_F(Links, TheWatchWarnsAt10_20And30SecondsAndThenCuts) {
  LogCapture log;
  _PER_SOCKET_CONTEXT* c = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &c));
  // Saved before the cut, because the notices identify a lost link by the socket value it had
  // while it was alive.
  const plat::SOCKET old = c->m_Socket.load();
  // The record of the lost link falls due again later in this test. The normal hook would then
  // call ConnectTo for the address and port that d uses by that time, and disturb it.
  Rec().reconnect = NeverReconnect;
  const std::wstring who = L"127.0.0.1:" + Port();
  Cycle(4000);
  Cycle(6001);  // 10.001 s of silence
  EXPECT_EQ(log.Count(L"检测到" + who + L"在10秒内没有响应..."), 1);
  EXPECT_EQ(Rec().CountNotice(NotifyNoResponse), 1);
  EXPECT_EQ(c->m_nWarnings, 1);
  Cycle(5000);  // 15 s: between the thresholds, nothing changes
  // The warning count doubles as the memory of which thresholds were reported, so the pass at
  // 15.001 s finds the first one done and the second not yet reached.
  EXPECT_EQ(c->m_nWarnings, 1);
  Cycle(5000);
  EXPECT_EQ(log.Count(L"检测到" + who + L"在20秒内没有响应..."), 1);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
  Cycle(10000);  // 30.001 s: the third warning, then the cut
  EXPECT_EQ(log.Count(L"检测到" + who + L"在30秒内没有响应..."), 1);
  EXPECT_EQ(log.Count(L"检查到" + who + L"在30秒内没有响应，断开连接..."), 1);
  // One notice for each threshold, from the passes at 10001, 20001 and 30001 ms; the passes at
  // 4000 and 15001 ms sent none.
  EXPECT_EQ(Rec().CountNotice(NotifyNoResponse), 3);
  EXPECT_EQ(engine_->ConnectedCount(), 0u);
  EXPECT_EQ(engine_->ReconnectCount(), 1u);
  // In the same cycle the record is announced: NotifyDisconnected, then
  // NotifyLinkLost with the old socket (the watch sent one before the cut).
  std::vector<Notice> n = Rec().Notices();
  // Only the relative order of these two codes matters here, so connect and no-response notices
  // are left out.
  std::vector<int> tail;
  for (auto& x : n)
    if (x.code == NotifyLinkLost || x.code == NotifyDisconnected) tail.push_back(x.code);
  EXPECT_EQ(tail, (std::vector<int>{NotifyLinkLost, NotifyDisconnected, NotifyLinkLost}));
  for (auto& x : n) {
    if (x.code == NotifyLinkLost) {
      EXPECT_EQ(x.p2, old);
    }
  }
  // A short silence resets the warnings of a link.
  _PER_SOCKET_CONTEXT* d = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &d));
  Cycle(10001);
  EXPECT_EQ(d->m_nWarnings, 1);
  // Activity at the current tick makes the next pass see just 1000 ms of silence, which is below
  // the first threshold and takes the count from 1 back to 0.
  d->m_dwLastActivity.store(plat::GetTickCount());
  Cycle(1000);
  EXPECT_EQ(d->m_nWarnings, 0);
  // A stamp later than the pass tick is skipped.
  d->m_dwLastActivity.store(plat::GetTickCount() + 60000);
  // The stamp was 60000 ms ahead and is still 20000 ms ahead after this advance. Subtracted as
  // unsigned 32-bit ticks, that would read as 4294947296 ms of silence and cut the link at once,
  // hence the skip.
  Cycle(40000);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
}

TEST_F(Links, AnAcceptedLinkIsCutAfter30SecondsWithoutWarnings) {
  // SetUp started the engine for outgoing links; it is stopped so that it can be started again
  // with a listening port.
  engine_->Stop();
  StartListening();
  plat::SOCKET client;
  _PER_SOCKET_CONTEXT* c = AcceptClient(&client);
  ASSERT_NE(c, nullptr);
  Cycle(29000);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
  // 29000 + 1100 = 30100 ms of silence, just past the limit that the cycle before stayed under.
  Cycle(1100);
  EXPECT_EQ(engine_->ConnectedCount(), 0u);
  EXPECT_EQ(Rec().CountNotice(NotifyNoResponse), 0);
  EXPECT_EQ(Rec().CountNotice(NotifyLinkLost), 1);
  // An accepted link cannot be dialled again from this side, so it skips the reconnect list and
  // goes straight to the deferred release.
  EXPECT_EQ(engine_->ReconnectCount(), 0u);
  EXPECT_EQ(engine_->DeferredCount(), 1u);
  // Announced in the next release pass, freed only more than 30 s after.
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 1);  // the same cycle's release pass
  Cycle(29000);
  EXPECT_EQ(engine_->DeferredCount(), 1u);
  // Freed once its cancelled receive has come back, too.
  ASSERT_TRUE(WaitFor([&] { return c->m_nPendingIo.load() == 0; }));
  // The wait has now lasted 30100 ms since the announcement. This cycle frees c, so c must not be
  // read after it; the pending count above could be read because a deferred context is still
  // allocated.
  Cycle(1100);
  EXPECT_EQ(engine_->DeferredCount(), 0u);
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 1);
  char b;
  EXPECT_LE(plat::Recv(client, &b, 1, 2000), 0);
  plat::CloseSocket(client);
}

TEST_F(Links, ALostLinkIsReconnectedWhenTheListenerComesBack) {
  LogCapture log;
  _PER_SOCKET_CONTEXT* c = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &c));
  // Gives the link a count other than that of a new one, so the check on the fresh context proves
  // that the count was carried over.
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &c));  // use count 2
  const plat::SOCKET old = c->m_Socket.load();
  plat::CloseSocket(listener_);  // the unaccepted link is reset
  listener_ = plat::kInvalidSocket;
  // The reset reaches the engine through a worker's failed receive, so the record appears a little
  // after the listener is closed.
  ASSERT_TRUE(WaitFor([&] { return engine_->ReconnectCount() == 1; }));
  const std::wstring who = L"127.0.0.1:" + Port();
  Cycle(5000);  // announced, not yet due
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 1);
  EXPECT_EQ(Rec().CountNotice(NotifyReconnectRequest), 0);
  // 5000 + 5001 = 10001 ms since the loss makes the first attempt due. Each later Cycle(10001)
  // brings exactly one more; the first two fail because nothing listens on the port.
  Cycle(5001);
  EXPECT_EQ(log.Count(who + L"断线，第1次重试连接【失败】..."), 1);
  Cycle(10001);
  EXPECT_EQ(log.Count(who + L"断线，第2次重试连接【失败】..."), 1);
  listener_ = Listener(peerPort_);
  ASSERT_NE(listener_, plat::kInvalidSocket);
  Cycle(10001);
  EXPECT_EQ(log.Count(who + L"断线，第3次重试连接成功..."), 1);
  EXPECT_EQ(Rec().CountNotice(NotifyReconnectRequest), 3);
  ASSERT_EQ(Rec().CountNotice(NotifyReconnected), 1);
  _PER_SOCKET_CONTEXT* fresh = nullptr;
  for (auto& x : Rec().Notices()) {
    if (x.code == NotifyReconnectRequest) {
      // The socket of the lost link stays its identity through all attempts, so a receiver can
      // match requests and results to the link it knew.
      EXPECT_EQ(x.p1, old);
    }
    if (x.code == NotifyReconnected) {
      EXPECT_EQ(x.p1, old);
      fresh = engine_->FindConnectionBySocket(static_cast<plat::SOCKET>(x.p2));
    }
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->m_nUseCount.load(), 2);
  // The 30001 ms cycle below, needed to free the old context, would otherwise also cut this silent
  // new link.
  fresh->m_dwLastActivity.store(plat::GetTickCount() + 60000);  // the watch leaves it alone
  EXPECT_EQ(engine_->ReconnectCount(), 0u);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
  // The old context is released without a second announcement.
  EXPECT_EQ(engine_->DeferredCount(), 1u);
  ASSERT_TRUE(WaitFor([&] { return c->m_nPendingIo.load() == 0; }));
  // The disconnect was announced in the first cycle after the loss, so this pass only has to free
  // the context once 30 s are over and no I/O is pending.
  Cycle(30001);
  EXPECT_EQ(engine_->DeferredCount(), 0u);
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 1);
}

TEST_F(Links, ALinkThatStaysDownGivesUpAfter8639Attempts) {
  _PER_SOCKET_CONTEXT* c = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &c));
  const plat::SOCKET old = c->m_Socket.load();
  // Closing directly puts the link on the reconnect list at once, with no worker to wait for.
  engine_->_CloseConnection(c);
  // DisconnectAll does not touch a link that waits for reconnection.
  engine_->DisconnectAll();
  ASSERT_EQ(engine_->ReconnectCount(), 1u);
  Rec().reconnect = NeverReconnect;
  engine_->SetShowMessages(false);
  {
    LogCapture log;
    // Each pass makes one attempt, so the tick moves by 8639 * 10001 = 86398639 ms, just under 24
    // hours.
    for (int i = 1; i <= 8639; ++i) Cycle(10001);
    EXPECT_EQ(Rec().CountNotice(NotifyReconnectRequest), 8639);
    EXPECT_EQ(log.Count(L"第8639次重试连接【失败】..."), 1);
    EXPECT_EQ(engine_->ReconnectCount(), 1u);
    EXPECT_EQ(Rec().CountNotice(NotifyReconnectGaveUp), 0);
    // The next due pass makes no further attempt: it only reports the give-up, which is why the
    // request count below is still 8639.
    Cycle(10001);
    EXPECT_EQ(log.Count(L"重试连接127.0.0.1:" + Port() + L"失败..."), 1);
  }
  EXPECT_EQ(Rec().CountNotice(NotifyReconnectRequest), 8639);
  ASSERT_EQ(Rec().CountNotice(NotifyReconnectGaveUp), 1);
  for (auto& x : Rec().Notices()) {
    if (x.code == NotifyReconnectGaveUp) {
      EXPECT_EQ(x.p1, old);
      EXPECT_EQ(x.p2, 0);
    }
  }
  EXPECT_EQ(engine_->ReconnectCount(), 0u);
  // Giving up moves the context to the deferred release, and from there it is freed under the same
  // rules as a cut link.
  EXPECT_EQ(engine_->DeferredCount(), 1u);
  ASSERT_TRUE(WaitFor([&] { return c->m_nPendingIo.load() == 0; }));
  Cycle(30001);
  EXPECT_EQ(engine_->DeferredCount(), 0u);
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 1);
}

namespace {
// Atomic because the test thread sets it while the thread that runs the daemon cycle polls it.
std::atomic<bool> g_hangRelease{false};
// A reconnect attempt whose connect hangs until the test lets it go.
int HangingReconnect(ReconnectRecord*) {
  WaitFor([] { return g_hangRelease.load(); }, 20000);
  return 0;
}
}  // namespace

TEST_F(Links, AClientIsServedWhileAReconnectAttemptHangs) {
  engine_->Stop();
  StartListening();
  // More lost links than workers: each worker that closes one appends a
  // reconnect record while the attempt hangs.
  const int links = engine_->GetWorkerCount() + 4;
  // A second listener keeps these links alive while the first one is closed, so exactly one link
  // is lost before the attempt starts.
  int otherPort = 0;
  plat::SOCKET other = plat::kInvalidSocket;
  for (int attempt = 0; attempt < 5 && other == plat::kInvalidSocket; ++attempt) {
    otherPort = FreeTcpPort();
    other = Listener(otherPort);
  }
  ASSERT_NE(other, plat::kInvalidSocket);
  _PER_SOCKET_CONTEXT* c = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &c));
  for (int i = 0; i < links; ++i) {
    // Each link needs its own address text, since ConnectTo would reuse a live link to the same
    // address and port.
    std::string address = "127.0.0." + std::to_string(2 + i);
    ASSERT_TRUE(engine_->ConnectTo(address.c_str(), otherPort, &c)) << address;
    c->m_dwLastActivity.store(plat::GetTickCount() + 600000);  // the watch leaves them alone
  }
  plat::CloseSocket(listener_);
  listener_ = plat::kInvalidSocket;
  ASSERT_TRUE(WaitFor([&] { return engine_->ReconnectCount() == 1; }));
  g_hangRelease = false;
  Rec().reconnect = HangingReconnect;
  // The cycle does not return until the hook is released, so it needs a thread of its own.
  std::thread pass([&] { Cycle(10001); });
  // Once the request notice is out the attempt is under way, so the resets below fall inside it.
  ASSERT_TRUE(WaitFor([] { return Rec().CountNotice(NotifyReconnectRequest) == 1; }));
  plat::CloseSocket(other);  // every other link is reset while the attempt hangs
  const auto start = std::chrono::steady_clock::now();
  plat::SOCKET client = plat::kInvalidSocket;
  _PER_SOCKET_CONTEXT* served = AcceptClient(&client);
  // The record under attempt stays in the list and is counted too, hence 1 + links.
  const bool allClosed = WaitFor([&] { return engine_->ReconnectCount() == static_cast<size_t>(1 + links); });
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The results are checked only after the release and the join, so the cycle's thread has ended
  // whatever they are.
  g_hangRelease = true;
  pass.join();
  EXPECT_NE(served, nullptr);
  EXPECT_TRUE(allClosed);
  // Well below the 20 s for which the hook may hang, so the client and the closes did not wait for
  // it.
  EXPECT_LT(elapsed, 3000);
  if (client != plat::kInvalidSocket) plat::CloseSocket(client);
}

TEST_F(Links, StopFreesListedLinksAndKeepsTheReconnectRecords) {
  _PER_SOCKET_CONTEXT* a = nullptr;
  _PER_SOCKET_CONTEXT* b = nullptr;
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.1", peerPort_, &a));
  ASSERT_TRUE(engine_->ConnectTo("127.0.0.2", peerPort_, &b));
  // b leaves the connected list before Stop, so Stop finds a listed and b waiting, and treats them
  // differently.
  engine_->_CloseConnection(b);  // to the reconnect list
  engine_->Stop();
  EXPECT_EQ(engine_->ConnectedCount(), 0u);
  EXPECT_EQ(engine_->ReconnectCount(), 1u);
  // No daemon cycle has run yet, and Stop itself announces nothing for either link.
  EXPECT_EQ(Rec().CountNotice(NotifyDisconnected), 0);
  ASSERT_TRUE(engine_->Start());
  // The kept record falls due in the restarted engine and brings back b's link alone; a was freed
  // by Stop and has no record.
  Cycle(10001);
  EXPECT_EQ(Rec().CountNotice(NotifyReconnected), 1);
  EXPECT_EQ(engine_->ConnectedCount(), 1u);
}

namespace {

// Every instance yields the same 16-byte body and holds no state, so the stream thread can send
// one object over and over on all links. Only the outgoing side is filled in; parsing always
// fails.
class CountModel : public qiv::IModel {
 public:
  int GetType() override { return 0x25; }
  int GetBodySize() override { return 16; }
  bool Serialize(char* out, int capacity) override {
    memset(out, 7, 16);
    return true;
  }
  bool Parse(const char*, int) override { return false; }
  bool SerializeToString(std::string*) override { return false; }
};

std::atomic<int> g_streamed{0};
void CountStreamed(_PER_SOCKET_CONTEXT*, const PacketHeader*, const char*, int) { g_streamed++; }

// Guards g_ids, which the test thread fills, the stream thread copies and the reconnect hook
// rewrites.
std::mutex g_idsLock;
std::vector<plat::SOCKET> g_ids;
int ReconnectAndTrack(ReconnectRecord* r) {
  int s = Reconnect(r);
  if (s) {
    std::lock_guard<std::mutex> g(g_idsLock);
    // Puts the new socket in the place of the lost one, so the stream goes on over the replacement
    // link.
    for (auto& id : g_ids)
      if (id == r->oldSocket) id = s;
  }
  return s;
}

}  // namespace

TEST_F(Links, EveryLinkComesBackWhileTheListenerRestarts20Times) {
  const int links = Scaled(100, 40);
  const int rounds = Scaled(20, 8);
  // The peer: a second engine listening on every loopback address.
  std::unique_ptr<CIOCP> peer(new CIOCP());
  peer->SetListenPort(FreeTcpPort());
  peer->SetUdpPort(0);
  // The tick is shared by both engines, so the jumps below would otherwise let the peer's own
  // cycle cut links by its time rules.
  peer->SetDaemonAutoCycle(false);
  ASSERT_TRUE(peer->Start());
  g_streamed = 0;
  PacketHooks::Get()->SetPacketHandler(CountStreamed);
  Rec().reconnect = ReconnectAndTrack;
  engine_->SetShowMessages(false);
  {
    std::lock_guard<std::mutex> g(g_idsLock);
    g_ids.clear();
  }
  for (int i = 0; i < links; ++i) {
    _PER_SOCKET_CONTEXT* c = nullptr;
    std::string ip = "127.0.0." + std::to_string(i + 1);
    ASSERT_TRUE(engine_->ConnectTo(ip.c_str(), peer->GetListenPort(), &c)) << ip;
    std::lock_guard<std::mutex> g(g_idsLock);
    g_ids.push_back(c->m_Socket.load());
  }
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    CountModel m;
    while (streaming) {
      std::vector<plat::SOCKET> ids;
      {
        std::lock_guard<std::mutex> g(g_idsLock);
        // Sending from a copy keeps the lock short, so a reconnect never waits for a send.
        ids = g_ids;
      }
      for (plat::SOCKET id : ids)
        if (_PER_SOCKET_CONTEXT* c = engine_->FindConnectionBySocket(id)) engine_->ASendModel(c, &m);
      plat::Sleep(1);
    }
  });
  for (int r = 0; r < rounds; ++r) {
    int before = g_streamed.load();
    // Traffic must flow again before the next restart: more than one packet per link on average
    // since the round began.
    ASSERT_TRUE(WaitFor([&] { return g_streamed.load() > before + links; })) << "round " << r;
    peer->Stop();
    // Every link has to be on the list before the peer returns, so that the single reconnect pass
    // below can bring all of them back.
    ASSERT_TRUE(WaitFor([&] { return engine_->ReconnectCount() == static_cast<size_t>(links); }, 20000))
        << "round " << r << " lost " << engine_->ReconnectCount();
    ASSERT_TRUE(peer->Start());
    plat::AdvanceTick(10001);
    uint32_t now = plat::GetTickCount();
    // The two passes are called directly instead of a full cycle, so no release pass runs between
    // rounds and every replaced context stays countable.
    engine_->_CheckSocketStatus(now);
    engine_->_ProcReconnect(now);
    ASSERT_EQ(engine_->ReconnectCount(), 0u) << "round " << r;
    ASSERT_EQ(engine_->ConnectedCount(), static_cast<size_t>(links)) << "round " << r;
  }
  streaming = false;
  stream.join();
  // Nothing is left behind: the replaced contexts go with the release.
  EXPECT_EQ(engine_->DeferredCount(), static_cast<size_t>(links * rounds));
  plat::AdvanceTick(1);
  // The first release pass starts the 30 s wait of the contexts, so it has to come before the long
  // jump.
  engine_->_ProcDeferredRelease(plat::GetTickCount());
  plat::AdvanceTick(30001);
  EXPECT_TRUE(WaitFor([&] {
    // Repeated because a context whose cancelled I/O has not come back yet is kept for a later
    // pass.
    engine_->_ProcDeferredRelease(plat::GetTickCount());
    return engine_->DeferredCount() == 0;
  }));
  EXPECT_EQ(engine_->ConnectedCount(), static_cast<size_t>(links));
  peer->Stop();
}
