// Fan-out of one station link to many viewers on loopback (1, 10, 100 and
// 500 by default; --viewers=1,100,2000 chooses, up to 2000).
//
// Three parties: this process plays the station (a frame packet with a raw
// IR section and a CCD section every 55 ms) and the viewers (plain sockets
// that read and check every packet without decoding); the relay runs in a
// child process of its own (this program started again), so that its CPU
// time is counted alone, every thread of it. Side by side, the baseline
// child forwards to every viewer, from one thread with non-blocking sends,
// packets of the same layout and sizes as the relay sent in its run (one
// multi-view section; each station frame the relay's measured run carried
// goes out at the size the relay gave it, so the baseline sends the relay's
// key frames too, the others at the relay's mean size): the least a relay
// could do for the same bytes.
//
// The IR frames are real-sized and change every frame: a scene with a
// gradient, moving hot spots and sensor noise, whose LZW section is about
// 120 KB as a real camera's is. The relay decodes both sections into its
// two channels bound to the station link and sends every viewer one
// multi-view section built from them. Its packets carry the relay's tick
// and frame number, so the latency is measured out of band: the station
// codes a frame counter into the CCD picture, one extra viewer decodes every
// relayed picture to map the relay's frame numbers to counters, and every
// viewer's arrival time is taken against the station's push of that counter,
// on the one monotonic clock of this process.
//
// Each size runs twice: every viewer reading, and with 10% of the viewers
// reading nothing (their sockets fill and stay full); the reading ones must
// still get every frame. --frames=N measures N frames (default 100, about
// 5.5 s); --settle-frames=N sends N frames first, so that the relay's buffer
// set is reused and its memory settles (its first reuse comes after about
// 5n + 10 frames for n viewers: 10015, about 9 minutes, for 2000). The relay's resident size is read before and after the
// measured frames, and every 1000 settling frames. The baseline keeps no
// buffers: it settles with at most kBaselineSettleFrames, past the kernel's
// own settling (the stalled sockets fill within about 150 frames).
//
// The measured frames start once every reading viewer has received a frame:
// the joins are done, though the relay may still be working off them (2000
// viewers joining at once leave its station frames more than 100 ms behind;
// at 35 ms a fan-out it takes some frames to catch up, so the first measured
// frame can be the latest). A short run also covers the seconds in which the
// stalled viewers' sockets fill (about 150 frames), when the relay's key
// frames, three times its mean packet, cost the kernel the most. Both are
// real latency and are counted; --settle-frames leaves them out. Printed
// apart: the frames it took until every viewer had one, the measured frames
// that reached a viewer after the goal's 55 ms, and the latest frame.
//
// Printed per run: delivered frames per second (reading viewers), frames
// missing, the relay process's CPU (cores, and percent of a core per
// viewer) against the baseline's, p50 and p99 latency, and the relay's
// resident size. Goal: 2000 viewers on at most one core, p99 below 55 ms,
// every reading viewer getting every frame, with or without 10% stalled.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/PacketHeader.h"
#include "kvtool/FFmpegH264.h"
#include "messages/CLZW.h"
#include "pelidor/Pelidor.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/LibraryLife.h"
#include "tests/TestPorts.h"
#include "tests/service/PacketBytes.h"

namespace {

constexpr int kFramePeriodMs = 55;
constexpr int kMaxViewers = 2000;
constexpr int kW = 384, kH = 288;
constexpr int kDistinctFrames = 400;  // made once; the station sends them round

// Command-line choices (parsed before the benchmark library's flags).
std::vector<int> g_viewerCounts = {1, 10, 100, 500};
int g_measureFrames = 100;  // about 5.5 s
int g_settleFrames = 0;
constexpr int kBaselineSettleFrames = 400;
constexpr int kRssEvery = 1000;  // settling frames between two resident-size readings
constexpr double kLateMs = 55;   // the goal's p99
constexpr int kBlock = 24;  // counter bit blocks of the CCD picture
constexpr int kReceiverThreads = 4;

// ---- plain sockets -----------------------------------------------------------

uint64_t NowUs() { return plat::MonotonicMicros(); }

using pkttest::GetU32;
using pkttest::Packet;
using pkttest::PutU32;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(*port);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Below the ephemeral range, so that no viewer's outgoing connection takes
// it before the relay binds it.
using testports::FreePort;

int ConnectTo(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      return fd;
    }
    close(fd);
    usleep(10000);
  }
  return -1;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RecvExact(int fd, std::string* out, size_t n) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, &(*out)[got], n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Total CPU time (user and system, every thread) of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');  // behind the command name
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 3..15 follow: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime.
  sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident size of a process, in KB; 0 when it cannot be read.
