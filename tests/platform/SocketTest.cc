#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/CompletionPort.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/SocketTest.h"
#include "platform/SocketCore.h"
#include "platform/Sync.h"
#include "platform/Tick.h"
#include "tests/platform/ThreadState.h"

namespace plat {
namespace {

// An I/O context as the engine keeps one: the overlapped record first.
struct IoCtx {
  Overlapped ov;
  WsaBuf wsa;
  char buf[8192];
};

struct Result {
  bool ok;
  uint32_t bytes;
  uintptr_t key;
  Overlapped* ov;
  uint32_t error;
};

Result Take(CompletionPort& port, uint32_t ms = 3000) {
  Result r{};
  r.ok = port.Dequeue(&r.bytes, &r.key, &r.ov, &r.error, ms);
  return r;
}

sockaddr_in Loopback(uint16_t port) { return MakeAddr("127.0.0.1", port); }

// True once the socket's descriptor reports `events` (bytes: POLLIN, the
// peer's close: POLLRDHUP); false after timeoutMs.
bool WaitPending(SOCKET s, short events, int timeoutMs = 10000) {
  std::shared_ptr<detail::SocketCore> core = detail::FindSocket(s);
  if (!core) return false;
  pollfd pfd{core->fd, events, 0};
  return ::poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & events) == events;
}

// A listening socket on a free loopback port, associated with `port`.
SOCKET Listener(CompletionPort& port, uintptr_t key, uint16_t* listenPort) {
  SOCKET s = TcpSocket();
  EXPECT_NE(s, kInvalidSocket);
  EXPECT_EQ(Bind(s, Loopback(0)), 0);
  EXPECT_EQ(Listen(s, 2147483647), 0);
  EXPECT_TRUE(port.Associate(s, key));
  sockaddr_in a{};
  EXPECT_EQ(GetSockName(s, &a), 0);
  *listenPort = AddrPort(a);
  return s;
}

SOCKET Connected(uint16_t port) {
  SOCKET c = TcpSocket();
  EXPECT_EQ(ConnectWithTimeout(c, Loopback(port), 2000), 0) << GetLastSocketError();
  return c;
}

// A connected pair: `server` comes from a completed accept with first bytes.
struct Pair {
  SOCKET listen = kInvalidSocket;
  SOCKET server = kInvalidSocket;
  SOCKET client = kInvalidSocket;
};

// A client receive buffer (bytes, 0 for the default) is set before the
// connect, so that the window is small from the start.
Pair MakePair(CompletionPort& port, uintptr_t serverKey, int clientRecvBuffer = 0) {
  Pair p;
  uint16_t lp = 0;
  p.listen = Listener(port, 1, &lp);
  p.server = TcpSocket();
  IoCtx acc{};
  EXPECT_EQ(PostAccept(p.listen, p.server, acc.buf, 8128, &acc.ov), 0);
  p.client = TcpSocket();
  if (clientRecvBuffer > 0) SetRecvBuffer(p.client, clientRecvBuffer);
  EXPECT_EQ(ConnectWithTimeout(p.client, Loopback(lp), 2000), 0) << GetLastSocketError();
  EXPECT_EQ(Send(p.client, "x", 1), 1);
  Result r = Take(port);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.ov, &acc.ov);
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_TRUE(port.Associate(p.server, serverKey));
  return p;
}

void ClosePair(const Pair& p) {
  CloseSocket(p.client);
  CloseSocket(p.server);
  CloseSocket(p.listen);
}

TEST(ErrorsTest, EveryConnectionEndingErrnoMapsToAClosingCode) {
  const int ending[] = {ECONNRESET, EPIPE, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ECONNABORTED,
                        ENOTCONN,   ESHUTDOWN, ENETRESET, EHOSTDOWN, ENETDOWN};
  const std::set<uint32_t> closing = {64, 1236, 10053, 10054};
  for (int e : ending) {
    uint32_t code = WinErrorFromErrno(e);
    EXPECT_TRUE(closing.count(code)) << "errno " << e << " -> " << code;
    EXPECT_TRUE(IsConnectionClosedError(code)) << e;
  }
  const struct {
    int err;
    uint32_t code;
  } table[] = {{0, 0},          {ECONNRESET, 10054},     {EADDRINUSE, 10048}, {ECONNREFUSED, 10061},
               {EAGAIN, 10035}, {EBADF, 10038},          {EMSGSIZE, 10040},  {ENOBUFS, 10055},
               {EINVAL, 10022}, {EADDRNOTAVAIL, 10049},
               // Disk and file errors are not hidden behind 10022.
               {ENOSPC, 112},   {EDQUOT, 112},           {EIO, 1117},        {EROFS, 19},
               {ENOENT, 2},     {ENOTDIR, 3},            {EEXIST, 80},       {EFBIG, 223}};
  for (const auto& t : table) EXPECT_EQ(WinErrorFromErrno(t.err), t.code) << t.err;
  EXPECT_FALSE(IsConnectionClosedError(258));
  EXPECT_FALSE(IsConnectionClosedError(10035));
  for (uint32_t disk : {112u, 1117u, 19u}) EXPECT_FALSE(IsConnectionClosedError(disk)) << disk;
}

TEST(ErrorsTest, SigpipeIsIgnoredAtLoad) {
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST(CompletionPortTest, PostDequeueTimeoutAndClose) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  Overlapped ov{};
  ASSERT_TRUE(port.Post(7, static_cast<uintptr_t>(-1), &ov));
  Result r = Take(port, 100);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 7u);
  EXPECT_EQ(r.key, static_cast<uintptr_t>(-1));
  EXPECT_EQ(r.ov, &ov);
  EXPECT_EQ(r.error, 0u);

  r = Take(port, 20);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ov, nullptr);
  EXPECT_EQ(r.error, kErrWaitTimeout);

  // Close wakes every waiter.
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  std::vector<std::atomic<pid_t>> tids(3);
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      tids[i] = plattest::ThisThreadId();
      Result w = Take(port, kInfinite);
      if (!w.ok && w.ov == nullptr && w.error == kErrAbandonedWait) ++woke;
    });
  EXPECT_TRUE(plattest::WaitAsleep(tids));
  port.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_FALSE(port.Post(1, 1, &ov));
}

