// The dispatcher on a running engine: simulated IR and CCD producers, viewers
// on loopback that read the frame packets back.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CIOCP.h"
#include "engine/DispatcherCalls.h"
#include "kvtool/FFmpegH264.h"
#include "messages/CLZW.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "platform/Path.h"
#include "platform/Tick.h"
#include "tests/kvtool/TestPictures.h"
#include "tests/messages/LzwTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// As the network service does on a station.
int OnNotify(int code, intptr_t, intptr_t p2) {
  auto d = FrameDispatcher::Current();
  auto* conn = reinterpret_cast<_PER_SOCKET_CONTEXT*>(p2);
  if (d && code == NotifyConnected && !d->GetHub().HasClient(conn)) d->GetHub().AddClient(conn, static_cast<int>(conn->m_Socket.load()));
  if (d && code == NotifyDisconnected) d->GetHub().RemoveClient(conn);
  return 0;
}

void OnSendDone(_PER_SOCKET_CONTEXT*, _PER_IO_CONTEXT* io, int) {
  if (io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) {
    io->m_pFrameBuffer->ReleaseUse();
    io->m_pFrameBuffer = nullptr;
  }
}

int OnIoError(int code, _PER_SOCKET_CONTEXT*, _PER_IO_CONTEXT* io, int) {
  if ((code == NotifyIoFailed || code == NotifyDisconnected) && io && io->m_BufKind == IoBufFrame &&
      io->m_pFrameBuffer) {
    io->m_pFrameBuffer->ReleaseUse();
    io->m_pFrameBuffer = nullptr;
  }
  return 0;
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

int SendThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    if (name == "SendThread") ++n;
  }
  closedir(dir);
  return n;
}

struct Packet {
  uint64_t recvUs;  // when its last byte was read
  uint32_t tick;    // the sender's tick, stamped as it finished the slot
  std::vector<std::pair<int, Bytes>> sections;  // type, bytes behind the 4 leading ones
};

// A viewer: connects, says hello with a bare request header, then reads
// frame packets until it has `want` of them or the time is up.
class Viewer {
 public:
  explicit Viewer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t hello[24] = {0x02, 0x0F, 0x10, 0x00, 0, 0, 0, 0, 24};
    ok_ = ok_ && send(fd_, hello, sizeof(hello), 0) == 24;
  }
  ~Viewer() { close(fd_); }
  bool ok() const { return ok_; }

  void Read(size_t want, uint32_t timeoutMs) {
    uint64_t end = plat::MonotonicMicros() + timeoutMs * 1000ull;
    Bytes buf;
    uint8_t chunk[65536];
    while (packets.size() < want && plat::MonotonicMicros() < end) {
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n == 0) break;
      if (n < 0) continue;
      buf.insert(buf.end(), chunk, chunk + n);
      while (buf.size() >= 24 && buf.size() >= U32(&buf[8])) {
        uint32_t total = U32(&buf[8]);
        if (total < 24 || buf[0] != 0x02 || buf[1] != 0x0F) {
          bad = true;
          return;
        }
        Parse(Bytes(buf.begin(), buf.begin() + total), plat::MonotonicMicros());
        buf.erase(buf.begin(), buf.begin() + total);
      }
    }
  }

  std::vector<Packet> packets;
  bool bad = false;

 private:
  void Parse(const Bytes& p, uint64_t recvUs) {
    if (p[2] != 0x06 || p[3] != 0x81 || p.size() < 29) {
      bad = true;
      return;
    }
    Packet k{recvUs, U32(&p[12]), {}};
    int n = p[28];
    const uint32_t body = static_cast<uint32_t>(p.size()) - 24;
    for (int i = 0; i < n; ++i) {
      int type = p[29 + 5 * i];
      uint32_t off = U32(&p[30 + 5 * i]);
      uint32_t next = i + 1 < n ? U32(&p[30 + 5 * (i + 1)]) : body;
      if (off < 5u * n + 5 || next > body || next < off + 4 || p[24 + off] != type) {
        bad = true;
        return;
      }
      k.sections.push_back({type, Bytes(p.begin() + 24 + off + 4, p.begin() + 24 + next)});
    }
    packets.push_back(std::move(k));
  }
  int fd_ = -1;
  bool ok_ = false;
};

class DispatchLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CFFmpeg_H264::LoadFFmpegLib();
    for (int i = 0; i < 4; ++i) {
      irFrames().push_back(lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, 10 + i));
      ccdPictures().push_back(kvtest::NaturalBgra(384, 288, 3 * i));
      ccdWindows().push_back(kvtest::BgraToYuy2(ccdPictures().back(), 384, 288));
    }
  }
  static void TearDownTestSuite() { CFFmpeg_H264::FreeFFmpegLib(); }
  static std::vector<Bytes>& irFrames() {
    static std::vector<Bytes> v;
    return v;
  }
  static std::vector<Bytes>& ccdPictures() {
    static std::vector<Bytes> v;
    return v;
  }
  static std::vector<Bytes>& ccdWindows() {
    static std::vector<Bytes> v;
    return v;
  }

  void SetUp() override {
    folder_ = "/tmp/kv_dispatch_test_" + std::to_string(getpid()) + "/";
    std::system(("rm -rf " + folder_).c_str());  // a leftover of an earlier run with the same pid
    plat::MakeDirs(folder_);
    plat::SetAppFolder(folder_);
    engine_.reset(new CIOCP());
    engine_->SetNotifyCallback(OnNotify);
    engine_->SetSendDoneCallback(OnSendDone);
    engine_->SetIoErrorCallback(OnIoError);
    engine_->SetUdpPort(0);
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {  // a parallel run may take the port first
      port_ = FreePort();
      engine_->SetListenPort(port_);
      started = engine_->Start();
    }
    ASSERT_TRUE(started);
    auto d = FrameDispatcher::GetInstance();
    ASSERT_NE(d, nullptr);
    d->AttachEngine(engine_.get(), DispatcherEngineCalls());
  }
  void TearDown() override {
    StopProducers();
    FrameDispatcher::DestroyInstance();
    engine_->Stop();
    engine_.reset();
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
    plat::SetAppFolder("");
    std::system(("rm -rf " + folder_).c_str());
  }

  std::vector<std::unique_ptr<Viewer>> Connect(int count) {
    std::vector<std::unique_ptr<Viewer>> v;
    for (int i = 0; i < count; ++i) {
      v.emplace_back(new Viewer(port_));
      EXPECT_TRUE(v.back()->ok());
    }
    auto d = FrameDispatcher::Current();
    for (int i = 0; i < 3000 && d->GetHub().EntryCount() < static_cast<size_t>(count); ++i) plat::Sleep(10);
    EXPECT_EQ(d->GetHub().EntryCount(), static_cast<size_t>(count));
    return v;
  }

  // Producers deliver faster than the period, as the capture threads do.
  void StartProducers(bool ir, bool ccd) {
    run_ = true;
    if (ir)
      producers_.emplace_back([this] {
        for (uint32_t seq = 0; run_.load(); ++seq) {
          const Bytes& f = irFrames()[seq % 4];
          if (auto live = FrameDispatcher::Current())
            live->PushAdFrame(f.data(), static_cast<int>(f.size()), static_cast<float>(seq % 4));
          plat::Sleep(7);
        }
      });
    if (ccd)
      producers_.emplace_back([this] {
        for (uint32_t seq = 0; run_.load(); ++seq) {
          const Bytes& w = ccdWindows()[seq % 4];
          if (auto live = FrameDispatcher::Current())
            live->PushCcdFrame(w.data(), static_cast<int>(w.size()));
          plat::Sleep(9);
        }
      });
  }
  void StopProducers() {
    run_ = false;
    for (auto& t : producers_) t.join();
    producers_.clear();
  }

  // Every IR section expands to exactly one of the pushed frames.
  static void CheckIr(const Bytes& section) {
    ASSERT_GE(section.size(), 4u);
    float value;
    std::memcpy(&value, section.data(), 4);
    int index = static_cast<int>(value);
    ASSERT_TRUE(index >= 0 && index < 4) << value;
    CLZW z;
    Bytes out(lzwtest::kFrameBytes);
    int produced = 0;
    ASSERT_TRUE(z.Expand(section.data() + 4, static_cast<int>(section.size() - 4), out.data(),
                         static_cast<int>(out.size()), produced));
    ASSERT_EQ(produced, lzwtest::kFrameBytes);
    EXPECT_TRUE(out == irFrames()[index]);
  }

  // At most one packet per 55 ms period: any run of packets i..j is sent
  // over at least j - i periods (54 ms at the tick's granularity), less a
  // fixed slack for timer and scheduling delays of single packets, so that a
  // faster rate or a second packet in a period shows over a run. The send
  // times are the ticks the sender stamped, not when a reader got round to
  // the bytes (a reader held up on a loaded machine reads several at once).
  // A slot sent again while its earlier sends were still queued keeps its
  // tick: such a packet is no end of a run, though it counts within one.
  // Packets keep coming at about the period: the last completed slot goes
  // out again while no new one is ready.
  // Under ThreadSanitizer the producers' compression alone can take about two
  // periods on a busy machine, so the ceiling there is wider.
  static void CheckTiming(const std::vector<Packet>& p) {
    constexpr int64_t kPeriodUs = 54000, kSlackUs = 120000, kSlowestUs = kUnderTsan ? 350000 : 150000;
    auto stamped = [&p](size_t k) { return k == 0 || p[k].tick != p[k - 1].tick; };
    for (size_t i = 0; i < p.size(); ++i)
      for (size_t j = i + 1; j < p.size(); ++j) {
        if (!stamped(i) || !stamped(j)) continue;
        const int64_t span = static_cast<int64_t>(static_cast<uint32_t>(p[j].tick - p[i].tick)) * 1000;
        ASSERT_GE(span, static_cast<int64_t>(j - i) * kPeriodUs - kSlackUs) << "packets " << i << " to " << j;
      }
    ASSERT_GT(p.size(), 5u);
    const int64_t span = static_cast<int64_t>(p.back().recvUs - p.front().recvUs);
    EXPECT_LE(span, static_cast<int64_t>(p.size() - 1) * kSlowestUs) << "one packet per period";
  }

  std::unique_ptr<CIOCP> engine_;
  std::string folder_;
  int port_ = 0;
  std::atomic<bool> run_{false};
  std::vector<std::thread> producers_;
};

