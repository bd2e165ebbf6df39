// Engine speed: reassembly against a plain copy of the same bytes and
// against a muduo-style length-header codec, packets per second through the
// engine on loopback, and frame fan-out through CIOCP::ASendFrame against a
// minimal Boost.Asio fan-out of the same bytes.
// Ratios to the baselines of the same run are printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/pool/object_pool.hpp>
#include <chrono>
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
#include "engine/CIOCP.h"
#include "engine/IoContextPool.h"
#include "engine/IocpCallbacks.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "messages/FrameBuffer.h"

namespace {

// ---- packets ---------------------------------------------------------------

void AppendPacket(std::string* out, uint16_t type, int bodyLen) {
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = type;
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + bodyLen);
  out->append(reinterpret_cast<const char*>(&h), sizeof(h));
  for (int i = 0; i < bodyLen; ++i) out->push_back(static_cast<char>('a' + i % 23));
}

std::atomic<int64_t> g_packets{0};

void CountPacket(_PER_SOCKET_CONTEXT*, const PacketHeader*, const char* body, int bodyLength) {
  benchmark::DoNotOptimize(body);
  g_packets.fetch_add(1, std::memory_order_relaxed);
}

// ---- reassembly -------------------------------------------------------------

// 1 MB of packets with bodies of state.range(1) bytes (4000, or 100 as
// most requests and replies are), offered in chunks of state.range(0).
const std::string& ReassemblyStream(int body) {
  static std::map<int, std::string> streams;
  std::string& s = streams[body];
  if (s.empty())
    while (s.size() < (1u << 20)) AppendPacket(&s, 0x8106, body);
  return s;
}