// Idle workers wait in turns (one polls the sockets, the others sleep);
// every packet posted from outside must still reach one of them.
TEST(CompletionPortTest, PostsReachIdleWorkers) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  for (int workers = 1; workers <= 3; ++workers) {
    for (int round = 0; round < 100; ++round) {
      std::atomic<int> got{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < workers; ++i)
        ts.emplace_back([&] {
          // Infinite in spirit: a packet that needs the time-out to be seen
          // was lost. The bounds leave room for a loaded machine.
          uint64_t t0 = MonotonicMicros();
          Result r = Take(port, 30000);
          if (r.ok && r.key == static_cast<uintptr_t>(-1) && MonotonicMicros() - t0 < 15000000) ++got;
        });
      if (round % 2) Sleep(1);  // sometimes all are asleep before the posts
      for (int i = 0; i < workers; ++i) ASSERT_TRUE(port.Post(0, static_cast<uintptr_t>(-1), nullptr));
      for (auto& t : ts) t.join();
      ASSERT_EQ(got.load(), workers) << "round " << round;
    }
  }
}

// Waiters that time out, spin or are woken while bursts are posted from
// other threads: afterwards, a packet still reaches a sleeping worker at once.
TEST(CompletionPortTest, WakeUpsSurviveTimeOutsAndBursts) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  constexpr int kWorkers = 4, kPosters = 2, kBursts = 300, kBurst = 20;
  constexpr int kChurn = kPosters * kBursts * kBurst;
  std::atomic<int> taken{0};
  std::atomic<int> late{0};
  std::atomic<int> ready{0};
  std::vector<std::atomic<pid_t>> tids(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      tids[w] = plattest::ThisThreadId();
      uint32_t ms = 0;
      while (taken.load() < kChurn) {
        ms = (ms + 1 + w) % 3;  // 0, 1 and 2 ms: many time-outs
        Result r = Take(port, ms);
        if (r.ok) ++taken;
      }
      // The last packets come while every worker sleeps.
      ++ready;
      uint64_t t0 = MonotonicMicros();
      Result r = Take(port, 30000);
      if (!r.ok || MonotonicMicros() - t0 > 15000000) ++late;
    });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&] {
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) port.Post(1, 7, nullptr);
        if (b % 50 == 0) Sleep(1);
      }
    });
  for (auto& t : posters) t.join();
  uint64_t end = MonotonicMicros() + 10000000;
  while (taken.load() < kChurn && MonotonicMicros() < end) Sleep(1);
  ASSERT_EQ(taken.load(), kChurn);
  while (ready.load() < kWorkers) Sleep(1);
  EXPECT_TRUE(plattest::WaitAsleep(tids));  // in their last take
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(port.Post(2, 8, nullptr));
    Sleep(5);
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(late.load(), 0);
}

// A worker between two takes keeps the completions it finishes inline for
// itself, but not what it posts: while it stays away, its posts reach the
// other worker at once (the engine's stop posts one per worker this way).
TEST(CompletionPortTest, AWorkersPostsReachOthersWhileItStaysAway) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  Event took(true, false), go(true, false), away(true, false);
  std::thread worker([&] {
    Result r = Take(port, kInfinite);
    EXPECT_EQ(r.key, 1u);
    took.Set();
    go.Wait(10000);
    for (uintptr_t k = 10; k < 13; ++k) EXPECT_TRUE(port.Post(0, k, nullptr));
    away.Wait(10000);
  });
  ASSERT_TRUE(port.Post(0, 1, nullptr));
  ASSERT_EQ(took.Wait(10000), kWaitObject0);
  std::atomic<int> posts{0};
  std::atomic<uint64_t> waited{0};
  std::vector<std::atomic<pid_t>> otherTid(1);
  std::thread other([&] {
    otherTid[0] = plattest::ThisThreadId();
    uint64_t t0 = MonotonicMicros();
    while (posts < 3 && MonotonicMicros() - t0 < 5000000) {
      Result r = Take(port, 5000);
      if (r.ok && r.key == static_cast<uintptr_t>(10 + posts)) ++posts;
    }
    waited = MonotonicMicros() - t0;
    away.Set();
  });
  EXPECT_TRUE(plattest::WaitAsleep(otherTid));  // the other worker waits
  go.Set();
  worker.join();
  other.join();
  EXPECT_EQ(posts.load(), 3);
  EXPECT_LT(waited.load(), 2000000u) << "the posts waited for the worker";
}

// Sends finished at once on many connections in one batch wake one worker,
// which takes every completion; slow packets behind them still go to others.
TEST(CompletionPortTest, ABatchOfFinishedSendsWakesOneWorker) {
  // The receiving ends sit on a port of their own, so that their readiness
  // wakes none of the workers below.
  CompletionPort port, servers;
  ASSERT_TRUE(port.Create());
  ASSERT_TRUE(servers.Create());
  const int kConns = 20;
  std::vector<Pair> pairs;
  for (int i = 0; i < kConns; ++i) {
    pairs.push_back(MakePair(servers, 100 + i));
    ASSERT_TRUE(port.Associate(pairs.back().client, 1000 + i));
  }
  const int kWorkers = 4;
  std::mutex mu;
  std::map<pid_t, int> takenBy;
  std::atomic<int> sends{0}, posts{0};
  std::vector<std::atomic<pid_t>> tids(kWorkers);
  std::vector<std::thread> workers;
  Event release(true, false);
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      tids[w] = plattest::ThisThreadId();
      for (;;) {
        Result r = Take(port, kInfinite);
        if (r.key == static_cast<uintptr_t>(-1)) return;
        if (r.key == 7) {  // a slow packet that holds its taker
          ++posts;
          release.Wait(10000);
          continue;
        }
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, 64u);
        std::lock_guard<std::mutex> g(mu);
        ++takenBy[plattest::ThisThreadId()];
        ++sends;
      }
    });
  ASSERT_TRUE(plattest::WaitAsleep(tids));
  std::vector<IoCtx> tx(kConns);
  char data[64] = {0};
  const uint64_t kicks = port.core()->kicksWritten.load();
  {
    WakeBatch batch;
    for (int i = 0; i < kConns; ++i) {
      WsaBuf b{sizeof(data), data};
      ASSERT_EQ(PostSend(pairs[i].client, &b, 1, &tx[i].ov), 0);
    }
  }
  for (int waited = 0; sends.load() < kConns && waited < 10000; waited += 2) Sleep(2);
  EXPECT_EQ(sends.load(), kConns);
  EXPECT_EQ(port.core()->kicksWritten.load() - kicks, 1u);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(takenBy.size(), 1u) << "more than one worker woke for the batch";
  }
  // Two slow packets behind a batch: the second goes to another worker
  // while the first holds its taker.
  ASSERT_TRUE(plattest::WaitAsleep(tids));
  {
    WakeBatch batch;
    for (int i = 0; i < kConns; ++i) {
      WsaBuf b{sizeof(data), data};
      ASSERT_EQ(PostSend(pairs[i].client, &b, 1, &tx[i].ov), 0);
    }
    ASSERT_TRUE(port.Post(0, 7, nullptr));
    ASSERT_TRUE(port.Post(0, 7, nullptr));
  }
  for (int waited = 0; (posts.load() < 2 || sends.load() < 2 * kConns) && waited < 10000; waited += 2) Sleep(2);
  EXPECT_EQ(posts.load(), 2);
  EXPECT_EQ(sends.load(), 2 * kConns);
  release.Set();
  for (int w = 0; w < kWorkers; ++w) port.Post(0, static_cast<uintptr_t>(-1), nullptr);
  for (std::thread& t : workers) t.join();
  for (const Pair& p : pairs) ClosePair(p);
}

