// relay_soak: a relay lives through many station restarts with viewers
// watching, and its memory and descriptors are printed as it goes.
//
//   relay_soak [--cycles N] [--viewers V] [--every K] [--malloc-info DIR]
//
// Three parties on loopback: a station process (the service in station mode,
// fed with synthetic frames), a relay process (the service in client mode,
// linked to the station, its two channels bound to the link, so that it
// decodes and builds the multi-view section as a deployed relay does) and
// this process, which plays V plain viewers that name the station and count
// the frame packets they get. The relay's housekeeping runs only when told,
// with a moved tick, so one cycle takes about a second:
//   kill the station; housekeeping until the link waits for reconnection;
//   one failed attempt (10 s later); the station starts again; the next
//   attempt (10 s later) brings the link back; every viewer gets frames again.
// Every K cycles: the relay's resident memory and descriptor count from
// /proc, its thread count, and what its allocator holds (mallinfo2: bytes in
// use, bytes free but kept, bytes mapped); with --malloc-info, the
// allocator's own report (malloc_info) is written to DIR/cycle_<n>.xml.
// Not run by ctest.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/PacketHeader.h"
#include "kvtool/ConfigUtil.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "messages/Models.h"
#include "pelidor/Pelidor.h"
#include "platform/Path.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/LibraryLife.h"
#include "service/NetExports.h"
#include "tests/TestPorts.h"

namespace {

constexpr char kStationSn[] = "SOAK-01";
constexpr int kRawIrBytes = 384 * 288 * 2;
constexpr int kCcdWindowBytes = 384 * 288 * 2;
constexpr int kReconnectStepMs = 10001;  // one reconnection attempt later
constexpr int kReplyMs = 30000;

// ---- line I/O -----------------------------------------------------------------

bool ReadLine(int fd, std::string* line, std::string* pending, int ms) {
  for (;;) {
    size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r <= 0) return false;
    pending->append(buf, static_cast<size_t>(r));
  }
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ModelPacket(qiv::IModel& m) {
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = static_cast<uint16_t>(m.GetType());
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + m.GetBodySize());
  std::string out(reinterpret_cast<const char*>(&h), sizeof(h));
  std::string body(static_cast<size_t>(m.GetBodySize()), '\0');
  m.Serialize(&body[0], static_cast<int>(body.size()));
  return out + body;
}

// ---- the station process --------------------------------------------------------

int g_stationPort = 0;

// The station's host answers the description and data-bin requests.
void StationPacket(void* conn, const PacketHeader* header, const char*, int) {
  if (!header) return;
  if (header->m_Type == 0x0010) {
    REServerModel m;
    m.m_Info.set_id(101);
    m.m_Info.set_name("Soak station");
    m.m_Info.set_sn(kStationSn);
    m.m_Info.set_ip("127.0.0.1");
    m.m_Info.set_port(g_stationPort);
    m.m_Info.set_irfps(25);
    m.m_Info.set_ccdfps(25);
    m.m_Info.set_etype(qiv::SINGLE);
    NetSockSendModel(conn, &m);
  } else if (header->m_Type == 0x0090) {
    REDatabinModel m;
    std::string bytes(6000, '\x5A');
    m.SetData(bytes.data(), static_cast<int>(bytes.size()));
    NetSockSendModel(conn, &m);
  }
}