void BM_Reassembly(benchmark::State& state) {
  static _PER_SOCKET_CONTEXT* conn = new _PER_SOCKET_CONTEXT();
  PacketHooks::Get()->SetPacketHandler(CountPacket);
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      size_t n = std::min(chunk, s.size() - pos);
      OnIocpDataRecv(conn, s.data() + pos, static_cast<int>(n));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_MemcpyChunks(benchmark::State& state) {
  static char* dst = new char[kMaxPacketSize];
  const std::string& s = ReassemblyStream(static_cast<int>(state.range(1)));
  const size_t packet = kPacketHeadSize + static_cast<size_t>(state.range(1));
  const size_t chunk = static_cast<size_t>(state.range(0));
  // Each chunk lands where its bytes sit in their packet, as in the
  // analyzer's body buffer.
  for (auto _ : state) {
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      size_t n = std::min(chunk, s.size() - pos);
      size_t at = pos % packet;
      if (at + n > kMaxPacketSize) at = 0;
      memcpy(dst + at, s.data() + pos, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// A muduo-style length-header codec over the same stream: one growable
// buffer that every chunk is appended to, each whole packet handed on where
// it lies, the read position moved on, and the buffer reset once empty. For
// short bodies this is the fair peer: memcpy does no work per packet.
class CodecBuffer {
 public:
  size_t Readable() const { return write_ - read_; }
  const char* Peek() const { return buf_.data() + read_; }
  void Retrieve(size_t n) {
    read_ += n;
    if (read_ == write_) read_ = write_ = 0;
  }
  void Append(const char* p, size_t n) {
    if (buf_.size() - write_ < n) {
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
  PacketHandlerFn handler = CountPacket;
  benchmark::DoNotOptimize(handler);
  CodecBuffer in;
  for (auto _ : state) {
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
      in.Append(s.data() + pos, std::min(chunk, s.size() - pos));
      while (in.Readable() >= static_cast<size_t>(kPacketHeadSize)) {
        PacketHeader h;
        memcpy(&h, in.Peek(), sizeof(h));
        if (h.m_Tag != kPacketTag || h.m_TotalSize < kMinPacketSize || h.m_TotalSize > kMaxPacketSize) {
          state.SkipWithError("bad packet");
          return;
        }
        if (in.Readable() < h.m_TotalSize) break;
        handler(conn, &h, in.Peek() + kPacketHeadSize, static_cast<int>(h.m_TotalSize) - kPacketHeadSize);
        in.Retrieve(h.m_TotalSize);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_Reassembly)->ArgsProduct({{1460, 8192, 65536}, {4000, 100}});
BENCHMARK(BM_MemcpyChunks)->ArgsProduct({{1460, 8192, 65536}, {4000, 100}});
BENCHMARK(BM_CodecChunks)->ArgsProduct({{1460, 8192, 65536}, {4000, 100}});

// ---- I/O-context pool ----------------------------------------------------------

// state.range(0) contexts taken, then given back in the order taken, as a
// file send's pieces come back; against Boost's object pool, whose ordered
// release walks its free list.
void BM_IoPoolRelease(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  IoContextPool pool;
  std::vector<_PER_IO_CONTEXT*> lent(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) lent[i] = pool.Get();
    for (int i = 0; i < n; ++i) pool.Release(lent[i]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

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

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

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
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

bool WriteAll(int s, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(s, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waits until `counter` reaches `target`; false after 10 s.
bool WaitFor(const std::atomic<int64_t>& counter, int64_t target) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Reads and counts every byte arriving on a set of sockets, on several
// threads (each its own share of the sockets), so that the reading side
// does not bound what is measured.
class Drain {
 public:
  static constexpr size_t kThreads = 4;
  explicit Drain(std::vector<int> socks) : socks_(std::move(socks)) {
    const size_t threads = std::min(kThreads, socks_.size());
    for (size_t t = 0; t < threads; ++t) {
      std::vector<int> share;
      for (size_t i = t; i < socks_.size(); i += threads) share.push_back(socks_[i]);
      threads_.emplace_back([this, share] { Run(share); });
    }
  }
  ~Drain() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    for (int s : socks_) close(s);
  }
  std::atomic<int64_t> bytes{0};

 private:
  void Run(const std::vector<int>& socks) {
    std::vector<pollfd> fds;
    for (int s : socks) fds.push_back(pollfd{s, POLLIN, 0});
    std::vector<char> buf(1 << 16);
    while (!stop_.load()) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (pollfd& f : fds) {
        if (!(f.revents & POLLIN)) continue;
        ssize_t n = recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) bytes.fetch_add(n, std::memory_order_release);
      }
    }
  }
  std::vector<int> socks_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// User and system CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The whole process's CPU time per delivered kilobyte, as a counter.
void SetCpuPerKB(benchmark::State& state, double cpuSeconds, int64_t delivered) {
  state.counters["proc_cpu_ns_per_KB"] = delivered > 0 ? cpuSeconds * 1e9 / (delivered / 1024.0) : 0;
}

// An engine listening on loopback, collecting its accepted connections.
struct EngineServer {
  static std::mutex mu;
  static std::vector<_PER_SOCKET_CONTEXT*> accepted;

  static int OnNotify(int code, intptr_t p1, intptr_t p2) {
    if (code == NotifyConnected) {
      std::lock_guard<std::mutex> g(mu);
      accepted.push_back(reinterpret_cast<_PER_SOCKET_CONTEXT*>(p2));
    }
    return 0;
  }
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

  // Connects `n` clients; each sends one packet so that its accept completes.
  bool Connect(int n, std::vector<int>* socks) {
    std::string hello;
    AppendPacket(&hello, 0x0010, 0);
    for (int i = 0; i < n; ++i) {
      int s = ConnectLoopback(port);
      if (s < 0) return false;
      socks->push_back(s);
      if (!WriteAll(s, hello.data(), hello.size())) return false;
    }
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
  const int each = kPerRound / conns;
  std::string burst;
  for (int i = 0; i < each; ++i) AppendPacket(&burst, 0x0020, 100);
  int64_t target = g_packets.load();
  for (auto _ : state) {
    for (int s : socks) WriteAll(s, burst.data(), burst.size());
    target += static_cast<int64_t>(each) * conns;
    if (!WaitFor(g_packets, target)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * each * conns);
  for (int s : socks) close(s);
}

BENCHMARK(BM_EnginePackets)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// ---- ping-pong: one request, one reply ------------------------------------------

CIOCP* g_pingEngine = nullptr;

void EchoPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body, int bodyLength) {
  char reply[kPacketHeadSize + 256];
  if (bodyLength < 0 || bodyLength > 256) return;
  memcpy(reply, header, kPacketHeadSize);
  memcpy(reply + kPacketHeadSize, body, static_cast<size_t>(bodyLength));
  g_pingEngine->ASendRaw(conn, reply, static_cast<uint32_t>(kPacketHeadSize + bodyLength));
  g_packets.fetch_add(1, std::memory_order_relaxed);
}

// A client sends a 64-byte packet and waits for the engine's echo. The
// system calls of the whole process are counted where the kernel lets us;
// the client's own two (its send and its receive) are taken off, so the
// counter is the engine's per request and reply.
void BM_EnginePingPong(benchmark::State& state) {
  SyscallCounter calls;  // before the engine starts its threads
  EngineServer server;
  g_pingEngine = &server.engine;
  std::vector<int> socks;
  if (!server.engine.Start() || !server.Connect(1, &socks)) {
    for (int s : socks) close(s);
    state.SkipWithError("engine did not start or accept");
    return;
  }
  PacketHooks::Get()->SetPacketHandler(EchoPacket);
  std::string request;
  AppendPacket(&request, 0x0020, 40);
  std::vector<char> reply(request.size());
  const int s = socks[0];
  const int64_t before = calls.Count();
  for (auto _ : state) {
    if (!WriteAll(s, request.data(), request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    while (got < reply.size()) {
      ssize_t n = recv(s, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < reply.size()) {
      state.SkipWithError("no reply");
      break;
    }
  }
  const int64_t after = calls.Count();
  state.counters["engine_syscalls_per_rt"] =
      calls.Valid() ? static_cast<double>(after - before) / static_cast<double>(state.iterations()) - 2 : -1;
  PacketHooks::Get()->SetPacketHandler(CountPacket);
  for (int x : socks) close(x);
  server.engine.Stop();
  g_pingEngine = nullptr;
}

BENCHMARK(BM_EnginePingPong)->UseRealTime();

// ---- frame fan-out ------------------------------------------------------------

constexpr int kFrameBytes = 60000;  // section 8 of about an H.264 CCD frame

void BM_FanoutEngine(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  EngineServer server;
  std::vector<int> socks;
  if (!server.engine.Start() || !server.Connect(receivers, &socks)) {
    for (int s : socks) close(s);
    state.SkipWithError("engine did not start or accept");
    return;
  }
  Drain drain(socks);
  std::vector<uint8_t> picture(kFrameBytes, 0x5A);
  FrameBuffer frame;
  frame.Prepare(1u << FrameSectionIndex(FrameSectionCCD));
  frame.SetSection8(picture.data(), kFrameBytes);
  frame.Finish();
  const int64_t total = frame.TotalSize();
  int64_t target = 0;
  // One round untimed warms the pools and the connections.
  auto round = [&] {
    for (_PER_SOCKET_CONTEXT* c : EngineServer::accepted) {
      frame.AddUse();
      server.engine.ASendFrame(c, &frame);
    }
    target += total * receivers;
    return WaitFor(drain.bytes, target);
  };
  if (!round()) {
    state.SkipWithError("frames lost");
    return;
  }
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  SetCpuPerKB(state, ProcessCpuSeconds() - cpu, state.iterations() * total * receivers);
  state.SetBytesProcessed(state.iterations() * total * receivers);
  server.engine.Stop();
}

void BM_FanoutAsio(benchmark::State& state) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const int receivers = static_cast<int>(state.range(0));
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acceptor.local_endpoint().port();
  std::vector<int> socks;
  std::vector<std::unique_ptr<tcp::socket>> peers;
  for (int i = 0; i < receivers; ++i) {
    int s = ConnectLoopback(port);
    if (s < 0) {
      state.SkipWithError("connect failed");
      for (int x : socks) close(x);
      return;
    }
    socks.push_back(s);
    auto peer = std::make_unique<tcp::socket>(io);
    acceptor.accept(*peer);  // socket options as the engine's: the defaults
    peers.push_back(std::move(peer));
  }
  Drain drain(socks);
  // The same bytes the engine sends: a frame packet of the same size.
  std::vector<uint8_t> picture(kFrameBytes, 0x5A);
  FrameBuffer frame;
  frame.Prepare(1u << FrameSectionIndex(FrameSectionCCD));
  frame.SetSection8(picture.data(), kFrameBytes);
  frame.Finish();
  std::vector<asio::const_buffer> gather;
  int64_t total = 0;
  for (int i = 0; i < frame.GatherCount(); ++i) {
    gather.emplace_back(frame.Gather()[i].buf, frame.Gather()[i].len);
    total += frame.Gather()[i].len;
  }
  int64_t target = 0;
  auto round = [&] {
    for (auto& p : peers) asio::async_write(*p, gather, [](const boost::system::error_code&, size_t) {});
    io.restart();
    io.run();
    target += total * receivers;
    return WaitFor(drain.bytes, target);
  };
  if (!round()) {
    state.SkipWithError("frames lost");
    return;
  }
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  SetCpuPerKB(state, ProcessCpuSeconds() - cpu, state.iterations() * total * receivers);
  state.SetBytesProcessed(state.iterations() * total * receivers);
}

BENCHMARK(BM_FanoutEngine)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_FanoutAsio)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nThroughput against the baseline of this run (goal for reassembly: 0.5 or more):\n");
  for (const char* body : {"4000", "100"})
    for (const char* arg : {"1460", "8192", "65536"})
      reporter.PrintSpeedRatio(std::string("BM_Reassembly/") + arg + "/" + body,
                               std::string("BM_MemcpyChunks/") + arg + "/" + body, "of memcpy");
  for (const char* body : {"4000", "100"})
    for (const char* arg : {"1460", "8192", "65536"})
      reporter.PrintSpeedRatio(std::string("BM_Reassembly/") + arg + "/" + body,
                               std::string("BM_CodecChunks/") + arg + "/" + body, "of a length-header codec");
  for (const char* arg : {"64", "1024", "8192"})
    reporter.PrintSpeedRatio(std::string("BM_IoPoolRelease/") + arg,
                             std::string("BM_ObjectPoolOrderedRelease/") + arg, "of the ordered object pool");
  for (const char* arg : {"1", "10", "100"})
    reporter.PrintSpeedRatio(std::string("BM_FanoutEngine/") + arg + "/real_time",
                             std::string("BM_FanoutAsio/") + arg + "/real_time", "of Boost.Asio");
  printf("\nWhole process (engine or Asio, and the 4 draining threads), CPU per delivered kilobyte:\n");
  for (const char* arg : {"1", "10", "100"}) {
    const std::string name = std::string("BM_FanoutEngine/") + arg + "/real_time";
    double ours, asio;
    if (reporter.Counter(name, "proc_cpu_ns_per_KB", &ours) &&
        reporter.Counter(std::string("BM_FanoutAsio/") + arg + "/real_time", "proc_cpu_ns_per_KB", &asio) && asio > 0)
      printf("%-34s %8.0f ns CPU/KB, Boost.Asio %8.0f ns CPU/KB: %5.2f x its CPU\n", name.c_str(), ours, asio,
             ours / asio);
  }
  benchmark::Shutdown();
  return 0;
}
