// Engine speed: reassembly against a plain copy of the same bytes and
// against a muduo-style length-header codec, packets per second through the
// engine on loopback, the echo round trip against a plain epoll loop, and
// frame fan-out through CIOCP::ASendFrame against a minimal Boost.Asio
// fan-out of the same bytes, with the receivers in another process (the
// sender's CPU per kilobyte and its context switches per round).
// Ratios to the baselines of the same run (medians over repetitions, e.g.
// --benchmark_repetitions=5) are printed at the end beside their goals.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/pool/object_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "bench/SyscallCounter.h"
#include "bench/engine/FrozenReassembly.h"
#include "engine/CIOCP.h"
#include "engine/IoContextPool.h"
#include "engine/IocpCallbacks.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "messages/FrameBuffer.h"
#include "tests/TestPorts.h"

namespace {

// ---- packets ---------------------------------------------------------------

void AppendPacket(std::string* out, uint16_t type, int bodyLen) {
  // Value-initialised, so header fields not set here go out as zero.
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = type;
  // The total counts the header as well as the body, so a packet with no body carries
  // kPacketHeadSize. The codec benchmark relies on this to find where the next packet begins.
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + bodyLen);
  out->append(reinterpret_cast<const char*>(&h), sizeof(h));
  for (int i = 0; i < bodyLen; ++i) out->push_back(static_cast<char>('a' + i % 23));
}

std::atomic<int64_t> g_packets{0};
int64_t g_plainPackets = 0;

// The handler of the reassembly benchmarks, one thread only: it counts
// without a locked instruction, which would be most of the cost of a short
// packet and is no part of the reassembly.
void CountPacketPlain(_PER_SOCKET_CONTEXT*, const PacketHeader*, const char* body, int bodyLength) {
  benchmark::DoNotOptimize(body);
  ++g_plainPackets;
}

// Does the least a handler can, so that the time measured is the delivery and not the handling.
// Passing the body pointer to DoNotOptimize keeps it from being computed for nothing.
void CountPacket(_PER_SOCKET_CONTEXT*, const PacketHeader*, const char* body, int bodyLength) {
  benchmark::DoNotOptimize(body);
  g_packets.fetch_add(1, std::memory_order_relaxed);
}

// ---- reassembly -------------------------------------------------------------

// Fails the run unless every packet of every pass came out.
void CheckTaken(benchmark::State& state, const std::string& s, int64_t before) {
  const int64_t packets = static_cast<int64_t>(s.size() / (kPacketHeadSize + state.range(1)));
  if (g_plainPackets - before != packets * static_cast<int64_t>(state.iterations())) state.SkipWithError("packets lost");
}

// 1 MB of packets with bodies of state.range(1) bytes (4000, or 100 as
// most requests and replies are), offered in chunks of state.range(0).
const std::string& ReassemblyStream(int body) {
  // Kept across runs, one stream for each body size. References into a std::map stay valid when
  // other sizes are added, so returning one is sound.
  static std::map<int, std::string> streams;
  std::string& s = streams[body];
  // Whole packets are added until the length reaches 1 MiB, so a stream may run slightly over but
  // ends on a packet boundary. Replaying it from the start therefore continues a valid packet
  // sequence.
  if (s.empty())
    while (s.size() < (1u << 20)) AppendPacket(&s, 0x8106, body);
  return s;
}

