/*
 * Stresses a completion port by closing and cancelling sockets while their operations complete.
 * Clients open connections, workers handle the completions, and a meddler disturbs random
 * connections. A connection lives by its reference count: the closer, the creator or picker, and
 * each started operation hold one, and the last Unref deletes it. Errors are counted in faults
 * rather than asserted in the threads, and the test checks the totals at the end.
 */
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CompletionPort.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

namespace plat {
namespace {

// Connections opened and closed at a high rate while workers take their
// completions and other threads cancel and close them at random moments.
// Every started operation must complete exactly once, never after its
// context was freed (ASan), and none may be left pending once the sockets
// are closed.
class Churn {
 public:
  // pending is 0 when idle, 1 once started and 2 while a worker examines the completion. Start
  // takes an Op just from 0, so its buffers serve one operation at a time.
  struct Op {
    Overlapped ov;
    std::atomic<int> pending{0};
    WsaBuf wsa[2];
    char buf[4096];
  };
  struct Conn {
    SOCKET s = kInvalidSocket;
    bool server = false;
    std::atomic<int> refs{1};  // the closer's reference
    std::atomic<bool> closed{false};
    Op rx, tx;
    std::vector<char> out = std::vector<char>(200000, 'z');
  };
  // ov must stay the first member, because Worker casts the Overlapped pointer back to the Accept
  // around it.
  struct Accept {
    Overlapped ov;
    std::atomic<int> pending{0};
    SOCKET s = kInvalidSocket;
  };

  std::atomic<int> faults{0};
  // Connections not yet deleted. Zero means that every reference was given back, those of the
  // operations included.
  std::atomic<int> live{0};
  CompletionPort port;
  SOCKET listen = kInvalidSocket;
  sockaddr_in addr{};
  std::atomic<bool> stopping{false};

  Conn* NewConn(SOCKET s, bool server) {
    Conn* c = new Conn;
    c->s = s;
    c->server = server;
    ++c->refs;  // the creator's, until it is done with it
    ++live;
    return c;
  }
  // Call this after associating the socket with the port: from here on the meddler may start
  // operations, and their completions must carry the key.
  void Publish(Conn* c) {
    std::lock_guard<std::mutex> g(mu_);
    conns_.insert(c);
  }
  // The count drops and the entry goes under the lock that Pick holds, so Pick can't take a
  // reference to a connection about to be deleted.
  void Unref(Conn* c) {
    bool last;
    {
      std::lock_guard<std::mutex> g(mu_);
      last = --c->refs == 0;
      if (last) conns_.erase(c);
    }
    if (last) {
      --live;
      delete c;
    }
  }
  // The exchange lets one caller through, so the handle is closed once and the closer's reference
  // dropped once, whichever thread comes first.
  void Close(Conn* c) {
    if (c->closed.exchange(true)) return;
    CloseSocket(c->s);
    Unref(c);
  }
  // A random published connection with a reference taken, or null.
  Conn* Pick(std::mt19937& rng) {
    std::lock_guard<std::mutex> g(mu_);
    if (conns_.empty()) return nullptr;
    auto it = conns_.begin();
    std::advance(it, rng() % conns_.size());
    ++(*it)->refs;
    return *it;
  }

  void Start(Conn* c, Op& o, bool send, uint32_t n) {
    int idle = 0;
    if (!o.pending.compare_exchange_strong(idle, 1)) return;
    // The reference comes before the post, since a worker may handle the completion and release it
    // before the post returns.
    ++c->refs;
    o.ov = Overlapped{};
    int r;
    if (send) {
      // With n = 100 the pieces are 33 and 67 bytes; with n = 1 the first one is empty.
      o.wsa[0] = WsaBuf{n / 3, c->out.data()};
      o.wsa[1] = WsaBuf{n - n / 3, c->out.data() + n / 3};
      r = PostSend(c->s, o.wsa, 2, &o.ov);
    } else {
      o.wsa[0] = WsaBuf{sizeof(o.buf), o.buf};
      r = PostRecv(c->s, o.wsa, &o.ov);
    }
    // A refused operation brings no completion, so its flag and its reference are given back here.
    if (r != 0) {
      if (GetLastSocketError() != kErrWsaNotSock) ++faults;  // only a close may refuse it
      o.pending = 0;
      Close(c);
      Unref(c);
    }
  }

  void PostAcceptOn(Accept* a) {
    a->s = TcpSocket();
    // Set before the post, because a worker may see the completion first.
    a->pending = 1;
    if (PostAccept(listen, a->s, nullptr, 0, &a->ov) != 0) {
      a->pending = 0;
      CloseSocket(a->s);
    }
  }