long ResidentKb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

// ---- the two relays (child processes) ---------------------------------------

[[noreturn]] void RunServiceRelay(int relayPort, int stationPort) {
  CFFmpeg_H264::LoadFFmpegLib();
  CNetService::SetHandlers(&ServiceHandlers());
  CNetService* svc = CNetService::GetInstance();
  svc->Engine().SetListenPort(relayPort);
  svc->Engine().SetUdpPort(0);
  if (!svc->Start()) _exit(2);
  int link = svc->Connect("127.0.0.1", stationPort);
  if (link == -1) _exit(3);
  for (int kind : {kFrameKindRawIR, kFrameKindCCD}) svc->BindChannelToConn(CreateChannel(kind, 1, 0), link);
  if (write(1, "r", 1) != 1) _exit(4);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);  // the parent is done; no orderly teardown needed
}

// Sends to every viewer, for each station packet, a frame packet laid out
// as the relay's (one multi-view section), filled from the station packet:
// of the size `sizes` gives the station frame (by its counter), else of
// `packetSize` bytes. Non-blocking: a viewer whose socket is full keeps the
// unsent rest and misses packets until it is sent.
[[noreturn]] void RunPlainForwarder(int relayPort, int stationPort, uint32_t packetSize,
                                    const std::vector<uint32_t>& sizes) {
  int port = relayPort;
  int lfd = Listen(&port);
  int station = ConnectTo(stationPort);
  auto fits = [](uint32_t n) { return n >= kPacketHeadSize + 14 && n <= kMaxPacketSize; };
  if (lfd < 0 || station < 0 || !fits(packetSize)) _exit(2);
  struct Viewer {
    int fd;
    std::string rest;  // of a packet begun and not yet sent whole
  };
  std::mutex m;
  std::vector<Viewer> viewers;
  std::thread([&] {
    for (;;) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::lock_guard<std::mutex> g(m);
      viewers.push_back(Viewer{fd, {}});
    }
  }).detach();
  std::thread([&] {
    std::string head, body;
    for (;;) {
      if (!RecvExact(station, &head, kPacketHeadSize)) _exit(0);
      const uint32_t total = GetU32(head.data() + 8);
      if (total < kMinPacketSize || total > kMaxPacketSize) _exit(5);
      if (!RecvExact(station, &body, total - kPacketHeadSize)) _exit(0);
      if (body.size() < 4) _exit(5);
      const uint32_t counter = GetU32(body.data());
      uint32_t size = packetSize;
      if (counter < sizes.size() && fits(sizes[counter])) size = sizes[counter];
      std::string out = head.substr(0, 8);
      PutU32(&out, size);
      out.append(head, 12, std::string::npos);
      out.append(body, 0, 4);  // the station's frame number
      out.push_back(1);
      out.push_back(9);
      PutU32(&out, 10);
      out.push_back(9);
      while (out.size() < size) out.append(body, 0, std::min<size_t>(body.size(), size - out.size()));
      std::lock_guard<std::mutex> g(m);
      for (Viewer& v : viewers) {
        if (!v.rest.empty()) {
          ssize_t n = send(v.fd, v.rest.data(), v.rest.size(), MSG_NOSIGNAL);
          if (n > 0) v.rest.erase(0, static_cast<size_t>(n));
          if (!v.rest.empty()) continue;  // still full: this packet is missed
        }
        ssize_t n = send(v.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0) n = 0;
        if (static_cast<size_t>(n) < out.size()) v.rest.assign(out, static_cast<size_t>(n), std::string::npos);
      }
    }
  }).detach();
  if (write(1, "r", 1) != 1) _exit(4);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

enum class Mode { kServiceRelay, kPlainForward };

struct Child {
  pid_t pid = -1;
  int ctl = -1;  // our end of its stdin; closing it ends the child
};