void BM_Reassembly(benchmark::State& state) {
  static _PER_SOCKET_CONTEXT* conn = new _PER_SOCKET_CONTEXT();
  PacketHooks::Get()->SetPacketHandler(CountPacketPlain);
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t chunk = static_cast<size_t>(state.range(0));
  const int64_t before = g_plainPackets;
  for (auto _ : state) {
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      size_t n = std::min(chunk, s.size() - pos);
      OnIocpDataRecv(conn, s.data() + pos, static_cast<int>(n));
    }
  }
  CheckTaken(state, s, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// The same over the reassembly as it was before its fast path.
void BM_ReassemblyBefore(benchmark::State& state) {
  static _PER_SOCKET_CONTEXT* conn = new _PER_SOCKET_CONTEXT();
  static frozen::Analyzer* a = new frozen::Analyzer();
  PacketHooks::Get()->SetPacketHandler(CountPacketPlain);
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t chunk = static_cast<size_t>(state.range(0));
  const int64_t before = g_plainPackets;
  for (auto _ : state) {
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      size_t n = std::min(chunk, s.size() - pos);
      frozen::OnDataRecv(conn, *a, s.data() + pos, static_cast<int>(n));
    }
  }
  CheckTaken(state, s, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// memcpy alone, making the copies the reassembly makes: each chunk cut where
// its packets end, every header into a 24-byte buffer (at once when it lies
// whole in the chunk) and the body bytes to their place in a body buffer.
// The packet size is known here, so no header is read.
void BM_MemcpyChunks(benchmark::State& state) {
  static char* body = new char[kMaxPacketSize];
  static char head[kPacketHeadSize];
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t packet = kPacketHeadSize + static_cast<size_t>(state.range(1));
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    size_t at = 0;  // offset in the packet being copied
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      const char* p = s.data() + pos;
      size_t left = std::min(chunk, s.size() - pos);
      while (left > 0) {
        size_t n;
        if (at == 0 && left >= kPacketHeadSize) {
          n = kPacketHeadSize;
          memcpy(head, p, kPacketHeadSize);
        } else if (at < kPacketHeadSize) {
          n = std::min(kPacketHeadSize - at, left);
          memcpy(head + at, p, n);
        } else {
          n = std::min(packet - at, left);
          memcpy(body + (at - kPacketHeadSize), p, n);
        }
        p += n;
        left -= n;
        at += n;
        if (at == packet) at = 0;
      }
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// One memcpy per chunk, each landing where its bytes sit in their packet:
// the bound that no reassembly reaches, as it must cut at the headers.
void BM_MemcpyWholeChunks(benchmark::State& state) {
  static char* dst = new char[kMaxPacketSize];
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t packet = kPacketHeadSize + static_cast<size_t>(state.range(1));
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    size_t at = 0;
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      size_t n = std::min(chunk, s.size() - pos);
      memcpy(dst + at, s.data() + pos, n);
      benchmark::ClobberMemory();
      at = (at + n) % packet;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// A muduo-style length-header codec over the same stream: one growable
// buffer that every chunk is appended to, each whole packet handed on where
// it lies (the handler reads header and body in the buffer), the read
// position moved on, and the buffer reset once empty. For short bodies this
// is the fair peer: memcpy does no work per packet.
class CodecBuffer {
 public:
  // The unread bytes lie in [read_, write_), and read_ <= write_ <= buf_.size() holds between
  // calls.
  size_t Readable() const { return write_ - read_; }
  // The pointer is good until the next Append, which may move the bytes or reallocate the buffer.
  const char* Peek() const { return buf_.data() + read_; }
  // n must not exceed Readable(). Going back to the front once empty costs nothing and spares
  // Append a move in the common case.
  void Retrieve(size_t n) {
    read_ += n;
    if (read_ == write_) read_ = write_ = 0;
  }
  void Append(const char* p, size_t n) {
    // Room is made in two steps: first the unread bytes slide to the front, then the buffer grows
    // if that was not enough. With 1000 bytes unread at the end of the 65536-byte buffer and a
    // 65536-byte chunk coming, the slide leaves 64536 free, so the buffer grows to 66536.
    if (buf_.size() - write_ < n) {
      // The old and new places can overlap, which memcpy would not allow.
      memmove(buf_.data(), buf_.data() + read_, Readable());
      write_ -= read_;
      read_ = 0;
      if (buf_.size() - write_ < n) buf_.resize(write_ + n);
    }
    memcpy(buf_.data() + write_, p, n);
    write_ += n;
  }

 private:
  std::vector<char> buf_ = std::vector<char>(65536);
  size_t read_ = 0;
  size_t write_ = 0;
};

void BM_CodecChunks(benchmark::State& state) {
  static _PER_SOCKET_CONTEXT* conn = new _PER_SOCKET_CONTEXT();
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t chunk = static_cast<size_t>(state.range(0));
  PacketHandlerFn handler = CountPacketPlain;
  benchmark::DoNotOptimize(handler);
  CodecBuffer in;
  const int64_t before = g_plainPackets;
  for (auto _ : state) {
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      in.Append(s.data() + pos, std::min(chunk, s.size() - pos));
      while (in.Readable() >= static_cast<size_t>(kPacketHeadSize)) {
        const char* p = in.Peek();
        uint16_t tag;
        uint32_t total;
        memcpy(&tag, p + offsetof(PacketHeader, m_Tag), sizeof(tag));
        memcpy(&total, p + offsetof(PacketHeader, m_TotalSize), sizeof(total));
        if (tag != kPacketTag || total < kMinPacketSize || total > kMaxPacketSize) {
          state.SkipWithError("bad packet");
          return;
        }
        if (in.Readable() < total) break;
        handler(conn, reinterpret_cast<const PacketHeader*>(p), p + kPacketHeadSize,
                static_cast<int>(total) - kPacketHeadSize);
        in.Retrieve(total);
      }
    }
  }
  CheckTaken(state, s, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_ReassemblyBefore)->ArgsProduct({{1460, 8192, 65536}, {4000, 100}});
BENCHMARK(BM_Reassembly)->ArgsProduct({{1460, 8192, 65536}, {4000, 100}});
BENCHMARK(BM_MemcpyChunks)->ArgsProduct({{1460, 8192, 65536}, {4000}});
BENCHMARK(BM_MemcpyWholeChunks)->ArgsProduct({{1460, 8192, 65536}, {4000}});
BENCHMARK(BM_CodecChunks)->ArgsProduct({{1460, 8192, 65536}, {4000, 100}});

// ---- I/O-context pool ----------------------------------------------------------

// state.range(0) contexts taken, then given back in the order taken, as a
// file send's pieces come back; against Boost's object pool, whose ordered
// release walks its free list.
void BM_IoPoolRelease(benchmark::State& state) {
  // The pool and the array of pointers outlive the timed loop, so after the first iteration the
  // pool works with contexts that were already given back.
  const int n = static_cast<int>(state.range(0));
  IoContextPool pool;
  std::vector<_PER_IO_CONTEXT*> lent(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) lent[i] = pool.Get();
    for (int i = 0; i < n; ++i) pool.Release(lent[i]);
  }
  // An item is one context taken and given back, not one call.
  state.SetItemsProcessed(state.iterations() * n);
}

// The counterpart with the same order of taking and returning. construct and destroy also run the
// context's constructor and destructor, so these are part of the measured time.
void BM_ObjectPoolOrderedRelease(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  boost::object_pool<_PER_IO_CONTEXT> pool(32);
  std::vector<_PER_IO_CONTEXT*> lent(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) lent[i] = pool.construct();
    for (int i = 0; i < n; ++i) pool.destroy(lent[i]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_IoPoolRelease)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_ObjectPoolOrderedRelease)->Arg(64)->Arg(1024)->Arg(8192);

// ---- loopback helpers -------------------------------------------------------

// Below the ephemeral range, so that no client's outgoing connection takes
// it before the engine binds it.
using testports::FreePort;

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  // Turns Nagle's algorithm off, so a small request leaves at once instead of waiting for earlier
  // data to be acknowledged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

// send may take just part of the data, so the rest is offered again until none is left. On false,
// part of it may already have gone out.
bool WriteAll(int s, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE would
    // otherwise end the process.
    ssize_t w = send(s, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int s, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Waits until `counter` reaches `target`; false after 10 s.
bool WaitFor(const std::atomic<int64_t>& counter, int64_t target) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Yields rather than sleeps, so the end of a round is noticed quickly. The CPU time of this
    // spinning is part of what ProcessCpuSeconds returns.
    std::this_thread::yield();
  }
  return true;
}

// User and system CPU time of this process (every thread of it, no child),
// in seconds.
double ProcessCpuSeconds() {
  // RUSAGE_SELF sums over the process's threads, so the engine's, the draining and the waiting
  // threads are all included.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Context switches of this process (every thread of it, no child) so far.
double ProcessSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// The sending process's CPU time per delivered kilobyte, as a counter.
void SetCpuPerKB(benchmark::State& state, double cpuSeconds, int64_t delivered) {
  // 0.002 s of CPU for 2048000 bytes is 2000000 ns over 2000 KB, giving 1000. With nothing
  // delivered the counter is 0 instead of a division by zero.
  state.counters["proc_cpu_ns_per_KB"] = delivered > 0 ? cpuSeconds * 1e9 / (delivered / 1024.0) : 0;
}

std::string SelfPath() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return std::string();
  return std::string(exe, static_cast<size_t>(n));
}

// An engine listening on loopback, collecting its accepted connections.
struct EngineServer {
  // Static because the engine's callbacks are static functions with no EngineServer argument.
  // Hence one server at a time: constructing another clears the list.
  static std::mutex mu;
  static std::vector<_PER_SOCKET_CONTEXT*> accepted;

  static int OnNotify(int code, intptr_t p1, intptr_t p2) {
    if (code == NotifyConnected) {
      std::lock_guard<std::mutex> g(mu);
      accepted.push_back(reinterpret_cast<_PER_SOCKET_CONTEXT*>(p2));
    }
    return 0;
  }
  // Gives back the use that BM_FanoutEngine adds for each send. Other buffer kinds carry no frame
  // use, so they are passed over.
  static void OnSendDone(_PER_SOCKET_CONTEXT*, _PER_IO_CONTEXT* io, int) {
    if (io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) io->m_pFrameBuffer->ReleaseUse();
  }

  CIOCP engine;
  int port = 0;

  EngineServer() {
    {
      std::lock_guard<std::mutex> g(mu);
      accepted.clear();
    }
    g_packets.store(0);
    PacketHooks::Get()->SetPacketHandler(CountPacket);
    port = FreePort();
    engine.SetListenPort(port);
    engine.SetUdpPort(0);
    engine.SetShowMessages(false);
    engine.SetNotifyCallback(OnNotify);
    engine.SetSendDoneCallback(OnSendDone);
  }
  ~EngineServer() { engine.Stop(); }

  // Waits until `n` clients were taken on (each sent one packet, so that
  // its accept completed).
  bool WaitAccepted(int n) {
    if (!WaitFor(g_packets, n)) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (accepted.size() >= static_cast<size_t>(n)) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
  }

  // Connects `n` clients of this process; each sends one packet.
  bool Connect(int n, std::vector<int>* socks) {
    std::string hello;
    AppendPacket(&hello, 0x0010, 0);
    for (int i = 0; i < n; ++i) {
      int s = ConnectLoopback(port);
      if (s < 0) return false;
      socks->push_back(s);
      if (!WriteAll(s, hello.data(), hello.size())) return false;
    }
    return WaitAccepted(n);
  }
};
std::mutex EngineServer::mu;
std::vector<_PER_SOCKET_CONTEXT*> EngineServer::accepted;

// ---- packets per second through the engine ---------------------------------

void BM_EnginePackets(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  constexpr int kPerRound = 4096;
  EngineServer server;
  std::vector<int> socks;
  if (!server.engine.Start() || !server.Connect(conns, &socks)) {
    for (int s : socks) close(s);
    state.SkipWithError("engine did not start or accept");
    return;
  }
  // The packets of a round are shared equally: 4096 for one connection, 256 each for 16, 16 each
  // for 256. A connection count that does not divide 4096 would make the round smaller.
  const int each = kPerRound / conns;
  std::string burst;
  for (int i = 0; i < each; ++i) AppendPacket(&burst, 0x0020, 100);
  // Starts from the present count because the packets sent by Connect are already in it.
  int64_t target = g_packets.load();
  for (auto _ : state) {
    for (int s : socks) WriteAll(s, burst.data(), burst.size());
    target += static_cast<int64_t>(each) * conns;
    // An iteration ends when the handler has seen the whole round, so the time covers the engine's
    // work and not just the clients' writes.
    if (!WaitFor(g_packets, target)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * each * conns);
  for (int s : socks) close(s);
}

// Real time, because the work happens on the engine's threads and this thread's CPU time would
// miss it.
BENCHMARK(BM_EnginePackets)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// ---- echo: one request, one reply per connection ------------------------------

constexpr int kEchoBytes = 64;  // header and 40 body bytes

CIOCP* g_pingEngine = nullptr;

// Sends the packet back with its header unchanged, so the reply is as long as the request. A body
// over 256 bytes would not fit the reply array and gets neither an answer nor a count.
void EchoPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body, int bodyLength) {
  char reply[kPacketHeadSize + 256];
  if (bodyLength < 0 || bodyLength > 256) return;
  memcpy(reply, header, kPacketHeadSize);
  memcpy(reply + kPacketHeadSize, body, static_cast<size_t>(bodyLength));
  g_pingEngine->ASendRaw(conn, reply, static_cast<uint32_t>(kPacketHeadSize + bodyLength));
  g_packets.fetch_add(1, std::memory_order_relaxed);
}

// One round: a request on each client socket, then every reply read.
bool EchoRound(const std::vector<int>& socks, const std::string& request, std::vector<char>* reply) {
  for (int s : socks)
    if (!WriteAll(s, request.data(), request.size())) return false;
  for (int s : socks)
    if (!ReadAll(s, reply->data(), reply->size())) return false;
  return true;
}

// The plain epoll peer: two worker threads, each with its own epoll set,
// the accepted connections dealt round robin; a worker reads what is ready,
// cuts it into packets by their length header and sends each one back.
class EpollEcho {
 public:
  static constexpr int kWorkers = 2;

  EpollEcho() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    for (Worker& w : workers_) {
      w.ep = epoll_create1(EPOLL_CLOEXEC);
      w.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = nullptr;
      epoll_ctl(w.ep, EPOLL_CTL_ADD, w.stop, &e);
      w.thread = std::thread([&w] { Run(&w); });
    }
  }
  ~EpollEcho() {
    for (Worker& w : workers_) {
      uint64_t one = 1;
      if (write(w.stop, &one, sizeof(one)) != sizeof(one)) abort();
    }
    for (Worker& w : workers_) {
      w.thread.join();
      close(w.ep);
      close(w.stop);
      for (Conn* c : w.conns) {
        close(c->fd);
        delete c;
      }
    }
    close(listen_);
  }
  int Port() const { return port_; }

  // Takes one connection that a client has made and gives it to the next
  // worker in turn.
  bool AcceptOne() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    Worker& w = workers_[next_++ % kWorkers];
    Conn* c = new Conn{fd, {}};
    w.conns.push_back(c);  // read by the worker only after it is joined
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = c;
    return epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &e) == 0;
  }

 private:
  struct Conn {
    int fd;
    std::vector<char> in;
  };
  struct Worker {
    int ep = -1;
    int stop = -1;
    std::thread thread;
    std::vector<Conn*> conns;
  };

  static void Run(Worker* w) {
    epoll_event evs[64];
    std::vector<char> buf(1 << 16);
    for (;;) {
      int n = epoll_wait(w->ep, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        Conn* c = static_cast<Conn*>(evs[i].data.ptr);
        if (!c) return;
        ssize_t r = recv(c->fd, buf.data(), buf.size(), 0);
        if (r <= 0) {
          epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
          continue;
        }
        const char* p = buf.data();
        size_t left = static_cast<size_t>(r);
        if (!c->in.empty()) {
          c->in.insert(c->in.end(), p, p + left);
          p = c->in.data();
          left = c->in.size();
        }
        size_t used = 0;
        while (left - used >= static_cast<size_t>(kPacketHeadSize)) {
          uint32_t total;
          memcpy(&total, p + used + 8, sizeof(total));
          if (total < kMinPacketSize || total > kMaxPacketSize) return;
          if (left - used < total) break;
          if (!WriteAll(c->fd, p + used, total)) break;
          used += total;
        }
        if (c->in.empty())
          c->in.assign(p + used, p + left);
        else
          c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(used));
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  size_t next_ = 0;
  Worker workers_[kWorkers];
};

// Round trips of a 64-byte request and its echo, on state.range(0)
// connections at once, through the engine. With one connection the system
// calls of the whole process are counted where the kernel lets us; the
// client's own two (its send and its receive) are taken off, so the
// counter is the engine's per request and reply.
void BM_EchoEngine(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  SyscallCounter calls;  // before the engine starts its threads
  EngineServer server;
  g_pingEngine = &server.engine;
  std::vector<int> socks;
  if (!server.engine.Start() || !server.Connect(conns, &socks)) {
    for (int s : socks) close(s);
    state.SkipWithError("engine did not start or accept");
    return;
  }
  PacketHooks::Get()->SetPacketHandler(EchoPacket);
  std::string request;
  AppendPacket(&request, 0x0020, kEchoBytes - kPacketHeadSize);
  std::vector<char> reply(request.size());
  const int64_t before = calls.Count();
  for (auto _ : state) {
    if (!EchoRound(socks, request, &reply)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  const int64_t after = calls.Count();
  if (conns == 1 && calls.Valid())
    state.counters["engine_syscalls_per_rt"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations()) - 2;
  PacketHooks::Get()->SetPacketHandler(CountPacket);
  for (int x : socks) close(x);
  server.engine.Stop();
  g_pingEngine = nullptr;
}

void BM_EchoEpoll(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  EpollEcho peer;
  std::vector<int> socks;
  for (int i = 0; i < conns; ++i) {
    int s = peer.Port() ? ConnectLoopback(peer.Port()) : -1;
    if (s < 0 || !peer.AcceptOne()) {
      if (s >= 0) close(s);
      for (int x : socks) close(x);
      state.SkipWithError("epoll peer did not accept");
      return;
    }
    socks.push_back(s);
  }
  std::string request;
  AppendPacket(&request, 0x0020, kEchoBytes - kPacketHeadSize);
  std::vector<char> reply(request.size());
  for (auto _ : state) {
    if (!EchoRound(socks, request, &reply)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  for (int x : socks) close(x);
}

BENCHMARK(BM_EchoEngine)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_EchoEpoll)->Arg(1)->Arg(4)->UseRealTime();

// `rounds` round trips on one connection through the engine, for counting
// its system calls from outside (CountUnderStrace). 0 when all came back.
int EchoCallsChild(int rounds) {
  EngineServer server;
  g_pingEngine = &server.engine;
  std::vector<int> socks;
  if (!server.engine.Start() || !server.Connect(1, &socks)) return 2;
  PacketHooks::Get()->SetPacketHandler(EchoPacket);
  std::string request;
  AppendPacket(&request, 0x0020, kEchoBytes - kPacketHeadSize);
  std::vector<char> reply(request.size());
  for (int i = 0; i < rounds; ++i)
    if (!EchoRound(socks, request, &reply)) return 3;
  PacketHooks::Get()->SetPacketHandler(CountPacket);
  close(socks[0]);
  server.engine.Stop();
  return 0;
}

// ---- frame fan-out ------------------------------------------------------------

constexpr int kFrameBytes = 60000;  // section 8 of about an H.264 CCD frame
constexpr int kDrainThreads = 4;

// The receivers, in a process of their own (this program started again):
// `receivers` connections to `port`, each sending one packet first (the
// engine takes a connection on with its first bytes), read on several
// threads. One byte goes back on standard output when all are connected,
// and one for every `roundBytes` received in all. Ends when its standard
// input closes.
[[noreturn]] void RunDrainChild(int port, int receivers, int64_t roundBytes) {
  std::vector<int> socks;
  std::string hello;
  AppendPacket(&hello, 0x0010, 0);
  for (int i = 0; i < receivers; ++i) {
    int s = ConnectLoopback(port);
    if (s < 0 || !WriteAll(s, hello.data(), hello.size())) _exit(2);
    socks.push_back(s);
  }
  if (write(1, "c", 1) != 1) _exit(3);
  std::atomic<int64_t> bytes{0};
  for (int t = 0; t < kDrainThreads; ++t) {
    std::thread([&socks, &bytes, t, roundBytes] {
      std::vector<pollfd> fds;
      for (size_t i = t; i < socks.size(); i += kDrainThreads) fds.push_back(pollfd{socks[i], POLLIN, 0});
      std::vector<char> buf(1 << 16);
      for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (pollfd& f : fds) {
          if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n == 0) _exit(0);
          if (n < 0) continue;
          int64_t was = bytes.fetch_add(n);
          for (int64_t k = (was + n) / roundBytes - was / roundBytes; k > 0; --k)
            if (write(1, "r", 1) != 1) _exit(0);
        }
      }
    }).detach();
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

// The receiving process of a fan-out benchmark.
class DrainChild {
 public:
  DrainChild(int port, int receivers, int64_t roundBytes) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    const std::string exe = SelfPath();
    const std::string a1 = std::to_string(port), a2 = std::to_string(receivers), a3 = std::to_string(roundBytes);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(exe.c_str(), exe.c_str(), "--fanout-drain", a1.c_str(), a2.c_str(), a3.c_str(),
            static_cast<char*>(nullptr));
      _exit(9);
    }
    close(in[0]);
    close(out[1]);
    ctl_ = in[1];
    from_ = out[0];
  }
  ~DrainChild() {
    if (ctl_ >= 0) close(ctl_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) usleep(10000);
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  // Waits for the child's next signal byte (`expect`); false after 10 s.
  bool Wait(char expect) {
    if (from_ < 0) return false;
    pollfd p{from_, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 10000) > 0 && read(from_, &c, 1) == 1 && c == expect;
  }

 private:
  pid_t pid_ = -1;
  int ctl_ = -1;
  int from_ = -1;
};

void MakeFrame(FrameBuffer* frame, const std::vector<uint8_t>& picture) {
  frame->Prepare(1u << FrameSectionIndex(FrameSectionCCD));
  frame->SetSection8(picture.data(), static_cast<int>(picture.size()));
  frame->Finish();
}

void BM_FanoutEngine(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  std::vector<uint8_t> picture(kFrameBytes, 0x5A);
  FrameBuffer frame;
  MakeFrame(&frame, picture);
  const int64_t total = frame.TotalSize();
  EngineServer server;
  if (!server.engine.Start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  DrainChild drain(server.port, receivers, total * receivers);
  if (!drain.Wait('c') || !server.WaitAccepted(receivers)) {
    state.SkipWithError("engine did not accept");
    return;
  }
  auto round = [&] {
    {
      CIOCP::SendBatch batch;
      for (_PER_SOCKET_CONTEXT* c : EngineServer::accepted) {
        frame.AddUse();
        server.engine.ASendFrame(c, &frame);
      }
    }
    return drain.Wait('r');
  };
  // One round untimed warms the pools and the connections.
  if (!round()) {
    state.SkipWithError("frames lost");
    return;
  }
  const double cpu = ProcessCpuSeconds(), switches = ProcessSwitches();
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  SetCpuPerKB(state, ProcessCpuSeconds() - cpu, state.iterations() * total * receivers);
  state.counters["switches_per_round"] =
      (ProcessSwitches() - switches) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.SetBytesProcessed(state.iterations() * total * receivers);
  server.engine.Stop();
}

void BM_FanoutAsio(benchmark::State& state) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const int receivers = static_cast<int>(state.range(0));
  // The same bytes the engine sends: a frame packet of the same size.
  std::vector<uint8_t> picture(kFrameBytes, 0x5A);
  FrameBuffer frame;
  MakeFrame(&frame, picture);
  std::vector<asio::const_buffer> gather;
  int64_t total = 0;
  for (int i = 0; i < frame.GatherCount(); ++i) {
    gather.emplace_back(frame.Gather()[i].buf, frame.Gather()[i].len);
    total += frame.Gather()[i].len;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  DrainChild drain(acceptor.local_endpoint().port(), receivers, total * receivers);
  if (!drain.Wait('c')) {
    state.SkipWithError("receivers did not connect");
    return;
  }
  std::vector<std::unique_ptr<tcp::socket>> peers;
  for (int i = 0; i < receivers; ++i) {
    auto peer = std::make_unique<tcp::socket>(io);
    acceptor.accept(*peer);  // socket options as the engine's: the defaults
    peers.push_back(std::move(peer));
  }
  auto round = [&] {
    for (auto& p : peers) asio::async_write(*p, gather, [](const boost::system::error_code&, size_t) {});
    io.restart();
    io.run();
    return drain.Wait('r');
  };
  if (!round()) {
    state.SkipWithError("frames lost");
    return;
  }
  const double cpu = ProcessCpuSeconds(), switches = ProcessSwitches();
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  SetCpuPerKB(state, ProcessCpuSeconds() - cpu, state.iterations() * total * receivers);
  state.counters["switches_per_round"] =
      (ProcessSwitches() - switches) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.SetBytesProcessed(state.iterations() * total * receivers);
}

// UseRealTime adds "/real_time" to the run names, and main() looks them up with that suffix.
BENCHMARK(BM_FanoutEngine)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_FanoutAsio)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Prints `what` of `name` against `base` (a ratio of medians) beside its goal.
void PrintAgainst(const RatioReporter& r, bool speed, const std::string& name, const std::string& base,
                  const char* what, const char* goal) {
  double a, b;
  if (!r.Time(name, &a) || !r.Time(base, &b) || a <= 0 || b <= 0) return;
  printf("%-34s %6.2f x %-28s goal %s  (median of %zu)\n", name.c_str(), speed ? b / a : a / b, what, goal,
         r.Runs(name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--fanout-drain") == 0)
    RunDrainChild(atoi(argv[2]), atoi(argv[3]), atoll(argv[4]));
  if (argc == 3 && strcmp(argv[1], "--echo-calls") == 0) return EchoCallsChild(atoi(argv[2]));
  signal(SIGPIPE, SIG_IGN);
  InitializeInterleaved(&argc, &argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\nReassembly against the baselines of this run (Before: the reassembly before its fast path):\n");
  for (const char* arg : {"1460", "8192", "65536"}) {
    for (const char* bench : {"BM_ReassemblyBefore/", "BM_Reassembly/"})
      PrintAgainst(reporter, true, std::string(bench) + arg + "/4000", std::string("BM_MemcpyChunks/") + arg + "/4000",
                   "the speed of memcpy", std::string(arg) == "1460" ? ">= 0.8" : "-");
    PrintAgainst(reporter, true, std::string("BM_Reassembly/") + arg + "/4000",
                 std::string("BM_MemcpyWholeChunks/") + arg + "/4000", "one memcpy per chunk", "-");
  }
  for (const char* arg : {"1460", "8192", "65536"})
    for (const char* bench : {"BM_ReassemblyBefore/", "BM_Reassembly/"})
      PrintAgainst(reporter, true, std::string(bench) + arg + "/100", std::string("BM_CodecChunks/") + arg + "/100",
                   "the speed of a length codec", ">= 0.9");
  for (const char* arg : {"64", "1024", "8192"})
    PrintAgainst(reporter, true, std::string("BM_IoPoolRelease/") + arg,
                 std::string("BM_ObjectPoolOrderedRelease/") + arg, "the speed of the object pool", "-");

  printf("\nEcho of 64 bytes, round-trip time against the plain epoll peer (2 workers):\n");
  for (const char* arg : {"1", "4"})
    PrintAgainst(reporter, false, std::string("BM_EchoEngine/") + arg + "/real_time",
                 std::string("BM_EchoEpoll/") + arg + "/real_time", "the epoll peer's time", "<= 1.2");
  double calls;
  if (reporter.Counter("BM_EchoEngine/1/real_time", "engine_syscalls_per_rt", &calls)) {
    printf("%-34s %6.2f system calls per request and reply (tracepoint)   goal <= 3.0\n", "BM_EchoEngine/1",
           calls);
  } else if (reporter.Runs("BM_EchoEngine/1/real_time") > 0) {
    SyscallCounter probe;
    printf("System calls per request and reply: the tracepoint counter cannot count here: %s.\n",
           probe.WhyNot().c_str());
    // Two runs of different length under strace; the difference is the
    // round trips' own, without start and stop.
    const std::string exe = SelfPath();
    std::string why;
    const int kShort = 1000, kLong = 6000;
    const int64_t a = CountUnderStrace({exe, "--echo-calls", std::to_string(kShort)}, &why);
    const int64_t b = a < 0 ? -1 : CountUnderStrace({exe, "--echo-calls", std::to_string(kLong)}, &why);
    if (b < 0)
      printf("  Not counted under strace either: %s.\n", why.c_str());
    else
      printf("%-34s %6.2f system calls per request and reply (strace -f -c)   goal <= 3.0\n", "BM_EchoEngine/1",
             static_cast<double>(b - a) / (kLong - kShort) - 2);
  }

  printf("\nFan-out, the sending process's CPU per delivered kilobyte (receivers in another process):\n");
  for (const char* arg : {"1", "10", "100"}) {
    const std::string name = std::string("BM_FanoutEngine/") + arg + "/real_time";
    double ours, asio;
    if (reporter.Counter(name, "proc_cpu_ns_per_KB", &ours) &&
        reporter.Counter(std::string("BM_FanoutAsio/") + arg + "/real_time", "proc_cpu_ns_per_KB", &asio) && asio > 0)
      printf("%-34s %8.0f ns CPU/KB, Boost.Asio %8.0f ns CPU/KB: %5.2f x its CPU   goal <= 1.0\n", name.c_str(),
             ours, asio, ours / asio);
  }
  for (const char* arg : {"1", "10", "100"})
    PrintAgainst(reporter, true, std::string("BM_FanoutEngine/") + arg + "/real_time",
                 std::string("BM_FanoutAsio/") + arg + "/real_time", "the speed of Boost.Asio", "-");
  benchmark::Shutdown();
  return 0;
}