// Receives that one poll finds ready together: while the worker that took
// the first one is held in its handler, the others reach the other worker.
TEST(CompletionPortTest, ReceivesReadyTogetherDoNotWaitForABusyTaker) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  const int kConns = 4;
  std::vector<Pair> pairs;
  std::vector<IoCtx> rx(kConns);
  for (int i = 0; i < kConns; ++i) {
    pairs.push_back(MakePair(port, 100 + i));
    rx[i].wsa = WsaBuf{sizeof(rx[i].buf), rx[i].buf};
    ASSERT_EQ(PostRecv(pairs[i].server, &rx[i].wsa, &rx[i].ov), 0);
  }
  // Every receive is ready before a worker polls.
  for (const Pair& p : pairs) ASSERT_EQ(Send(p.client, "ping", 4), 4);
  for (const Pair& p : pairs) ASSERT_TRUE(WaitPending(p.server, POLLIN));
  Event release(true, false);
  std::atomic<int> held{0}, others{0};
  auto worker = [&] {
    for (;;) {
      Result r = Take(port, kInfinite);
      if (r.key == static_cast<uintptr_t>(-1)) return;
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.bytes, 4u);
      if (held.exchange(1) == 0) {
        release.Wait(30000);  // a handler that blocks
      } else {
        ++others;
      }
    }
  };
  std::thread w1(worker), w2(worker);
  uint64_t end = MonotonicMicros() + 10000000;
  while (others.load() < kConns - 1 && MonotonicMicros() < end) Sleep(1);
  EXPECT_EQ(others.load(), kConns - 1) << "ready receives waited for the busy taker";
  release.Set();
  for (int i = 0; i < 2; ++i) port.Post(0, static_cast<uintptr_t>(-1), nullptr);
  w1.join();
  w2.join();
  for (const Pair& p : pairs) ClosePair(p);
}

// Two workers take the completions of one connection; receives are posted
// one at a time as the engine does, so the bytes must arrive whole and in order.
TEST(CompletionPortTest, LoopbackStreamWithTwoWorkers) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  const uintptr_t kServerKey = 0x5E, kClientKey = 0xC1;
  Pair p = MakePair(port, kServerKey);
  ASSERT_TRUE(port.Associate(p.client, kClientKey));

  const size_t kTotal = 3 * 1024 * 1024 + 77;
  std::string data(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);

  std::mutex mu;
  std::string received = "x";  // the first byte came with the accept
  std::atomic<uint64_t> recvSum{1}, sendSum{0};
  std::atomic<int> sendsDone{0};
  IoCtx rx{};
  rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
  const int kChunks = 24;
  std::vector<IoCtx> tx(kChunks);
  size_t chunk = (kTotal - 1) / kChunks + 1;
  Event allIn(true, false);

  auto worker = [&] {
    for (;;) {
      Result r = Take(port, kInfinite);
      if (r.key == static_cast<uintptr_t>(-1)) return;
      ASSERT_TRUE(r.ok) << r.error;
      if (r.key == kServerKey) {
        ASSERT_EQ(r.ov, &rx.ov);
        ASSERT_GT(r.bytes, 0u);
        {
          std::lock_guard<std::mutex> g(mu);
          received.append(rx.buf, r.bytes);
        }
        recvSum += r.bytes;
        if (recvSum.load() == kTotal + 1) {
          allIn.Set();
        } else {
          ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
        }
      } else {
        ASSERT_EQ(r.key, kClientKey);
        sendSum += r.bytes;
        ++sendsDone;
      }
    }
  };
  std::thread w1(worker), w2(worker);
  ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
  // Several sends pending at once on one socket, each a gather of 2 buffers.
  for (int i = 0; i < kChunks; ++i) {
    size_t off = i * chunk, len = std::min(chunk, kTotal - off);
    WsaBuf parts[2] = {{static_cast<uint32_t>(len / 3), &data[off]},
                       {static_cast<uint32_t>(len - len / 3), &data[off + len / 3]}};
    ASSERT_EQ(PostSend(p.client, parts, 2, &tx[i].ov), 0);
  }
  EXPECT_EQ(allIn.Wait(20000), kWaitObject0);
  for (int i = 0; i < 2; ++i) port.Post(0, static_cast<uintptr_t>(-1), nullptr);
  w1.join();
  w2.join();
  EXPECT_EQ(sendsDone.load(), kChunks);
  EXPECT_EQ(sendSum.load(), kTotal);
  EXPECT_EQ(recvSum.load(), kTotal + 1);
  ASSERT_EQ(received.size(), kTotal + 1);
  EXPECT_TRUE(received.compare(1, kTotal, data) == 0);
  ClosePair(p);
}