// `packetSize`, `sizes`: the plain forwarder's packets.
Child StartChild(Mode mode, int relayPort, int stationPort, uint32_t packetSize,
                 const std::vector<uint32_t>& sizes) {
  std::string a5;  // made before the fork
  for (uint32_t n : sizes) a5 += (a5.empty() ? "" : ",") + std::to_string(n);
  if (a5.empty()) a5 = "0";
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) _exit(9);
    exe[n] = '\0';
    std::string a1 = mode == Mode::kServiceRelay ? "--service-relay" : "--plain-forward";
    std::string a2 = std::to_string(relayPort), a3 = std::to_string(stationPort);
    std::string a4 = std::to_string(packetSize);
    execl(exe, exe, a1.c_str(), a2.c_str(), a3.c_str(), a4.c_str(), a5.c_str(), static_cast<char*>(nullptr));
    _exit(9);
  }
  close(in[0]);
  close(out[1]);
  c.ctl = in[1];
  char r = 0;
  pollfd p{out[0], POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0 || read(out[0], &r, 1) != 1 || r != 'r') {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  close(out[0]);
  return c;
}

void StopChild(Child& c) {
  if (c.pid <= 0) return;
  close(c.ctl);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) return;
    usleep(10000);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
}

// ---- the station's frames ---------------------------------------------------

// BGRA CCD picture with `counter` coded as 16 blocks (bright 1, dark 0).
std::vector<uint8_t> CounterPicture(uint32_t counter) {
  std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t v = static_cast<uint8_t>(60 + (x + y + counter) % 40);  // some texture that moves
      if (y >= 96 && y < 96 + 4 * kBlock) v = ((counter >> (x / kBlock)) & 1) ? 235 : 20;
      uint8_t* px = &p[(static_cast<size_t>(y) * kW + x) * 4];
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  return p;
}

// Reads the counter from a CCD view (4 bytes per pixel, rows of kW).
uint32_t ReadCounter(const uint8_t* view) {
  uint32_t c = 0;
  const int y = 96 + 2 * kBlock;
  for (int bit = 0; bit < 16; ++bit) {
    const uint8_t* px = view + (static_cast<size_t>(y) * kW + bit * kBlock + kBlock / 2) * 4;
    if (px[0] > 128) c |= 1u << bit;
  }
  return c;
}

std::string Section(uint8_t type, const std::string& payload) {
  std::string s(1, static_cast<char>(type));
  s.append(3, '\0');
  return s + payload;
}

// A portable generator (the standard distributions differ between
// libraries): xorshift32.
struct Rng {
  uint32_t x;
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// Raw IR frame `i` (16-bit little-endian): a gradient, three hot spots that
// move from frame to frame, and a few levels of sensor noise, so that its
// LZW code is about as long as a real camera's (about 120 KB).
std::vector<uint8_t> IrFrame(int i) {
  std::vector<uint8_t> raw(static_cast<size_t>(kW) * kH * 2);
  Rng rng{0x9E3779B9u ^ static_cast<uint32_t>(i * 2654435761u)};
  if (rng.x == 0) rng.x = 1;
  const int spots[3][2] = {{(40 + 3 * i) % kW, 60}, {(300 - 2 * i % kW + kW) % kW, 150}, {190, (20 + i) % kH}};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int v = 7000 + x * 600 / kW + y * 300 / kH;
      for (const auto& c : spots) {
        const int dx = x - c[0], dy = y - c[1], d2 = dx * dx + dy * dy;
        if (d2 < 900) v += 1500 * (900 - d2) / 900;
      }
      v += static_cast<int>(rng.Next() % 3);
      uint8_t* px = &raw[(static_cast<size_t>(y) * kW + x) * 2];
      px[0] = static_cast<uint8_t>(v & 0xFF);
      px[1] = static_cast<uint8_t>(v >> 8);
    }
  return raw;
}

