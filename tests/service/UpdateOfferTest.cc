// The offer: what a process streams back for UpdateRequest, byte for byte,
// and on a station with frames going out at the same time.
#include <thread>

#include "messages/FrameBuffer.h"
#include "messages/FrameDispatcher.h"
#include "service/NetExports.h"
#include "tests/service/MaintenanceFixture.h"
#include "tests/service/ServiceTestUtil.h"
#include "tests/service/UpdateStreamUtil.h"

namespace mainttest {
namespace {

using svctest::RawConn;

std::string UpdateRequest() {
  return std::string("\x02\x0F\x03\x00", 4) + Le32(0) + Le32(24) + Le32(0) + Le32(0) + Le32(0);
}

// The stream read off a plain socket.
class FdSource : public UpdateByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int Recv(char* buffer, int length, uint32_t timeoutMs) override {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return kTimedOut;
    ssize_t n = recv(fd_, buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
  }

 private:
  int fd_;
};

std::string g_vanishing;
void Vanish(const std::wstring&) { plat::DeleteFile(g_vanishing); }

class UpdateOfferTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    ASSERT_TRUE(plat::MakeDirs(Path("Update")));
  }
  void Start(int mode) {
    SetWorkMode(mode);
    CNetService::GetInstance()->Engine().SetDaemonAutoCycle(false);
    NetSetUdpPort(0);
    started_ = StartTrying([this] {
      port_ = svctest::FreeTcpPort();
      NetSetListenPort(port_);
    });
    ASSERT_TRUE(started_);
  }
  void TearDown() override {
    SetOfferListedHookForTest(nullptr);
    if (started_) NetStop();
    SetWorkMode(ClientMode);
    MaintenanceTest::TearDown();
  }
  void Offer(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(plat::WriteWholeFile(Path("Update/" + name), bytes));
  }
  // What the process sends back for one UpdateRequest: exactly `expected`,
  // then nothing more.
  void ExpectStream(const std::string& expected) {
    RawConn c = RawConn::Connect(port_);
    ASSERT_TRUE(c.Valid());
    ASSERT_TRUE(c.Send(UpdateRequest()));
    std::string got;
    ASSERT_TRUE(c.RecvExact(&got, expected.size()));
    EXPECT_EQ(svctest::Hex(got.substr(0, 600)), svctest::Hex(expected.substr(0, 600)));
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(c.Quiet(200));
  }
  int port_ = 0;
  bool started_ = false;
};

TEST_F(UpdateOfferTest, StreamBytesForNoneOneAndThreeFiles) {
  ASSERT_NO_FATAL_FAILURE(Start(ClientMode));
  // None: one block of zeros.
  ExpectStream(std::string(260, '\0'));
  // One: count 1, size, the digest in UTF-16LE hex, the name.
  Offer("QIVService.exe", "program bytes");
  std::string one = Le32(1) + Le32(13) + U16(Md5Hex("program bytes")) + U16("QIVService.exe");
  one.resize(260, '\0');
  ExpectStream(one + "program bytes");
  // Three, in name order; a file larger than one send piece.
  Offer("b.dat", std::string(20000, 'b'));
  Offer("c.txt", "c");
  ExpectStream(Stream({{"QIVService.exe", "program bytes"}, {"b.dat", std::string(20000, 'b')}, {"c.txt", "c"}}));
}

TEST_F(UpdateOfferTest, FilesThatCannotGoWholeAreLeftOut) {
  ASSERT_NO_FATAL_FAILURE(Start(ClientMode));
  const std::string n94(94, 'a'), n95(95, 'c'), n96(96, 'd');
  Offer(n94, "too long to come first");
  Offer("b.txt", "bee");
  Offer(n95, "fits a later block");
  Offer(n96, "too long anywhere");
  Offer("empty.txt", "");
  Offer("gone.txt", "vanishes after the listing");
  g_vanishing = Path("Update/gone.txt");
  SetOfferListedHookForTest(Vanish);
  ExpectStream(Stream({{"b.txt", "bee"}, {n95, "fits a later block"}}));
  // Only the vanished file went missing, so the same holds next time.
  Offer("gone.txt", "back again");
  SetOfferListedHookForTest(nullptr);
  ExpectStream(Stream({{"b.txt", "bee"}, {n95, "fits a later block"}, {"gone.txt", "back again"}}));
}