// An echo server as the engine runs one: ten accepts posted and re-posted,
// one receive and one send outstanding per connection, four workers; many
// clients at once, each checking that its bytes come back unchanged.
TEST(CompletionPortTest, EchoServerWithManyConnections) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  struct Conn {
    SOCKET s;
    IoCtx rx, tx;
  };
  struct Accept {
    Overlapped ov;
    SOCKET s;
    char buf[8192];
  };
  const uintptr_t kListenKey = 1;
  uint16_t lp = 0;
  SOCKET listen = Listener(port, kListenKey, &lp);
  std::vector<std::unique_ptr<Accept>> accepts;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> conns;
  std::atomic<int> failures{0};
  auto postAccept = [&](Accept* a) {
    a->s = TcpSocket();
    if (PostAccept(listen, a->s, a->buf, 8192 - 64, &a->ov) != 0) ++failures;
  };
  for (int i = 0; i < 10; ++i) {
    accepts.emplace_back(new Accept{});
    postAccept(accepts.back().get());
  }
  auto echo = [&](Conn* c, const char* data, uint32_t n) {
    memcpy(c->tx.buf, data, n);
    c->tx.wsa = WsaBuf{n, c->tx.buf};
    if (PostSend(c->s, &c->tx.wsa, 1, &c->tx.ov) != 0) ++failures;
  };
  auto worker = [&] {
    for (;;) {
      Result r = Take(port, kInfinite);
      if (r.key == static_cast<uintptr_t>(-1)) return;
      if (r.key == kListenKey) {
        Accept* a = reinterpret_cast<Accept*>(r.ov);
        if (!r.ok || r.bytes == 0) {
          CloseSocket(a->s);
          postAccept(a);
          continue;
        }
        auto c = std::make_unique<Conn>();
        c->s = a->s;
        Conn* raw = c.get();
        {
          std::lock_guard<std::mutex> g(mu);
          conns.push_back(std::move(c));
        }
        if (!port.Associate(raw->s, reinterpret_cast<uintptr_t>(raw))) ++failures;
        echo(raw, a->buf, r.bytes);
        postAccept(a);
        continue;
      }
      Conn* c = reinterpret_cast<Conn*>(r.key);
      if (!r.ok || r.bytes == 0) continue;  // the client went
      if (r.ov == &c->tx.ov) {
        if (r.bytes != c->tx.wsa.len) ++failures;
        c->rx.wsa = WsaBuf{sizeof(c->rx.buf), c->rx.buf};
        if (PostRecv(c->s, &c->rx.wsa, &c->rx.ov) != 0) ++failures;
      } else {
        echo(c, c->rx.buf, r.bytes);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker);

  const int kClients = 24;
  const size_t kBytes = 96 * 1024;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      std::string data(kBytes, '\0');
      for (size_t k = 0; k < kBytes; ++k) data[k] = static_cast<char>(i * 7 + k * 13 + k / 4096);
      SOCKET c = TcpSocket();
      if (ConnectWithTimeout(c, Loopback(lp), 5000) != 0) return;
      std::string back;
      std::thread reader([&] {
        char buf[7000];
        while (back.size() < kBytes) {
          int n = Recv(c, buf, sizeof(buf), 10000);
          if (n <= 0) return;
          back.append(buf, n);
        }
      });
      size_t off = 0, step = 1 + i * 97;
      while (off < kBytes) {
        size_t n = std::min(step, kBytes - off);
        if (Send(c, data.data() + off, static_cast<int>(n)) != static_cast<int>(n)) break;
        off += n;
        step = step * 3 % 20011 + 1;
      }
      reader.join();
      if (back == data) ++good;
      CloseSocket(c);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);
  for (size_t i = 0; i < workers.size(); ++i) port.Post(0, static_cast<uintptr_t>(-1), nullptr);
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& c : conns) CloseSocket(c->s);
  for (auto& a : accepts) CloseSocket(a->s);
  CloseSocket(listen);
}

TEST(CompletionPortTest, GatherSendCompletesOnlyWhenWhole) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  uint16_t lp = 0;
  SOCKET listen = Listener(port, 1, &lp);
  SOCKET server = TcpSocket();
  IoCtx acc{};
  ASSERT_EQ(PostAccept(listen, server, acc.buf, 100, &acc.ov), 0);
  SOCKET client = TcpSocket();
  SetRecvBuffer(client, 4096);
  ASSERT_EQ(ConnectWithTimeout(client, Loopback(lp), 2000), 0);
  ASSERT_EQ(Send(client, "go", 2), 2);
  ASSERT_TRUE(Take(port).ok);
  ASSERT_TRUE(port.Associate(server, 2));
  SetSendBuffer(server, 4096);

  // 1 MB in three unequal pieces.
  std::string a(300000, 'a'), b(1, 'b'), c(1048576 - 300001, 'c');
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>('c' + i % 13);
  WsaBuf bufs[3] = {{static_cast<uint32_t>(a.size()), &a[0]}, {1, &b[0]}, {static_cast<uint32_t>(c.size()), &c[0]}};
  IoCtx tx{};
  ASSERT_EQ(PostSend(server, bufs, 3, &tx.ov), 0);
  // The reader has read nothing yet: the send cannot be complete.
  Result early = Take(port, 150);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.ov, nullptr);
  EXPECT_EQ(early.error, kErrWaitTimeout);

  std::string got;
  char buf[16384];
  bool completed = false;
  while (got.size() < 1048576) {
    int n = Recv(client, buf, sizeof(buf), 3000);
    ASSERT_GT(n, 0);
    got.append(buf, n);
    Result r = Take(port, 0);
    if (r.ov) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.bytes, 1048576u);
      // Only what the small socket buffers hold may still be unread.
      EXPECT_GE(got.size(), 1048576u - 256 * 1024);
      completed = true;
    }
  }
  if (!completed) {
    Result r = Take(port);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ov, &tx.ov);
    EXPECT_EQ(r.bytes, 1048576u);
  }
  EXPECT_EQ(got, a + b + c);
  CloseSocket(client);
  CloseSocket(server);
  CloseSocket(listen);
}

// While no worker is in Dequeue(), the port's own thread drives a send that
// waits for room, whether the send began waiting while the worker was away
// or before it left: the peer gets every byte before the worker is back. A
// receive waits for the worker instead, and nothing polls on a timer.
TEST(CompletionPortTest, WhileTheWorkersAreAwayOnlyWaitingSendsAreDriven) {
  for (bool postedAway : {true, false}) {
    SCOPED_TRACE(postedAway ? "the send begins while the worker is away" : "the worker leaves a waiting send");
    CompletionPort port;
    ASSERT_TRUE(port.Create());
    Pair p = MakePair(port, 2, 4096);
    SetSendBuffer(p.server, 4096);
    auto polls = [&] { return port.core()->reactorPolls.load(); };

    // A receive, and its bytes arriving while the worker is away.
    IoCtx rx{};
    rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
    ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    Event took(true, false), back(true, false);
    std::thread worker([&] {
      Take(port, kInfinite);
      took.Set();
      back.Wait(10000);
    });
    ASSERT_TRUE(port.Post(0, 7, nullptr));
    ASSERT_EQ(took.Wait(10000), kWaitObject0);
    ASSERT_EQ(Send(p.client, "ping", 4), 4);
    Sleep(50);  // time for a reactor on a timer to poll
    EXPECT_EQ(polls(), 0u);
    back.Set();
    worker.join();
    Result r = Take(port);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ov, &rx.ov);
    EXPECT_EQ(r.bytes, 4u);

    // 1 MB through the small buffers while the worker is away.
    std::string big(1048576, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    WsaBuf buf{static_cast<uint32_t>(big.size()), &big[0]};
    IoCtx tx{};
    took.Reset();
    back.Reset();
    worker = std::thread([&] {
      Take(port, kInfinite);
      if (postedAway) {
        EXPECT_EQ(PostSend(p.server, &buf, 1, &tx.ov), 0);
      }
      took.Set();
      back.Wait(20000);
    });
    if (!postedAway) {
      ASSERT_EQ(PostSend(p.server, &buf, 1, &tx.ov), 0);  // the worker is in Dequeue()
      Sleep(20);
    }
    ASSERT_TRUE(port.Post(0, 8, nullptr));
    ASSERT_EQ(took.Wait(10000), kWaitObject0);
    std::string got;
    char chunk[16384];
    while (got.size() < big.size()) {
      int n = Recv(p.client, chunk, sizeof(chunk), 10000);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    back.Set();
    worker.join();
    EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
    EXPECT_GT(polls(), 0u);
    r = Take(port);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ov, &tx.ov);
    EXPECT_EQ(r.bytes, big.size());
    ClosePair(p);
  }
}