  void Worker(unsigned seed) {
    std::mt19937 rng(seed);
    for (;;) {
      uint32_t bytes = 0, err = 0;
      uintptr_t key = 0;
      Overlapped* ov = nullptr;
      bool ok = port.Dequeue(&bytes, &key, &ov, &err, kInfinite);
      // This key is the stop packet; the test posts one for each worker.
      if (key == static_cast<uintptr_t>(-1)) return;
      if (!ov) {
        ++faults;
        return;
      }
      if (key == 1) {
        Accept* a = reinterpret_cast<Accept*>(ov);
        if (a->pending.exchange(0) != 1) ++faults;
        if (!ok || stopping) {
          CloseSocket(a->s);
          if (!stopping) PostAcceptOn(a);
          continue;
        }
        Conn* c = NewConn(a->s, true);
        // Re-posting puts a new socket into a->s, so the accepted one must already be in c.
        PostAcceptOn(a);
        if (!port.Associate(c->s, reinterpret_cast<uintptr_t>(c))) ++faults;
        Publish(c);
        Start(c, c->rx, false, 0);
        if (rng() % 2) Start(c, c->tx, true, 1 + rng() % 200000);
        Unref(c);
        continue;
      }
      Conn* c = reinterpret_cast<Conn*>(key);
      bool isRecv = ov == &c->rx.ov;
      Op& o = isRecv ? c->rx : c->tx;
      // The value 2 keeps Start out while the lengths in wsa are compared below; with 0 another
      // thread could already be refilling them.
      if (o.pending.exchange(2) != 1) ++faults;  // completed twice
      if (!isRecv && ok && bytes != o.wsa[0].len + o.wsa[1].len) ++faults;  // a send ended short
      o.pending = 0;
      if (isRecv && ok && bytes > 0) {
        if (c->server && rng() % 3 == 0) Start(c, c->tx, true, 1 + rng() % 200000);
        if (rng() % 16 == 0) CancelIo(c->s);
        Start(c, c->rx, false, 0);
      } else if (isRecv || !ok) {
        // Reached when a receive got 0 bytes, meaning the peer closed, or when either operation
        // failed.
        Close(c);
      }
      // Gives back the reference taken in Start, last because c may be deleted here.
      Unref(c);
    }
  }

  void Client(unsigned seed, uint64_t until) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 500 && MonotonicMicros() < until; ++n) {
      Conn* c = NewConn(TcpSocket(), false);
      if (ConnectWithTimeout(c->s, addr, 2000) != 0 || !port.Associate(c->s, reinterpret_cast<uintptr_t>(c))) {
        // The connection was never published and has no operation, so these two calls drop both
        // references and delete it.
        Close(c);
        Unref(c);
        continue;
      }
      Publish(c);
      Start(c, c->rx, false, 0);
      Start(c, c->tx, true, 1 + rng() % 200000);
      if (rng() % 4 == 0) Sleep(rng() % 3);
      switch (rng() % 4) {
        case 0:
          // Lingering for zero seconds makes the close reset the connection.
          SetLinger(c->s, true, 0);
          break;
        case 1:
          CancelIo(c->s);
          break;
        case 2:
          Shutdown(c->s, SHUT_WR);
          break;
      }
      Close(c);
      Unref(c);
    }
  }

  void Meddler(unsigned seed, const std::atomic<bool>& done) {
    std::mt19937 rng(seed);
    while (!done) {
      if (Conn* c = Pick(rng)) {
        switch (rng() % 3) {
          case 0:
            CancelIo(c->s);
            break;
          case 1:
            Close(c);
            break;
          default:
            // Does nothing if a receive is already pending. On a closed connection the post is
            // refused, which Start accepts.
            Start(c, c->rx, false, 0);
        }
        Unref(c);
      }
      if (rng() % 4 == 0) Sleep(0);
    }
  }

 private:
  std::mutex mu_;
  // Plain pointers that hold no reference; Unref takes an entry out before deleting the
  // connection.
  std::set<Conn*> conns_;
};

TEST(CompletionPortRaceTest, CloseAndCancelRacingCompletions) {
  Churn t;
  ASSERT_TRUE(t.port.Create());
  t.listen = TcpSocket();
  ASSERT_EQ(Bind(t.listen, MakeAddr("127.0.0.1", 0)), 0);
  ASSERT_EQ(Listen(t.listen, 1024), 0);
  // Key 1 can't be mistaken for a connection, whose key is its aligned heap address.
  ASSERT_TRUE(t.port.Associate(t.listen, 1));
  ASSERT_EQ(GetSockName(t.listen, &t.addr), 0);
  std::vector<std::unique_ptr<Churn::Accept>> accepts;
  for (int i = 0; i < 8; ++i) {
    accepts.emplace_back(new Churn::Accept{});
    t.PostAcceptOn(accepts.back().get());
  }
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back([&t, i] { t.Worker(i); });
  const uint64_t until = MonotonicMicros() + 1000000;
  std::vector<std::thread> drivers;
  for (unsigned i = 0; i < 4; ++i) drivers.emplace_back([&t, i, until] { t.Client(100 + i, until); });
  std::atomic<bool> done{false};
  drivers.emplace_back([&t, &done] { t.Meddler(7, done); });
  for (size_t i = 0; i < 4; ++i) drivers[i].join();
  // Set after the clients have finished, so the meddler is at work for as long as they are.
  done = true;
  drivers.back().join();

  // Servers close when their peers are gone; then the accepts end with 995.
  for (int i = 0; i < 500 && t.live > 0; ++i) Sleep(10);
  EXPECT_EQ(t.live.load(), 0) << "operations left pending";
  // Set before the close, so that workers don't post the aborted accepts again.
  t.stopping = true;
  CloseSocket(t.listen);
  for (int i = 0; i < 500; ++i) {
    bool any = false;
    for (auto& a : accepts) any = any || a->pending;
    if (!any) break;
    Sleep(10);
  }
  for (auto& a : accepts) EXPECT_EQ(a->pending.load(), 0);
  for (size_t i = 0; i < 4; ++i) t.port.Post(0, static_cast<uintptr_t>(-1), nullptr);
  for (auto& w : threads) w.join();
  EXPECT_EQ(t.faults.load(), 0);
}

}  // namespace
}  // namespace plat