// Runs until killed.
[[noreturn]] void RunStation(const std::string& folder, int port) {
  g_stationPort = port;
  plat::SetAppFolder(folder);
  KvServiceAttach();
  CConfigUtil::GetInstance()->SetStationId(101);
  SetWorkMode(StationMode);
  NetSetListenPort(port);
  NetSetUdpPort(0);
  NetSetFnRecvPacketCallBack(StationPacket);
  if (NetStart() != 0) _exit(3);
  NetStartDispatch();
  SetUsbIrSourceRunning(true);
  SetCcdSourceRunning(true);
  std::vector<uint8_t> raw(kRawIrBytes);
  for (int i = 0; i < kRawIrBytes / 2; ++i) {
    uint16_t v = static_cast<uint16_t>(3000 + (i % 384) * 7 + (i / 384) * 3);
    raw[2 * i] = static_cast<uint8_t>(v);
    raw[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  std::vector<uint8_t> ccd(kCcdWindowBytes);
  if (!WriteAll(1, "ready\n")) _exit(4);
  for (int n = 0;; ++n) {
    if (auto live = FrameDispatcher::Current())
      live->PushAdFrame(raw.data(), static_cast<int>(raw.size()), 36.5f);
    for (int i = 0; i < kCcdWindowBytes; ++i)
      ccd[i] = (i & 1) ? 128 : static_cast<uint8_t>(((i / 2) % 384 + n * 4) & 0xFF);
    if (auto live = FrameDispatcher::Current())
      live->PushCcdFrame(ccd.data(), static_cast<int>(ccd.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- the relay process ------------------------------------------------------------

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

long ResidentKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

// "ok rssKb fds threads inUse freeKept mapped" (bytes for the allocator).
std::string RelayStats() {
  struct mallinfo2 mi = mallinfo2();
  char buf[256];
  snprintf(buf, sizeof(buf), "ok %ld %d %d %zu %zu %zu", ResidentKb(), CountEntries("/proc/self/fd"),
           CountEntries("/proc/self/task"), mi.uordblks + mi.hblkhd, mi.fordblks, mi.hblkhd);
  return buf;
}

// Commands on stdin, one reply line each on stdout.
[[noreturn]] void RunRelay(const std::string& folder, int relayPort, int stationPort) {
  plat::SetAppFolder(folder);
  KvServiceAttach();
  CConfigUtil::GetInstance()->SetStationId(202);
  CNetService* svc = CNetService::GetInstance();
  svc->Engine().SetDaemonAutoCycle(false);
  SetWorkMode(ClientMode);
  NetSetListenPort(relayPort);
  NetSetUdpPort(0);
  if (NetStart() != 0) _exit(3);
  const int link = NetConnect(L"127.0.0.1", stationPort);
  if (link == -1) _exit(5);
  const int irChannel = CreateChannel(1, 0, 0);
  const int ccdChannel = CreateChannel(4, 0, 0);
  BindChannelToConn(irChannel, link);
  BindChannelToConn(ccdChannel, link);
  NetSetConnParam(link, 0x09);
  NetRQDatabin(link);
  if (!WriteAll(1, "ready\n")) _exit(4);
  std::string pending, line;
  while (ReadLine(0, &line, &pending, -1)) {
    std::string reply = "err";
    if (line.rfind("cycle ", 0) == 0) {
      plat::AdvanceTick(atoll(line.c_str() + 6));
      svc->Engine()._DaemonCycle(plat::GetTickCount());
      reply = "ok";
    } else if (line == "reconnecting") {
      reply = "ok " + std::to_string(svc->Engine().ReconnectCount());
    } else if (line == "stats") {
      reply = RelayStats();
    } else if (line.rfind("mallocinfo ", 0) == 0) {
      FILE* f = fopen(line.c_str() + 11, "w");
      reply = f && malloc_info(0, f) == 0 ? "ok" : "err";
      if (f) fclose(f);
    } else if (line == "quit") {
      WriteAll(1, "ok\n");
      _exit(0);  // no orderly teardown needed
    }
    if (!WriteAll(1, reply + "\n")) break;
  }
  _exit(0);
}

// ---- children -------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
  std::string pending;
};

// Starts this program again in a role; the child says "ready" once it runs.
Child Spawn(const std::vector<std::string>& args) {
  int in[2], out[2];
  Child c;
  if (pipe(in) != 0 || pipe(out) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(9);
  }
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  std::string line;
  if (!ReadLine(c.out, &line, &c.pending, kReplyMs) || line != "ready") {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  return c;
}

void Kill(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  close(c.in);
  close(c.out);
  c = Child();
}

std::string Cmd(Child& c, const std::string& line) {
  std::string reply;
  if (!WriteAll(c.in, line + "\n") || !ReadLine(c.out, &reply, &c.pending, kReplyMs)) return "<lost>";
  return reply;
}

// Below the ephemeral range, so that no viewer's outgoing connection takes
// it before the station or relay binds it.
using testports::FreePort;

// ---- the viewers ----------------------------------------------------------------------

class Viewers {
 public:
  Viewers(int count, int relayPort, int stationPort) : frames_(count), fds_(count, -1) {
    RQSocketParamModel param;
    param.SetConnParam(0x10);
    RQRedirectModel redirect;
    redirect.SetAddress("127.0.0.1");
    redirect.m_Port = static_cast<uint16_t>(stationPort);
    hello_ = ModelPacket(param);
    const std::string join = hello_ + ModelPacket(redirect);
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(relayPort));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || !SendAll(fd, join)) {
        close(fd);
        return;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds_[i] = fd;
    }
    reader_ = std::thread([this] { Read(); });
    ok_ = true;
  }
  ~Viewers() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  bool Ok() const { return ok_; }
  // Frame packets viewer i has had so far.
  long Frames(int i) const { return frames_[i].load(); }
  int Count() const { return static_cast<int>(fds_.size()); }
  // Something from each viewer, so that the relay counts it as active.
  void Touch() {
    for (int fd : fds_) SendAll(fd, hello_);
  }

 private:
  void Read() {
    int ep = epoll_create1(0);
    std::vector<std::string> pending(fds_.size());
    for (size_t i = 0; i < fds_.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &e);
    }
    std::vector<char> buf(1 << 16);
    epoll_event events[64];
    while (!stop_) {
      int n = epoll_wait(ep, events, 64, 50);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        for (;;) {
          ssize_t r = recv(fds_[i], buf.data(), buf.size(), 0);
          if (r <= 0) break;
          std::string& p = pending[i];
          p.append(buf.data(), static_cast<size_t>(r));
          size_t off = 0;
          while (p.size() - off >= static_cast<size_t>(kPacketHeadSize)) {
            PacketHeader h;
            memcpy(&h, p.data() + off, sizeof(h));
            if (h.m_TotalSize < static_cast<uint32_t>(kPacketHeadSize) || p.size() - off < h.m_TotalSize) break;
            if (h.m_Type == 0x8106) frames_[i].fetch_add(1);
            off += h.m_TotalSize;
          }
          p.erase(0, off);
        }
      }
    }
    close(ep);
  }

  std::vector<std::atomic<long>> frames_;
  std::vector<int> fds_;
  std::string hello_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Every viewer has had `more` frames since `before`.
bool AllGotFrames(const Viewers& v, const std::vector<long>& before, long more) {
  for (int i = 0; i < v.Count(); ++i)
    if (v.Frames(i) < before[i] + more) return false;
  return true;
}

std::vector<long> Snapshot(const Viewers& v) {
  std::vector<long> s(v.Count());
  for (int i = 0; i < v.Count(); ++i) s[i] = v.Frames(i);
  return s;
}

void PrintStats(int cycle, Child& relay, const std::string& mallocDir) {
  long rss = 0;
  int fds = 0, threads = 0;
  size_t inUse = 0, kept = 0, mapped = 0;
  const std::string s = Cmd(relay, "stats");
  if (sscanf(s.c_str(), "ok %ld %d %d %zu %zu %zu", &rss, &fds, &threads, &inUse, &kept, &mapped) != 6) {
    printf("%6d  relay stats: %s\n", cycle, s.c_str());
    return;
  }
  const double mb = 1024.0 * 1024.0;
  printf("%6d %9.1f %6d %8d %11.1f %11.1f %10.1f\n", cycle, rss / 1024.0, fds, threads, inUse / mb, kept / mb,
         mapped / mb);
  fflush(stdout);
  if (!mallocDir.empty()) Cmd(relay, "mallocinfo " + mallocDir + "/cycle_" + std::to_string(cycle) + ".xml");
}

int RunSoak(int cycles, int viewerCount, int every, const std::string& mallocDir) {
  const std::string base = "/tmp/kv_relay_soak_" + std::to_string(getpid()) + "/";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "station");
  std::filesystem::create_directories(base + "relay");
  const int stationPort = FreePort();
  const int relayPort = FreePort();
  const std::vector<std::string> stationArgs = {"--station", base + "station/", std::to_string(stationPort)};
  Child station = Spawn(stationArgs);
  Child relay = Spawn({"--relay", base + "relay/", std::to_string(relayPort), std::to_string(stationPort)});
  int result = 1;
  if (station.pid > 0 && relay.pid > 0) {
    Viewers viewers(viewerCount, relayPort, stationPort);
    if (!viewers.Ok() || !WaitFor([&] { return AllGotFrames(viewers, std::vector<long>(viewerCount, 0), 3); }, kReplyMs)) {
      fprintf(stderr, "relay_soak: the viewers get no frames\n");
    } else {
      printf("relay_soak: %d station restarts, %d viewers; the relay's figures every %d cycles\n", cycles,
             viewerCount, every);
      printf("%6s %9s %6s %8s %11s %11s %10s\n", "cycle", "rss MB", "fds", "threads", "heap use MB",
             "heap kept MB", "mmap MB");
      PrintStats(0, relay, mallocDir);
      result = 0;
      for (int cycle = 1; cycle <= cycles && result == 0; ++cycle) {
        viewers.Touch();
        Kill(station);
        if (!WaitFor([&] { return Cmd(relay, "cycle 0") == "ok" && Cmd(relay, "reconnecting") == "ok 1"; }, kReplyMs)) {
          fprintf(stderr, "relay_soak: cycle %d: the link was not lost\n", cycle);
          result = 1;
          break;
        }
        Cmd(relay, "cycle " + std::to_string(kReconnectStepMs));  // one failed attempt
        station = Spawn(stationArgs);
        if (station.pid <= 0) {
          fprintf(stderr, "relay_soak: cycle %d: the station did not start\n", cycle);
          result = 1;
          break;
        }
        const std::vector<long> before = Snapshot(viewers);
        Cmd(relay, "cycle " + std::to_string(kReconnectStepMs));
        if (Cmd(relay, "reconnecting") != "ok 0" || !WaitFor([&] { return AllGotFrames(viewers, before, 3); }, kReplyMs)) {
          fprintf(stderr, "relay_soak: cycle %d: the viewers got no frames after the reconnection\n", cycle);
          result = 1;
          break;
        }
        if (cycle % every == 0) PrintStats(cycle, relay, mallocDir);
      }
    }
  } else {
    fprintf(stderr, "relay_soak: the station or the relay did not start\n");
  }
  if (relay.pid > 0) Cmd(relay, "quit");
  Kill(relay);
  Kill(station);
  std::filesystem::remove_all(base);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && strcmp(argv[1], "--station") == 0) RunStation(argv[2], atoi(argv[3]));
  if (argc == 5 && strcmp(argv[1], "--relay") == 0) RunRelay(argv[2], atoi(argv[3]), atoi(argv[4]));
  int cycles = 100, viewers = 100, every = 10;
  std::string mallocDir;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!strcmp(argv[i], "--cycles") && more) {
      cycles = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--viewers") && more) {
      viewers = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--every") && more) {
      every = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--malloc-info") && more) {
      mallocDir = argv[++i];
    } else {
      fprintf(stderr, "usage: relay_soak [--cycles N] [--viewers V] [--every K] [--malloc-info DIR]\n");
      return 2;
    }
  }
  if (cycles < 1 || viewers < 1 || every < 1) return 2;
  return RunSoak(cycles, viewers, every, mallocDir);
}