TEST(CompletionPortTest, CancelAndCloseCompletePendingWith995) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  Pair p = MakePair(port, 5);
  // Pending: a receive on the server, two accepts on the listening socket.
  IoCtx rx{}, acc1{}, acc2{};
  rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
  SOCKET a1 = TcpSocket(), a2 = TcpSocket();
  ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
  ASSERT_EQ(PostAccept(p.listen, a1, acc1.buf, 8128, &acc1.ov), 0);
  ASSERT_EQ(PostAccept(p.listen, a2, acc2.buf, 8128, &acc2.ov), 0);
  EXPECT_FALSE(Take(port, 50).ov);  // nothing finished by itself

  ASSERT_EQ(CancelIo(p.listen), 0);
  ASSERT_EQ(CloseSocket(p.server), 0);
  std::set<Overlapped*> seen;
  for (int i = 0; i < 3; ++i) {
    Result r = Take(port);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kErrOperationAborted);
    EXPECT_EQ(r.ov->internal, kErrOperationAborted);
    seen.insert(r.ov);
  }
  EXPECT_EQ(seen, (std::set<Overlapped*>{&rx.ov, &acc1.ov, &acc2.ov}));
  EXPECT_FALSE(Take(port, 30).ov);

  // The closed handle is dead for every call.
  EXPECT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaNotSock);
  EXPECT_EQ(Send(p.server, "a", 1), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaNotSock);
  EXPECT_EQ(CloseSocket(p.server), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaNotSock);
  EXPECT_FALSE(port.Associate(p.server, 1));

  // A connection accepted after the cancel still works.
  ASSERT_EQ(PostAccept(p.listen, a1, acc1.buf, 8128, &acc1.ov), 0);
  SOCKET c = Connected(AddrPort([&] {
    sockaddr_in a{};
    GetSockName(p.listen, &a);
    return a;
  }()));
  ASSERT_EQ(Send(c, "hi", 2), 2);
  Result r = Take(port);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 2u);
  CloseSocket(c);
  CloseSocket(a1);
  CloseSocket(a2);
  CloseSocket(p.client);
  CloseSocket(p.listen);
}

// The engine's hard close: linger {on, 0}, shut down both ways, cancel,
// close. The pending receive ends cancelled, not as a peer close, and the
// peer sees a reset.
TEST(CompletionPortTest, HardCloseCancelsAndResets) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  Pair p = MakePair(port, 3);
  IoCtx rx{};
  rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
  ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
  ASSERT_EQ(SetLinger(p.server, true, 0), 0);
  ASSERT_EQ(Shutdown(p.server, SHUT_RDWR), 0);
  EXPECT_FALSE(Take(port, 50).ov);  // the shutdown alone finishes nothing
  EXPECT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaShutdown);
  ASSERT_EQ(CancelIo(p.server), 0);
  Result r = Take(port);
  EXPECT_EQ(r.ov, &rx.ov);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kErrOperationAborted);
  ASSERT_EQ(CloseSocket(p.server), 0);
  char buf[4];
  int n = Recv(p.client, buf, sizeof(buf), 2000);
  EXPECT_LE(n, 0);  // FIN from the shutdown, then the reset
  CloseSocket(p.client);
  CloseSocket(p.listen);
}

TEST(CompletionPortTest, PeerCloseEndsAPendingReceive) {
  const struct {
    const char* name;
    bool abortive;
    bool ok;
    uint32_t error;
  } cases[] = {{"graceful", false, true, 0}, {"reset", true, false, kErrNetnameDeleted}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CompletionPort port;
    ASSERT_TRUE(port.Create());
    Pair p = MakePair(port, 9);
    IoCtx rx{};
    rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
    ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    if (tc.abortive) SetLinger(p.client, true, 0);
    CloseSocket(p.client);
    Result r = Take(port);
    EXPECT_EQ(r.ov, &rx.ov);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.error, tc.error);
    // Sending to the gone peer fails with a closing code and no signal.
    std::string big(65536, 'z');
    int rc = 0;
    for (int i = 0; i < 50 && rc != -1; ++i) rc = Send(p.server, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(IsConnectionClosedError(GetLastSocketError())) << GetLastSocketError();
    CloseSocket(p.server);
    CloseSocket(p.listen);
  }
}

// Bytes and the close arriving together, whether the bytes are read by the
// posted receive at once or on the readiness event: the receive after them
// still sees the close, and bytes that come later still arrive.
TEST(CompletionPortTest, AReceiveAfterAShortReadStillSeesTheCloseAndLaterBytes) {
  for (bool postFirst : {true, false}) {
    SCOPED_TRACE(postFirst ? "receive posted first" : "bytes there first");
    CompletionPort port;
    ASSERT_TRUE(port.Create());
    Pair p = MakePair(port, 9);
    IoCtx rx{};
    rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
    if (postFirst) {
      ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    }
    ASSERT_EQ(Send(p.client, "0123456789", 10), 10);
    if (!postFirst) {
      ASSERT_TRUE(WaitPending(p.server, POLLIN));
      ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    }
    Result r = Take(port);
    ASSERT_EQ(r.bytes, 10u);
    // Later bytes come with a new event.
    ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    ASSERT_EQ(Send(p.client, "ab", 2), 2);
    r = Take(port);
    EXPECT_EQ(r.bytes, 2u);
    // Bytes and the close together, then the receive that must see the close.
    ASSERT_EQ(Send(p.client, "xyz", 3), 3);
    CloseSocket(p.client);
    ASSERT_TRUE(WaitPending(p.server, POLLIN | POLLRDHUP));
    ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    r = Take(port);
    EXPECT_EQ(r.bytes, 3u);
    ASSERT_EQ(PostRecv(p.server, &rx.wsa, &rx.ov), 0);
    r = Take(port);
    EXPECT_EQ(r.ov, &rx.ov);
    EXPECT_EQ(r.bytes, 0u) << "the close";
    CloseSocket(p.server);
    CloseSocket(p.listen);
  }
}