// Frame packets 0..count-1, pre-made: a changing raw IR section and the CCD
// picture with its counter, as a station's dispatcher sends them. The
// station sends them round; packet 0 starts the H.264 stream again.
std::vector<std::string> StationPackets(int count, double* meanLzw) {
  CLZW lzw;
  std::vector<uint8_t> code(221312 * 2);
  CFFmpeg_H264 enc;
  enc.SetResolution(kW, kH);
  enc.SetCodeType(CFFmpeg_H264::kTypeBGRA);
  enc.OpenEncoder(0);
  enc.SetEnType(1);
  std::vector<BYTE> out(CFFmpeg_H264::kMaxFrameBytes);
  std::vector<std::string> packets;
  double lzwTotal = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> raw = IrFrame(i);
    int packed = 0;
    lzw.Compress(raw.data(), static_cast<int>(raw.size()), code.data(), static_cast<int>(code.size()), packed);
    lzwTotal += packed;
    const std::string lzwBytes(reinterpret_cast<const char*>(code.data()), static_cast<size_t>(std::max(packed, 0)));
    std::vector<uint8_t> pic = CounterPicture(static_cast<uint32_t>(i));
    int len = 0;
    enc.EnCode(pic.data(), static_cast<int>(pic.size()), out.data(), &len);
    std::string value;
    PutU32(&value, static_cast<uint32_t>(i));
    const std::string s2 = Section(2, value + lzwBytes);
    const std::string s8 = Section(8, std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(std::max(len, 0))));
    std::string body;
    PutU32(&body, static_cast<uint32_t>(i));
    body.push_back(2);
    body.push_back(2);
    PutU32(&body, 15);
    body.push_back(8);
    PutU32(&body, static_cast<uint32_t>(15 + s2.size()));
    packets.push_back(Packet(0x8106, body + s2 + s8));
  }
  *meanLzw = count > 0 ? lzwTotal / count : 0;
  return packets;
}

double g_meanLzw = 0;

const std::vector<std::string>& Frames() {
  static const std::vector<std::string> frames = StationPackets(kDistinctFrames, &g_meanLzw);
  return frames;
}

// ---- the viewers ------------------------------------------------------------

struct Arrival {
  uint32_t number;  // frame number in the packet
  uint32_t size;    // the packet's total size
  uint64_t us;
};

struct ViewerState {
  int fd = -1;
  std::string pending;
  std::vector<Arrival> arrivals;
  bool bad = false;  // a packet that is no frame packet of the expected layout
};

struct Probe {
  std::mutex m;
  std::vector<std::pair<uint32_t, std::string>> queue;  // frame number, section 9 payload
};