TEST_F(UpdateOfferTest, AStationDownloadsWhatAPeerOffers) {
  ASSERT_NO_FATAL_FAILURE(Start(ClientMode));
  Offer("QIVService.exe", std::string(100000, 'p'));
  Offer("notes.txt", "n");
  // The same process serves the offer and downloads it.
  EXPECT_EQ(OnUpdate("127.0.0.1", port_), 2);
  EXPECT_EQ(Read("UpdateFiles/QIVService.exe"), std::string(100000, 'p'));
  EXPECT_EQ(Read("UpdateFiles/notes.txt"), "n");
  plat::DeleteFile(Path("Update/QIVService.exe"));
  plat::DeleteFile(Path("Update/notes.txt"));
  EXPECT_EQ(OnUpdate("127.0.0.1", port_), 0);
  EXPECT_FALSE(Exists("UpdateFiles/notes.txt")) << "emptied at the start of every download";
}

TEST_F(UpdateOfferTest, StationSendsNoFrameInsideTheStream) {
  ASSERT_NO_FATAL_FAILURE(Start(StationMode));
  std::vector<StreamFile> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back({"f" + std::to_string(i) + ".bin", std::string(150000 + i, static_cast<char>('0' + i))});
    Offer(files.back().name, files.back().bytes);
  }
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::Current();
  ASSERT_TRUE(d);
  RawConn c = RawConn::Connect(port_);
  ASSERT_TRUE(c.Valid());
  // Its first packet (RQServerModel, for the host) makes it a client.
  ASSERT_TRUE(c.Send(std::string("\x02\x0F\x10\x00", 4) + Le32(0) + Le32(24) + Le32(0) + Le32(0) + Le32(0)));
  ASSERT_TRUE(svctest::WaitFor([&] { return d->GetHub().CollectLiveClients([](_PER_SOCKET_CONTEXT*) { return false; }).size() == 1; }));

  // Frame packets to every client of the station's hub, as "SendThread"
  // queues them, all the while.
  std::vector<std::unique_ptr<FrameBuffer>> frames;
  for (int i = 0; i < 4; ++i) {
    frames.emplace_back(new FrameBuffer());
    std::vector<uint8_t> data(3000, static_cast<uint8_t>(0x40 + i));
    frames.back()->Prepare(1u << 3);
    frames.back()->SetSection8(data.data(), static_cast<int>(data.size()));
    frames.back()->Finish();
  }
  std::atomic<bool> stop{false};
  std::atomic<int> queued{0};
  CIOCPEx& engine = CNetService::GetInstance()->Engine();
  std::thread sender([&] {
    for (int n = 0; !stop; ++n) {
      auto clients = d->GetHub().CollectLiveClients([](_PER_SOCKET_CONTEXT* x) { return x->IsClosed(); });
      for (_PER_SOCKET_CONTEXT* x : clients) {
        FrameBuffer* f = frames[n % frames.size()].get();
        f->AddUse();
        if (engine.ASendFrame(x, f)) ++queued;
      }
      plat::Sleep(1);
    }
  });
  ASSERT_TRUE(svctest::WaitFor([&] { return queued.load() > 20; }));
  ASSERT_TRUE(c.Send(UpdateRequest()));
  // Frames that went out before the answer are skipped whole; the stream
  // itself must be intact.
  const std::string in = Path("UpdateFiles/");
  ASSERT_TRUE(plat::MakeDirs(in));
  FdSource src(c.Fd());
  EXPECT_EQ(ReadUpdateStream(src, in, UpdateLimits(), 10000), 3);
  for (const StreamFile& f : files) EXPECT_EQ(Read("UpdateFiles/" + f.name), f.bytes);
  EXPECT_TRUE(d->GetHub().CollectLiveClients([](_PER_SOCKET_CONTEXT*) { return false; }).empty());
  stop = true;
  sender.join();
  c.Close();
  NetStop();
  started_ = false;
  for (auto& f : frames) EXPECT_EQ(f->UseCount(), 0);
}

}  // namespace
}  // namespace mainttest