// After the peer's reset, the first failing send reports it: 64 from an
// overlapped send, as the completion port reports it; 10054 from Send().
TEST(CompletionPortTest, SendToAResetPeerFails) {
  const struct {
    const char* name;
    bool overlapped;
    uint32_t error;
  } cases[] = {{"overlapped", true, kErrNetnameDeleted}, {"blocking", false, kErrWsaConnReset}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CompletionPort port;
    ASSERT_TRUE(port.Create());
    Pair p = MakePair(port, 9);
    SetLinger(p.client, true, 0);
    CloseSocket(p.client);
    std::string big(65536, 'z');
    uint32_t error = 0;
    for (int i = 0; i < 50 && error == 0; ++i) {
      if (tc.overlapped) {
        IoCtx tx{};
        WsaBuf bufs[2] = {{1, &big[0]}, {static_cast<uint32_t>(big.size() - 1), &big[1]}};
        ASSERT_EQ(PostSend(p.server, bufs, 2, &tx.ov), 0);
        Result r = Take(port);
        ASSERT_EQ(r.ov, &tx.ov);
        if (!r.ok) error = r.error;
      } else if (Send(p.server, big.data(), static_cast<int>(big.size())) != static_cast<int>(big.size())) {
        error = GetLastSocketError();
      }
    }
    EXPECT_EQ(error, tc.error);
    CloseSocket(p.server);
    CloseSocket(p.listen);
  }
}

TEST(CompletionPortTest, AcceptCompletesWithFirstBytes) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  uint16_t lp = 0;
  SOCKET listen = Listener(port, 0x11, &lp);
  SOCKET as = TcpSocket();
  IoCtx acc{};
  ASSERT_EQ(PostAccept(listen, as, acc.buf, 8128, &acc.ov), 0);

  // Connected but silent: not taken on yet.
  SOCKET c = Connected(lp);
  EXPECT_FALSE(Take(port, 100).ov);

  // 10000 bytes: at most 8128 come with the accept, the rest by a receive.
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ASSERT_EQ(Send(c, data.data(), 10000), 10000);
  Result r = Take(port);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.key, 0x11u);
  EXPECT_EQ(r.ov, &acc.ov);
  ASSERT_GT(r.bytes, 0u);
  ASSERT_LE(r.bytes, 8128u);
  std::string got(acc.buf, r.bytes);

  sockaddr_in local{}, remote{}, clientLocal{};
  GetAcceptAddrs(&acc.ov, &local, &remote);
  ASSERT_EQ(GetSockName(c, &clientLocal), 0);
  EXPECT_EQ(AddrPort(local), lp);
  EXPECT_EQ(AddrPort(remote), AddrPort(clientLocal));
  EXPECT_EQ(AddrToString(remote), "127.0.0.1");
  EXPECT_EQ(UpdateAcceptContext(as, listen), 0);
  sockaddr_in peer{};
  ASSERT_EQ(GetPeerName(as, &peer), 0);
  EXPECT_EQ(AddrPort(peer), AddrPort(clientLocal));

  ASSERT_TRUE(port.Associate(as, 0x22));
  IoCtx rx{};
  rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
  while (got.size() < data.size()) {
    ASSERT_EQ(PostRecv(as, &rx.wsa, &rx.ov), 0);
    Result rr = Take(port);
    ASSERT_TRUE(rr.ok);
    ASSERT_EQ(rr.key, 0x22u);
    ASSERT_GT(rr.bytes, 0u);
    got.append(rx.buf, rr.bytes);
  }
  EXPECT_EQ(got, data);

  // A peer that closes before sending: the accept completes with 0 bytes.
  SOCKET as2 = TcpSocket();
  ASSERT_EQ(PostAccept(listen, as2, acc.buf, 8128, &acc.ov), 0);
  SOCKET c2 = Connected(lp);
  CloseSocket(c2);
  r = Take(port);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.ov, &acc.ov);
  EXPECT_EQ(r.bytes, 0u);

  // With no receive area the accept completes on connect.
  SOCKET as3 = TcpSocket();
  ASSERT_EQ(PostAccept(listen, as3, nullptr, 0, &acc.ov), 0);
  SOCKET c3 = Connected(lp);
  r = Take(port);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(GetPeerName(as3, &peer), 0);

  for (SOCKET s : {c, c3, as, as2, as3, listen}) CloseSocket(s);
}

// Events name their socket by a recycled slot: with more sockets open than
// one block of slots, and after closed sockets' slots were taken again, each
// datagram completes the receive of the socket it was sent to.
TEST(CompletionPortTest, EventsReachTheirSocketAcrossSlotReuse) {
  constexpr int kCount = 1100;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kCount + 200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kCount + 200);
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < kCount + 200) GTEST_SKIP() << "too few descriptors";
  }
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  struct Rx {
    Overlapped ov;
    WsaBuf wsa;
    char buf[16];
    sockaddr_in peer;
  };
  std::vector<SOCKET> socks(kCount);
  std::vector<Rx> rx(kCount);
  auto open = [&](int i) {
    socks[i] = UdpSocket();
    ASSERT_NE(socks[i], kInvalidSocket);
    ASSERT_EQ(Bind(socks[i], Loopback(0)), 0);
    ASSERT_TRUE(port.Associate(socks[i], static_cast<uintptr_t>(i)));
    rx[i] = Rx{};
    rx[i].wsa = WsaBuf{sizeof(rx[i].buf), rx[i].buf};
    ASSERT_EQ(PostRecvFrom(socks[i], &rx[i].wsa, &rx[i].peer, &rx[i].ov), 0);
  };
  for (int i = 0; i < kCount; ++i) ASSERT_NO_FATAL_FAILURE(open(i));
  // Every other one closes with its receive pending and is opened again.
  for (int i = 0; i < kCount; i += 2) ASSERT_EQ(CloseSocket(socks[i]), 0);
  for (int i = 0; i < kCount / 2; ++i) {
    Result r = Take(port);
    ASSERT_FALSE(r.ok);
    ASSERT_EQ(r.error, kErrOperationAborted);
    ASSERT_EQ(r.key % 2, 0u);
  }
  for (int i = 0; i < kCount; i += 2) ASSERT_NO_FATAL_FAILURE(open(i));

  SOCKET tx = UdpSocket();
  ASSERT_EQ(Bind(tx, Loopback(0)), 0);
  std::vector<int> targets;
  for (int i = 0; i < kCount; i += 37) targets.push_back(i);
  targets.push_back(kCount - 1);
  for (int i : targets) {
    sockaddr_in to{};
    GetSockName(socks[i], &to);
    std::string text = std::to_string(i);
    ASSERT_EQ(SendTo(tx, text.data(), static_cast<int>(text.size()), to), static_cast<int>(text.size()));
  }
  std::set<int> got;
  for (size_t n = 0; n < targets.size(); ++n) {
    Result r = Take(port);
    ASSERT_TRUE(r.ok) << r.error;
    int i = static_cast<int>(r.key);
    ASSERT_LT(i, kCount);
    EXPECT_EQ(r.ov, &rx[i].ov);
    EXPECT_EQ(std::string(rx[i].buf, r.bytes), std::to_string(i));
    EXPECT_TRUE(got.insert(i).second);
  }
  EXPECT_EQ(got, std::set<int>(targets.begin(), targets.end()));
  Result none = Take(port, 50);
  EXPECT_EQ(none.ov, nullptr);
  CloseSocket(tx);
  for (SOCKET s : socks) CloseSocket(s);
}