class Viewers {
 public:
  // The first `stalled` viewers connect and ask like the others but never
  // read.
  Viewers(Mode mode, int count, int stalled, int relayPort, int stationPort)
      : mode_(mode), stalled_(stalled), states_(count + 1) {
    RQSetup(relayPort, stationPort);
  }
  ~Viewers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    if (probeThread_.joinable()) probeThread_.join();
    for (ViewerState& s : states_)
      if (s.fd >= 0) close(s.fd);
  }
  bool Ok() const { return ok_; }
  // Every reading viewer has received at least one packet.
  bool AllReceived() {
    for (size_t i = stalled_; i < states_.size(); ++i)
      if (received_[i].load() == 0) return false;
    return true;
  }
  // Arrivals are kept only while recording (the measured frames).
  void Record(bool on) {
    if (on) {
      std::lock_guard<std::mutex> g(counterMutex_);
      counters_.clear();  // the counters of earlier rounds repeat
    }
    recording_ = on;
  }
  int Stalled() const { return stalled_; }
  int Count() const { return static_cast<int>(states_.size()) - 1; }  // the last one is the probe
  const ViewerState& State(int i) const { return states_[i]; }
  // Relay frame number to station counter, from the probe's decoding.
  std::map<uint32_t, uint32_t> Counters() {
    std::lock_guard<std::mutex> g(counterMutex_);
    return counters_;
  }

 private:
  void RQSetup(int relayPort, int stationPort) {
    received_ = std::vector<std::atomic<int>>(states_.size());
    std::string flags(16, '\0');
    flags[4] = 1;  // ConnParam 0x10: the multi-view section
    std::string redirect(24, '\0');
    memcpy(&redirect[0], "127.0.0.1", 9);
    redirect[15] = static_cast<char>(stationPort & 0xFF);
    redirect[16] = static_cast<char>(stationPort >> 8);
    const std::string hello = Packet(0x0025, flags) + Packet(0x0026, redirect);
    for (ViewerState& s : states_) {
      s.fd = ConnectTo(relayPort);
      if (s.fd < 0 || !SendAll(s.fd, hello)) return;
      int rcv = 1 << 20;
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
      fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
      s.arrivals.reserve(g_measureFrames + 100);
    }
    for (int t = 0; t < kReceiverThreads; ++t) threads_.emplace_back([this, t] { Receive(t); });
    if (mode_ == Mode::kServiceRelay) probeThread_ = std::thread([this] { Decode(); });
    ok_ = true;
  }

  void Receive(int part) {
    int ep = epoll_create1(0);
    for (size_t i = stalled_ + part; i < states_.size(); i += kReceiverThreads) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, states_[i].fd, &e);
    }
    std::vector<char> buf(1 << 18);
    epoll_event events[64];
    while (!stop_) {
      int n = epoll_wait(ep, events, 64, 50);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        ViewerState& s = states_[i];
        for (;;) {
          ssize_t r = recv(s.fd, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          const uint64_t now = NowUs();
          s.pending.append(buf.data(), static_cast<size_t>(r));
          size_t off = 0;
          while (s.pending.size() - off >= static_cast<size_t>(kPacketHeadSize)) {
            const char* p = s.pending.data() + off;
            const uint32_t total = GetU32(p + 8);
            if (total < kMinPacketSize || total > kMaxPacketSize) {
              s.bad = true;
              s.pending.clear();
              off = 0;
              break;
            }
            if (s.pending.size() - off < total) break;
            Check(i, p, total, now);
            off += total;
          }
          s.pending.erase(0, off);
        }
      }
    }
    close(ep);
  }

  // The checks of a raw receiver: a frame packet with exactly one section,
  // at its place, of the type this relay sends.
  void Check(size_t i, const char* p, uint32_t total, uint64_t now) {
    ViewerState& s = states_[i];
    const uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(p[2]) | (static_cast<uint8_t>(p[3]) << 8));
    const char* body = p + kPacketHeadSize;
    const uint32_t bodyLen = total - kPacketHeadSize;
    if (type != 0x8106 || bodyLen < 14) {
      s.bad = true;
      return;
    }
    const uint32_t number = GetU32(body);
    const uint8_t n = static_cast<uint8_t>(body[4]);
    if (n != 1 || static_cast<uint8_t>(body[5]) != 9 || GetU32(body + 6) != 10 || body[10] != 9) {
      s.bad = true;
      return;
    }
    if (recording_) s.arrivals.push_back(Arrival{number, total, now});
    received_[i].fetch_add(1);
    if (mode_ == Mode::kServiceRelay && i + 1 == states_.size()) {
      std::lock_guard<std::mutex> g(probe_.m);
      probe_.queue.emplace_back(number, std::string(body + 14, bodyLen - 14));
    }
  }

  // The probe: decodes each relayed picture and reads the counter of its
  // CCD view (rows 288 on).
  void Decode() {
    CFFmpeg_H264 dec;
    dec.SetResolution(384, 576);
    dec.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
    dec.OpenDecoder(0);
    while (!stop_) {
      std::vector<std::pair<uint32_t, std::string>> work;
      {
        std::lock_guard<std::mutex> g(probe_.m);
        work.swap(probe_.queue);
      }
      if (work.empty()) {
        usleep(2000);
        continue;
      }
      for (auto& [number, payload] : work) {
        if (payload.size() < 21 || payload[0] != 2) continue;
        BYTE* pic = nullptr;
        int len = 0;
        if (!dec.DeCode(reinterpret_cast<const BYTE*>(payload.data() + 21), static_cast<int>(payload.size() - 21), &pic, &len) ||
            len < 384 * 576 * 4)
          continue;
        std::lock_guard<std::mutex> g(counterMutex_);
        counters_[number] = ReadCounter(pic + static_cast<size_t>(288) * 384 * 4);
      }
    }
  }

  Mode mode_;
  int stalled_;
  std::atomic<bool> recording_{false};
  std::vector<ViewerState> states_;
  std::vector<std::atomic<int>> received_;
  std::vector<std::thread> threads_;
  std::thread probeThread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  Probe probe_;
  std::mutex counterMutex_;
  std::map<uint32_t, uint32_t> counters_;
};

struct Result {
  bool ok = false;
  int stalled = 0;             // viewers that read nothing
  double framesPerSecond = 0;  // delivered, reading viewers
  long missing = 0;            // measured frames some reading viewer did not get
  long bad = 0;                // viewers that got a malformed packet
  double relayCores = 0;
  double p50Ms = 0, p99Ms = 0;
  double meanPacket = 0;  // bytes of a packet a viewer got
  long rssBeforeKb = 0, rssAfterKb = 0;
  std::vector<long> rssSettlingKb;  // at settling frame 0, kRssEvery, 2 kRssEvery, ...
  int settleFrames = 0;
  int joinFrames = 0;  // frames sent until every reading viewer had one
  // Measured frames that some reading viewer got kLateMs or later; the
  // frame that came latest, and its packet size.
  int lateFrames = 0;
  double slowestMs = 0;
  int slowestFrame = -1;
  uint32_t slowestBytes = 0;
  // Packet size by station counter, for the measured frames (0: not seen).
  std::vector<uint32_t> sizeByCounter;
};