TEST_F(DispatchLoopback, EveryViewerGetsBothSectionsOncePerPeriod) {
  SetCcdSourceRunning(true);
  SetUsbIrSourceRunning(true);
  // A ring made while both run: its first slot, too, waits for both sections.
  FrameDispatcher::DestroyInstance();
  FrameDispatcher::GetInstance()->AttachEngine(engine_.get(), DispatcherEngineCalls());
  auto viewers = Connect(3);
  auto d = FrameDispatcher::Current();
  d->Start();
  StartProducers(true, true);
  std::vector<std::thread> readers;
  for (auto& v : viewers) readers.emplace_back([&v] { v->Read(20, 8000); });
  for (auto& t : readers) t.join();
  StopProducers();
  d->Stop();

  for (auto& v : viewers) {
    ASSERT_FALSE(v->bad);
    ASSERT_GE(v->packets.size(), 20u);
    CheckTiming(v->packets);
    CFFmpeg_H264 decoder;
    decoder.SetResolution(384, 288);
    decoder.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
    decoder.SetReverse(false);
    decoder.OpenDecoder(0);
    int decoded = 0, repeats = 0;
    const Bytes* previous = nullptr;
    for (const Packet& p : v->packets) {
      ASSERT_EQ(p.sections.size(), 2u);
      ASSERT_EQ(p.sections[0].first, 2);
      ASSERT_EQ(p.sections[1].first, 8);
      CheckIr(p.sections[0].second);
      BYTE* pic = nullptr;
      int picLen = 0;
      const Bytes& h264 = p.sections[1].second;
      // A slot sent again while no new one was ready carries the same
      // picture: the decoder takes each picture once.
      const bool repeat = previous != nullptr && *previous == h264;
      previous = &h264;
      if (repeat) {
        ++repeats;
        continue;
      }
      if (!decoder.DeCode(h264.data(), static_cast<int>(h264.size()), &pic, &picLen)) continue;
      ASSERT_EQ(picLen, 384 * 288 * 4);
      double best = 0;
      for (const Bytes& ref : ccdPictures()) best = std::max(best, kvtest::PsnrBgr(ref.data(), pic, 384 * 288));
      EXPECT_GT(best, 30.0);
      ++decoded;
    }
    EXPECT_GE(decoded, static_cast<int>(v->packets.size()) - repeats - 2);
  }
}

TEST_F(DispatchLoopback, OneSourceStoppedTheOtherStillFlows) {
  struct {
    bool ir, ccd;
    int type;
  } cases[] = {{true, false, 2}, {false, true, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SetUsbIrSourceRunning(c.ir);
    SetCcdSourceRunning(c.ccd);
    FrameDispatcher::DestroyInstance();  // a ring without the other case's slots
    auto d = FrameDispatcher::GetInstance();
    d->AttachEngine(engine_.get(), DispatcherEngineCalls());
    auto viewers = Connect(1);
    d->Start();
    StartProducers(c.ir, c.ccd);
    viewers[0]->Read(8, 6000);
    StopProducers();
    d->Stop();  // every client marked gone
    ASSERT_FALSE(viewers[0]->bad);
    ASSERT_GE(viewers[0]->packets.size(), 8u);
    CheckTiming(viewers[0]->packets);
    for (const Packet& p : viewers[0]->packets) {
      ASSERT_EQ(p.sections.size(), 1u);
      EXPECT_EQ(p.sections[0].first, c.type);
      if (c.type == 2) CheckIr(p.sections[0].second);
    }
  }
}

TEST_F(DispatchLoopback, StartStopCyclesKeepOneSendingThread) {
  SetCcdSourceRunning(true);
  SetUsbIrSourceRunning(true);
  auto viewers = Connect(2);
  StartProducers(true, true);
  auto d = FrameDispatcher::Current();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(d->Start(), 0);
    // The new thread names itself as it starts.
    for (int k = 0; k < 5000 && SendThreadCount() == 0; ++k) plat::Sleep(2);
    ASSERT_EQ(SendThreadCount(), 1) << "cycle " << i;
    if (i % 10 == 0) plat::Sleep(70);
    ASSERT_EQ(d->Stop(), 0);
    ASSERT_EQ(SendThreadCount(), 0) << "cycle " << i;
  }
  // The dispatcher itself made and destroyed again, producers running.
  d.reset();
  for (int i = 0; i < 5; ++i) {
    FrameDispatcher::DestroyInstance();
    auto again = FrameDispatcher::GetInstance();
    again->AttachEngine(engine_.get(), DispatcherEngineCalls());
    again->Start();
    plat::Sleep(20);
  }
  StopProducers();
  FrameDispatcher::DestroyInstance();
  EXPECT_EQ(SendThreadCount(), 0);
}

}  // namespace