TEST(CompletionPortTest, UdpRoundTripWithSenderAddress) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  SOCKET a = UdpSocket(), b = UdpSocket();
  ASSERT_EQ(Bind(a, Loopback(0)), 0);
  ASSERT_EQ(Bind(b, Loopback(0)), 0);
  ASSERT_TRUE(port.Associate(a, 0xA));
  ASSERT_TRUE(port.Associate(b, 0xB));
  sockaddr_in aa{}, ba{};
  GetSockName(a, &aa);
  GetSockName(b, &ba);

  struct UdpCtx {
    Overlapped ov;
    WsaBuf wsa;
    char buf[8192];
    sockaddr_in peer;
  };
  UdpCtx rx{}, tx{};
  rx.wsa = WsaBuf{sizeof(rx.buf), rx.buf};
  ASSERT_EQ(PostRecvFrom(a, &rx.wsa, &rx.peer, &rx.ov), 0);
  memcpy(tx.buf, "qivgetip from 127.0.0.1:1", 25);
  tx.wsa = WsaBuf{25, tx.buf};
  ASSERT_EQ(PostSendTo(b, &tx.wsa, aa, &tx.ov), 0);

  std::map<uintptr_t, Result> byKey;
  for (int i = 0; i < 2; ++i) {
    Result r = Take(port);
    byKey[r.key] = r;
  }
  ASSERT_EQ(byKey.count(0xA), 1u);
  EXPECT_TRUE(byKey[0xA].ok);
  EXPECT_EQ(byKey[0xA].bytes, 25u);
  EXPECT_EQ(std::string(rx.buf, 25), "qivgetip from 127.0.0.1:1");
  EXPECT_EQ(AddrPort(rx.peer), AddrPort(ba));
  EXPECT_EQ(AddrToString(rx.peer), "127.0.0.1");
  EXPECT_TRUE(byKey[0xB].ok);
  EXPECT_EQ(byKey[0xB].bytes, 25u);

  // The reply goes back to the address the datagram came from; 0 bytes too.
  ASSERT_EQ(PostRecvFrom(b, &rx.wsa, &rx.peer, &rx.ov), 0);
  tx.wsa.len = 0;
  ASSERT_EQ(PostSendTo(a, &tx.wsa, rx.peer, &tx.ov), 0);
  for (int i = 0; i < 2; ++i) {
    Result r = Take(port);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
  }
  EXPECT_EQ(AddrPort(rx.peer), AddrPort(aa));

  // A datagram longer than the buffer arrives cut, with 10040.
  WsaBuf small{10, rx.buf};
  ASSERT_EQ(PostRecvFrom(a, &small, &rx.peer, &rx.ov), 0);
  ASSERT_EQ(SendTo(b, "0123456789ABCDEF", 16, aa), 16);
  Result r = Take(port);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ov, &rx.ov);
  EXPECT_EQ(r.error, kErrWsaMsgSize);
  EXPECT_EQ(r.bytes, 10u);

  // Wrong kinds of socket are refused at once.
  EXPECT_EQ(PostRecv(a, &rx.wsa, &rx.ov), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaInval);
  CloseSocket(a);
  CloseSocket(b);
}

TEST(CompletionPortTest, MulticastJoinAndLoopback) {
  CompletionPort port;
  ASSERT_TRUE(port.Create());
  SOCKET r = UdpSocket(), s = UdpSocket();
  SetReuseAddr(r, true);
  ASSERT_EQ(Bind(r, MakeAddr("", 0)), 0);
  sockaddr_in ra{};
  GetSockName(r, &ra);
  if (JoinMulticast(r, "224.0.106.99", 10, true) != 0) {
    uint32_t e = GetLastSocketError();
    CloseSocket(r);
    CloseSocket(s);
    GTEST_SKIP() << "no multicast route here: " << e;
  }
  EXPECT_EQ(JoinMulticast(r, "10.0.0.1", 10, true), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaInval);
  ASSERT_TRUE(port.Associate(r, 1));
  char buf[64];
  WsaBuf w{sizeof(buf), buf};
  sockaddr_in from{};
  Overlapped ov{};
  ASSERT_EQ(PostRecvFrom(r, &w, &from, &ov), 0);
  ASSERT_EQ(JoinMulticast(s, "224.0.106.99", 10, true), 0);
  int sent = SendTo(s, "group", 5, MakeAddr("224.0.106.99", AddrPort(ra)));
  if (sent != 5) {
    CloseSocket(r);
    CloseSocket(s);
    GTEST_SKIP() << "multicast send refused: " << GetLastSocketError();
  }
  Result res = Take(port, 2000);
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.bytes, 5u);
  EXPECT_EQ(std::string(buf, 5), "group");
  CloseSocket(r);
  CloseSocket(s);
}

TEST(SocketTest, HandlesAreNotReusedSoon) {
  std::set<SOCKET> seen;
  for (int i = 0; i < 10000; ++i) {
    SOCKET s = (i % 2) ? TcpSocket() : UdpSocket();
    ASSERT_NE(s, kInvalidSocket);
    ASSERT_NE(s, 0);
    ASSERT_TRUE(seen.insert(s).second) << "handle " << s << " given twice";
    ASSERT_EQ(CloseSocket(s), 0);
  }
  // The descriptor behind a closed handle is reused by the system at once,
  // but the old handle stays dead.
  SOCKET old = *seen.begin();
  SOCKET fresh = TcpSocket();
  EXPECT_EQ(Bind(old, Loopback(0)), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaNotSock);
  EXPECT_EQ(Bind(fresh, Loopback(0)), 0);
  CloseSocket(fresh);
}