// `packetSize`, `sizes`: the plain forwarder's packets (0 and none for the
// relay).
Result RunFanout(Mode mode, int viewerCount, int stalled, uint32_t packetSize,
                 const std::vector<uint32_t>& sizes) {
  Result res;
  res.stalled = stalled;
  res.settleFrames = mode == Mode::kServiceRelay ? g_settleFrames : std::min(g_settleFrames, kBaselineSettleFrames);
  res.sizeByCounter.assign(kDistinctFrames, 0);
  const std::vector<std::string>& frames = Frames();
  int stationPort = 0;
  int stationListen = Listen(&stationPort);
  const int relayPort = FreePort();
  Child child = StartChild(mode, relayPort, stationPort, packetSize, sizes);
  if (child.pid <= 0) {
    close(stationListen);
    return res;
  }
  pollfd lp{stationListen, POLLIN, 0};
  int station = poll(&lp, 1, 10000) > 0 ? accept(stationListen, nullptr, nullptr) : -1;
  if (station >= 0) {
    int on = 1;
    setsockopt(station, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The relay's requests are read off and dropped.
    std::thread([station] {
      char b[4096];
      while (recv(station, b, sizeof(b), 0) > 0) {
      }
    }).detach();
  }
  {
    Viewers viewers(mode, viewerCount, stalled, relayPort, stationPort);
    if (station >= 0 && viewers.Ok()) {
      // Frame k is station packet k % kDistinctFrames, whose counter is the
      // same; within fewer than kDistinctFrames measured frames the counter
      // names the frame.
      uint64_t next = 0, first = 0;
      uint64_t due = NowUs();
      std::vector<uint64_t> pushed(kDistinctFrames, 0);
      auto push = [&](bool measured) {
        while (NowUs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (measured) pushed[next - first] = NowUs();
        SendAll(station, frames[next % kDistinctFrames]);
        ++next;
        due += kFramePeriodMs * 1000;
      };
      // Warm-up: frames until every reading viewer (joined by now) got one,
      // then the frames that let memory settle.
      while (next < 300 && !viewers.AllReceived()) push(false);
      if (viewers.AllReceived()) {
        res.joinFrames = static_cast<int>(next);
        for (int k = 0; k < res.settleFrames; ++k) {
          if (k % kRssEvery == 0) res.rssSettlingKb.push_back(ResidentKb(child.pid));
          push(false);
        }
        res.rssBeforeKb = ResidentKb(child.pid);
        viewers.Record(true);
        first = next;
        const double cpu0 = ProcessCpuSeconds(child.pid);
        const uint64_t t0 = NowUs();
        for (int k = 0; k < g_measureFrames; ++k) push(true);
        const uint64_t last = next;  // measured frames: [first, last)
        const uint64_t t1 = NowUs();
        const double cpu1 = ProcessCpuSeconds(child.pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the last frames arrive
        viewers.Record(false);
        res.rssAfterKb = ResidentKb(child.pid);

        // The measured frame (0 on) that a counter names, or -1.
        auto frameOf = [&](int64_t counter) -> int64_t {
          const int64_t f = ((counter - static_cast<int64_t>(first % kDistinctFrames)) % kDistinctFrames +
                             kDistinctFrames) % kDistinctFrames;
          return f < static_cast<int64_t>(last - first) ? f : -1;
        };
        // Relay frame number to measured frame: the offset the probe saw most.
        int64_t offset = 0;
        if (mode == Mode::kServiceRelay) {
          std::map<int64_t, int> votes;
            for (auto [number, counter] : viewers.Counters()) {
            const int64_t f = frameOf(counter);
            if (f >= 0) ++votes[static_cast<int64_t>(number) - f];
          }
          int best = 0;
          for (auto [o, v] : votes)
            if (v > best) best = v, offset = o;
        }
        std::vector<double> latencies;
        std::vector<double> slowest(last - first, 0);  // by measured frame
        std::vector<uint32_t> sizeOf(last - first, 0);
        long delivered = 0;
        uint64_t bytes = 0;
        for (int i = 0; i < viewers.Count(); ++i) {
          const ViewerState& s = viewers.State(i);
          res.bad += s.bad ? 1 : 0;
          if (i < stalled) continue;
          std::vector<bool> got(last - first, false);
          for (const Arrival& a : s.arrivals) {
            // The relay numbers its frames; the baseline passes the station's
            // counter on.
            int64_t f = mode == Mode::kServiceRelay ? static_cast<int64_t>(a.number) - offset : frameOf(a.number);
            if (f >= static_cast<int64_t>(last - first)) f = -1;
            if (f < 0 || got[f]) continue;
            got[f] = true;
            ++delivered;
            bytes += a.size;
            res.sizeByCounter[(first + static_cast<uint64_t>(f)) % kDistinctFrames] = a.size;
            latencies.push_back((static_cast<double>(a.us) - static_cast<double>(pushed[f])) / 1000.0);
            slowest[f] = std::max(slowest[f], latencies.back());
            sizeOf[f] = a.size;
          }
          res.missing += std::count(got.begin(), got.end(), false);
        }
        for (size_t f = 0; f < slowest.size(); ++f) {
          if (slowest[f] >= kLateMs) ++res.lateFrames;
          if (slowest[f] <= res.slowestMs) continue;
          res.slowestMs = slowest[f];
          res.slowestFrame = static_cast<int>(f);
          res.slowestBytes = sizeOf[f];
        }
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty()) {
          res.p50Ms = latencies[latencies.size() / 2];
          res.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        }
        const double wall = static_cast<double>(t1 - t0) / 1e6;
        res.framesPerSecond = delivered / wall;
        res.relayCores = (cpu1 - cpu0) / wall;
        res.meanPacket = delivered > 0 ? static_cast<double>(bytes) / delivered : 0;
        res.ok = true;
      }
    }
  }
  if (station >= 0) shutdown(station, SHUT_RDWR);
  StopChild(child);
  if (station >= 0) close(station);
  close(stationListen);
  return res;
}

void Report(benchmark::State& state, const char* prefix, const Result& r, int viewers) {
  state.counters[std::string(prefix) + "frames_per_s"] = r.framesPerSecond;
  state.counters[std::string(prefix) + "missing"] = static_cast<double>(r.missing);
  state.counters[std::string(prefix) + "cores"] = r.relayCores;
  state.counters[std::string(prefix) + "cpu_pct_per_viewer"] = 100.0 * r.relayCores / viewers;
  state.counters[std::string(prefix) + "p50_ms"] = r.p50Ms;
  state.counters[std::string(prefix) + "p99_ms"] = r.p99Ms;
}

struct Row {
  int viewers;
  Result relay, plain;
};

std::vector<Row>& Results() {
  static std::vector<Row> r;
  return r;
}

// state.range(0) viewers, state.range(1) of them stalled.
void BM_RelayFanout(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  Frames();  // made before the clock runs
  for (auto _ : state) {
    Result relay = RunFanout(Mode::kServiceRelay, viewers, stalled, 0, {});
    if (!relay.ok || relay.meanPacket < kPacketHeadSize + 14) {
      state.SkipWithError("the relay run did not start or delivered nothing");
      return;
    }
    Result plain = RunFanout(Mode::kPlainForward, viewers, stalled, static_cast<uint32_t>(relay.meanPacket + 0.5),
                             relay.sizeByCounter);
    if (!plain.ok) {
      state.SkipWithError("the baseline run did not start");
      return;
    }
    if (relay.bad || plain.bad) {
      state.SkipWithError("a viewer received a malformed packet");
      return;
    }
    Report(state, "", relay, viewers);
    Report(state, "base_", plain, viewers);
    Results().push_back(Row{viewers, relay, plain});
  }
}

// --viewers=a,b,c --frames=N --settle-frames=N, taken out of argv.
bool ParseOwnFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--viewers=", 10) == 0) {
      g_viewerCounts.clear();
      for (const char* p = a + 10; *p;) {
        char* end = nullptr;
        long n = strtol(p, &end, 10);
        if (end == p || n < 1 || n > kMaxViewers) {
          fprintf(stderr, "--viewers: counts from 1 to %d, comma-separated\n", kMaxViewers);
          return false;
        }
        g_viewerCounts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
      }
    } else if (strncmp(a, "--frames=", 9) == 0) {
      g_measureFrames = atoi(a + 9);
      if (g_measureFrames < 1 || g_measureFrames >= kDistinctFrames) {
        fprintf(stderr, "--frames: 1 to %d\n", kDistinctFrames - 1);
        return false;
      }
    } else if (strncmp(a, "--settle-frames=", 16) == 0) {
      g_settleFrames = std::max(0, atoi(a + 16));
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--service-relay") == 0) RunServiceRelay(atoi(argv[2]), atoi(argv[3]));
  if (argc == 6 && strcmp(argv[1], "--plain-forward") == 0) {
    std::vector<uint32_t> sizes;
    for (const char* p = argv[5]; *p;) {
      char* end = nullptr;
      sizes.push_back(static_cast<uint32_t>(strtoul(p, &end, 10)));
      if (end == p) break;
      p = *end == ',' ? end + 1 : end;
    }
    RunPlainForwarder(atoi(argv[2]), atoi(argv[3]), static_cast<uint32_t>(atol(argv[4])), sizes);
  }
  signal(SIGPIPE, SIG_IGN);
  if (!ParseOwnFlags(&argc, argv)) return 1;
  CFFmpeg_H264::LoadFFmpegLib();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int n : g_viewerCounts) {
    benchmark::RegisterBenchmark("BM_RelayFanout", BM_RelayFanout)
        ->Args({n, 0})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (n >= 10)
      benchmark::RegisterBenchmark("BM_RelayFanout", BM_RelayFanout)
          ->Args({n, n / 10})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  printf("\nRelay fan-out at one frame per %d ms (%d measured frames after %d settling ones; LZW section %.0f KB):\n",
         kFramePeriodMs, g_measureFrames, g_settleFrames, g_meanLzw / 1024);
  printf("%8s %8s %12s %8s %11s %13s %10s %9s %9s %9s %15s\n", "viewers", "stalled", "frames/s", "missing",
         "relay cores", "%core/viewer", "x baseline", "p50 ms", "p99 ms", "packet B", "relay RSS MB");
  for (const Row& row : Results()) {
    const Result& r = row.relay;
    const Result& b = row.plain;
    const int n = row.viewers;
    // The baseline may stay below the clock's resolution (10 ms of CPU).
    char ratio[32] = "-";
    if (b.relayCores > 0) snprintf(ratio, sizeof(ratio), "%.2f", r.relayCores / b.relayCores);
    printf("%8d %8d %12.1f %8ld %11.3f %13.4f %10s %9.2f %9.2f %9.0f %7.1f -> %5.1f\n", n, r.stalled,
           r.framesPerSecond, r.missing, r.relayCores, 100.0 * r.relayCores / n, ratio, r.p50Ms, r.p99Ms,
           r.meanPacket, r.rssBeforeKb / 1024.0, r.rssAfterKb / 1024.0);
    printf("%8s %8s %12.1f %8ld %11.3f %13.4f %10s %9.2f %9.2f %9.0f   (baseline: plain forwarder)\n", "", "",
           b.framesPerSecond, b.missing, b.relayCores, 100.0 * b.relayCores / n, "", b.p50Ms, b.p99Ms,
           b.meanPacket);
  }
  for (const Row& row : Results()) {
    const Result& r = row.relay;
    if (r.rssSettlingKb.empty()) continue;
    printf("relay RSS MB, %d viewers, %d stalled, every %d of %d settling frames:", row.viewers, r.stalled, kRssEvery,
           r.settleFrames);
    for (long kb : r.rssSettlingKb) printf(" %.1f", kb / 1024.0);
    printf(" -> %.1f (measured frames) -> %.1f\n", r.rssBeforeKb / 1024.0, r.rssAfterKb / 1024.0);
  }
  for (const Row& row : Results())
    for (const Result* r : {&row.relay, &row.plain})
      printf("%s, %d viewers, %d stalled: every viewer had a frame after %d frames; %d of %d measured frames reached a "
             "viewer %.0f ms or later; the latest, frame %d (%u B), after %.1f ms\n",
             r == &row.relay ? "relay" : "baseline", row.viewers, r->stalled, r->joinFrames, r->lateFrames,
             g_measureFrames, kLateMs, r->slowestFrame, r->slowestBytes, r->slowestMs);
  if (g_settleFrames > kBaselineSettleFrames)
    printf("The baseline keeps no buffers and settled with %d frames.\n", kBaselineSettleFrames);
  printf("Goal: 2000 viewers on at most 1 core, p99 below 55 ms, no frame missing, with and without stalled viewers.\n");
  benchmark::Shutdown();
  return 0;
}