// In a small handle space the handles wrap round: a closed handle comes
// back only after the rest were handed out, and an open one never.
TEST(SocketTest, HandlesWrapRoundPastTheOpenOnes) {
  const SOCKET first = 0x20000;
  SetSocketHandleRangeForTest(first, 8);
  SOCKET kept = TcpSocket();  // stays open the whole time
  ASSERT_EQ(kept, first);
  std::vector<SOCKET> order;
  for (int i = 0; i < 30; ++i) {
    SOCKET s = (i % 2) ? TcpSocket() : UdpSocket();
    ASSERT_NE(s, kInvalidSocket) << i;
    order.push_back(s);
    ASSERT_EQ(CloseSocket(s), 0);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], first + 1 + static_cast<SOCKET>(i % 7)) << i;
    EXPECT_NE(order[i], kept);
  }
  // Every handle open: refused with 10024 until one is closed.
  std::vector<SOCKET> all;
  for (int i = 0; i < 7; ++i) all.push_back(TcpSocket());
  EXPECT_EQ(TcpSocket(), kInvalidSocket);
  EXPECT_EQ(GetLastSocketError(), kErrWsaMFile);
  CloseSocket(all[3]);
  EXPECT_EQ(TcpSocket(), all[3]);
  all.push_back(all[3]);
  for (size_t i = 0; i < all.size(); ++i)
    if (i != 3) CloseSocket(all[i]);
  CloseSocket(kept);
  SetSocketHandleRangeForTest(0, 0);
}

TEST(SocketTest, ConnectFailsQuicklyWithAnError) {
  // A port with no listener: refused at once.
  SOCKET probe = TcpSocket();
  ASSERT_EQ(Bind(probe, Loopback(0)), 0);
  sockaddr_in pa{};
  GetSockName(probe, &pa);
  CloseSocket(probe);
  SOCKET s = TcpSocket();
  uint64_t t0 = MonotonicMicros();
  EXPECT_EQ(ConnectWithTimeout(s, pa, 2000), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaConnRefused);
  CloseSocket(s);

  // A listener whose queue is full drops the handshake: the bound ends the
  // wait, not the system's two minutes.
  SOCKET full = TcpSocket();
  ASSERT_EQ(Bind(full, Loopback(0)), 0);
  ASSERT_EQ(Listen(full, 0), 0);
  sockaddr_in fa{};
  GetSockName(full, &fa);
  std::vector<SOCKET> fillers;
  bool timedOut = false;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    SOCKET f = TcpSocket();
    fillers.push_back(f);
    t0 = MonotonicMicros();
    if (ConnectWithTimeout(f, fa, 300) != 0) {
      EXPECT_EQ(GetLastSocketError(), kErrWsaTimedOut);
      EXPECT_LT(MonotonicMicros() - t0, 1500000u);
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);

  // A close from another thread ends a pending connect.
  s = TcpSocket();
  std::thread closer([s] {
    Sleep(50);
    CloseSocket(s);
  });
  t0 = MonotonicMicros();
  EXPECT_EQ(ConnectWithTimeout(s, fa, 20000), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaNotSock);
  EXPECT_LT(MonotonicMicros() - t0, 10000000u);
  closer.join();
  for (SOCKET f : fillers) CloseSocket(f);
  CloseSocket(full);
}

TEST(SocketTest, BlockingCallsAndProbe) {
  SOCKET l = TcpSocket();
  ASSERT_EQ(SetReuseAddr(l, true), 0);
  ASSERT_EQ(Bind(l, Loopback(0)), 0);
  ASSERT_EQ(Listen(l, 4), 0);
  sockaddr_in la{};
  GetSockName(l, &la);
  // The same port cannot be bound twice while listening.
  SOCKET dup = TcpSocket();
  EXPECT_EQ(Bind(dup, la), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaAddrInUse);
  CloseSocket(dup);

  CompletionPort port;
  ASSERT_TRUE(port.Create());
  ASSERT_TRUE(port.Associate(l, 1));
  SOCKET srv = TcpSocket();
  char first[16];
  Overlapped ov{};
  ASSERT_EQ(PostAccept(l, srv, first, sizeof(first), &ov), 0);
  SOCKET c = Connected(AddrPort(la));
  ASSERT_EQ(Send(c, "ping", 4), 4);
  ASSERT_TRUE(Take(port).ok);

  char buf[8];
  EXPECT_EQ(Recv(c, buf, sizeof(buf), 30), -1);
  EXPECT_EQ(GetLastSocketError(), kErrWsaTimedOut);
  // A blocking wait sleeps through its time-out without waking in slices,
  // and a close from another thread ends it at once.
  {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_EQ(Recv(c, buf, sizeof(buf), 450), -1);
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 2);
    SOCKET other = Connected(AddrPort(la));
    std::thread closer([other] {
      Sleep(50);
      CloseSocket(other);
    });
    const uint32_t start = GetTickCount();
    EXPECT_EQ(Recv(other, buf, sizeof(buf), 20000), -1);
    EXPECT_LT(GetTickCount() - start, 10000u);
    closer.join();
  }

  // The liveness probe of the engine: a 0-byte send under a 5 s time-out.
  int saved = -1;
  ASSERT_EQ(GetSendTimeout(srv, &saved), 0);
  EXPECT_EQ(saved, 0);
  ASSERT_EQ(SetSendTimeout(srv, 5000), 0);
  EXPECT_EQ(Send(srv, "", 0), 0);
  int now = 0;
  GetSendTimeout(srv, &now);
  EXPECT_EQ(now, 5000);
  SetLinger(c, true, 0);
  CloseSocket(c);
  ASSERT_TRUE(WaitPending(srv, POLLHUP));  // the reset
  EXPECT_EQ(Send(srv, "", 0), -1);
  EXPECT_TRUE(IsConnectionClosedError(GetLastSocketError())) << GetLastSocketError();

  EXPECT_EQ(Shutdown(srv, SHUT_RDWR) == 0 || GetLastSocketError() == kErrWsaConnAborted, true);
  CloseSocket(srv);
  CloseSocket(l);
}

TEST(SocketTest, AddressHelpers) {
  const struct {
    const char* text;
    bool ok;
    const char* dotted;
  } cases[] = {{"192.168.1.20", true, "192.168.1.20"}, {"10.0.0.300", false, ""}, {"localhost", false, ""},
               {"", false, ""}, {"255.255.255.255", true, "255.255.255.255"}, {"10.1", true, "10.0.0.1"}};
  for (const auto& tc : cases) {
    sockaddr_in a{};
    EXPECT_EQ(ParseAddr(tc.text, 9902, &a), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(AddrToString(a), tc.dotted);
      EXPECT_EQ(AddrPort(a), 9902);
      // The wire form: family, port in network order, address, zeros.
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
      EXPECT_EQ(b[2], 0x26);
      EXPECT_EQ(b[3], 0xAE);
    }
  }
  EXPECT_EQ(MakeAddr("bad", 1).sin_addr.s_addr, INADDR_NONE);
  EXPECT_EQ(MakeAddr(nullptr, 1).sin_addr.s_addr, htonl(INADDR_ANY));
  std::string ip = GetLocalIP();
  sockaddr_in a{};
  EXPECT_TRUE(ParseAddr(ip.c_str(), 0, &a)) << ip;
}

}  // namespace
}  // namespace plat
