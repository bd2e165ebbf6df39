// Sending: the splitting of models and raw bytes, the queue limits, frames
// from shared FrameBuffers and the giving back of their uses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/FaultDiag.h"
#include "kvtool/ConfigUtil.h"
#include "messages/FrameBuffer.h"
#include "messages/IModel.h"
#include "platform/File.h"
#include "tests/engine/EngineFixture.h"

using namespace enginetest;

namespace {

// A model of any body size whose bytes follow a pattern.
class PatternModel : public qiv::IModel {
 public:
  PatternModel(int type, int size, bool ok = true) : type_(type), size_(size), ok_(ok) {}
  int GetType() override { return type_; }
  int GetBodySize() override { return size_; }
  bool Serialize(char* out, int capacity) override {
    if (!ok_ || capacity < size_) return false;
    for (int i = 0; i < size_; ++i) out[i] = static_cast<char>(i % 251);
    return true;
  }
  bool Parse(const char*, int) override { return false; }
  bool SerializeToString(std::string*) override { return false; }
  std::string Body() const {
    std::string b(size_, '\0');
    for (int i = 0; i < size_; ++i) b[i] = static_cast<char>(i % 251);
    return b;
  }

 private:
  int type_, size_;
  bool ok_;
};

// The bytes of a finished frame, as its gather list holds them.
std::string FrameBytes(const FrameBuffer& fb) {
  std::string out;
  for (int i = 0; i < fb.GatherCount(); ++i)
    out.append(reinterpret_cast<const char*>(fb.Gather()[i].buf), fb.Gather()[i].len);
  return out;
}

void FillFrame(FrameBuffer* fb, int seed, int len) {
  std::vector<uint8_t> data(len);
  for (int i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  fb->Prepare(1u << 3);
  fb->SetSection8(data.data(), len);
  fb->Finish();
}

class Sending : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CConfigUtil::GetInstance()->SetStationId(0x11223344);
    StartListening();
    conn_ = AcceptClient(&client_);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (client_ != plat::kInvalidSocket) plat::CloseSocket(client_);
    engine_->Stop();
    EngineTest::TearDown();
  }
  _PER_SOCKET_CONTEXT* conn_ = nullptr;
  plat::SOCKET client_ = plat::kInvalidSocket;
};

}  // namespace

TEST_F(Sending, ModelsAreSplitInto8192BytePieces) {
  struct Case {
    int body;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {0, {24}},
      {8168, {8192}},
      {8169, {8192, 1}},
      {40000, {8192, 8192, 8192, 8192, 7256}},
  };
  for (const Case& c : cases) {
    PatternModel m(0x8010, c.body);
    HoldSends(conn_);
    const uint32_t before = plat::GetTickCount();
    ASSERT_TRUE(engine_->ASendModel(conn_, &m)) << c.body;
    const uint32_t after = plat::GetTickCount();
    EXPECT_EQ(QueuedLengths(conn_), c.pieces) << c.body;
    ReleaseSends(engine_.get(), conn_);
    std::string packet;
    ASSERT_TRUE(RecvPacket(client_, &packet)) << c.body;
    ASSERT_EQ(packet.size(), 24u + c.body);
    // 02 0F, type 0x8010, station id 0x11223344, total size, tick, 8 zeros.
    const uint32_t total = 24 + c.body;
    const unsigned char head[12] = {0x02, 0x0F, 0x10, 0x80, 0x44, 0x33, 0x22, 0x11,
                                    static_cast<unsigned char>(total), static_cast<unsigned char>(total >> 8),
                                    static_cast<unsigned char>(total >> 16), 0};
    EXPECT_EQ(memcmp(packet.data(), head, 12), 0) << c.body;
    uint32_t tick;
    memcpy(&tick, packet.data() + 12, 4);
    EXPECT_GE(plat::TickElapsed(tick, before), 0);  // the tick of the call
    EXPECT_GE(plat::TickElapsed(after, tick), 0);
    EXPECT_EQ(packet.substr(16, 8), std::string(8, '\0'));
    EXPECT_EQ(packet.substr(24), m.Body()) << c.body;
  }
  EXPECT_TRUE(WaitFor([&] { return conn_->m_IoPool.LentCount() == 1; }));  // only the receive
}

TEST_F(Sending, ModelsThatCannotBeSentQueueNothing) {
  HoldSends(conn_);
  PatternModel largest(0x8090, 512000 - 24);
  EXPECT_TRUE(engine_->ASendModel(conn_, &largest));
  EXPECT_EQ(QueuedLengths(conn_).size(), 63u);
  PatternModel tooBig(0x8090, 512001 - 24), negative(0x8090, -1), failing(0x8090, 100, false),
      failingBig(0x8090, 20000, false);
  for (PatternModel* m : {&tooBig, &negative, &failing, &failingBig}) EXPECT_FALSE(engine_->ASendModel(conn_, m));
  EXPECT_FALSE(engine_->ASendModel(conn_, nullptr));
  EXPECT_FALSE(engine_->ASendModel(nullptr, &largest));
  EXPECT_EQ(QueuedLengths(conn_).size(), 63u);
  ReleaseSends(engine_.get(), conn_);
  std::string packet;
  ASSERT_TRUE(RecvPacket(client_, &packet));
  EXPECT_EQ(packet.size(), 512000u);
}

TEST_F(Sending, RawBytesAndForwardedPacketsStopAtTheQueueLimit) {
  LogCapture log;
  struct Case {
    int prefill;  // raw pieces queued first
    uint32_t length;
    size_t queuedAfter;
  };
  const Case cases[] = {{0, 57344, 7}, {0, 57345, 0}, {7, 1, 7}, {6, 1, 7}, {0, 0, 0}};
  std::string data(60000, 'r');
  for (const Case& c : cases) {
    HoldSends(conn_);
    for (int i = 0; i < c.prefill; ++i) ASSERT_TRUE(engine_->ASendRaw(conn_, data.data(), 8192));
    EXPECT_TRUE(engine_->ASendRaw(conn_, data.data(), c.length)) << c.length;
    EXPECT_EQ(QueuedLengths(conn_).size(), c.queuedAfter) << c.prefill << "+" << c.length;
    ReleaseSends(engine_.get(), conn_);
    std::string got;
    ASSERT_TRUE(RecvExact(client_, &got, c.queuedAfter == 0 ? 0 : (c.prefill * 8192 + (c.queuedAfter > static_cast<size_t>(c.prefill) ? c.length : 0))));
  }
  EXPECT_TRUE(engine_->ASendRaw(conn_, nullptr, 10));
  EXPECT_EQ(log.Count(L"发送缓冲区已经满"), 0);  // raw refusals are silent

  // Two buffers back to back straddle the pieces; at the limit: logged, true.
  HoldSends(conn_);
  std::string head = MakePacket(0x20, std::string(9000, 'b')).substr(0, 24);
  std::string body(9000, 'b');
  plat::WsaBuf bufs[2] = {{24, &head[0]}, {9000, &body[0]}};
  ASSERT_TRUE(engine_->ASend(conn_, bufs));
  EXPECT_EQ(QueuedLengths(conn_), (std::vector<uint32_t>{8192, 832}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine_->ASend(conn_, bufs));
  EXPECT_EQ(QueuedLengths(conn_).size(), 6u);
  EXPECT_TRUE(engine_->ASend(conn_, bufs));  // 6 + 2 reaches 8
  EXPECT_EQ(QueuedLengths(conn_).size(), 6u);
  EXPECT_EQ(log.Count(L"发送缓冲区已经满[size:6, need: 2]！"), 1);
  ReleaseSends(engine_.get(), conn_);
  for (int i = 0; i < 3; ++i) {
    std::string packet;
    ASSERT_TRUE(RecvPacket(client_, &packet));
    EXPECT_EQ(packet, head + body);
  }
  engine_->_CloseConnection(conn_);
  EXPECT_FALSE(engine_->ASendRaw(conn_, data.data(), 10));
  EXPECT_FALSE(engine_->ASend(conn_, bufs));
}

TEST_F(Sending, AFrameQueueDropsItsOldestFrameAndGivesEveryUseBack) {
  std::vector<std::unique_ptr<FrameBuffer>> frames;
  for (int i = 0; i < 11; ++i) {
    frames.emplace_back(new FrameBuffer());
    FillFrame(frames.back().get(), i, 1000 + i);
  }
  HoldSends(conn_);
  PatternModel model(0x8010, 100);
  ASSERT_TRUE(engine_->ASendModel(conn_, &model));
  for (int i = 0; i < 8; ++i) {
    frames[i]->AddUse();
    ASSERT_TRUE(engine_->ASendFrame(conn_, frames[i].get()));
  }
  EXPECT_EQ(QueuedLengths(conn_).size(), 9u);
  EXPECT_EQ(Rec().sendDoneZero.load(), 0);
  // 9 queued: the next frame takes the place of the oldest frame; the
  // model's piece stays.
  frames[8]->AddUse();
  ASSERT_TRUE(engine_->ASendFrame(conn_, frames[8].get()));
  EXPECT_EQ(QueuedLengths(conn_).size(), 9u);
  EXPECT_EQ(Rec().sendDoneZero.load(), 1);
  EXPECT_EQ(frames[0]->UseCount(), 0);
  EXPECT_EQ(QueuedLengths(conn_).front(), 124u);
  ReleaseSends(engine_.get(), conn_);
  std::string packet;
  ASSERT_TRUE(RecvPacket(client_, &packet));
  EXPECT_EQ(packet.substr(24), model.Body());
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(RecvPacket(client_, &packet));
    EXPECT_TRUE(packet == FrameBytes(*frames[i])) << i;
  }
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(WaitFor([&] { return frames[i]->UseCount() == 0; })) << i;

  // Refused on a closed link: the use comes back at once.
  HoldSends(conn_);
  for (int i = 0; i < 3; ++i) {
    frames[i]->AddUse();
    engine_->ASendFrame(conn_, frames[i].get());
  }
  conn_->Close();  // the socket goes while frames wait
  frames[10]->AddUse();
  EXPECT_FALSE(engine_->ASendFrame(conn_, frames[10].get()));
  EXPECT_EQ(frames[10]->UseCount(), 0);
  // The posting fails at once: that frame's use comes back, the link closes.
  ReleaseSends(engine_.get(), conn_);
  EXPECT_EQ(frames[0]->UseCount(), 0);
  EXPECT_EQ(engine_->ConnectedCount(), 0u);
  // What is still queued goes back once the closed link's last completion
  // is done, at the latest when the engine stops.
  engine_->Stop();
  EXPECT_EQ(frames[1]->UseCount() + frames[2]->UseCount(), 0);
}

TEST_F(Sending, FiftyReceiversGetIdenticalFramesAndAStalledOneStaysBounded) {
  const int receivers = 50;
  const int frameCount = Scaled(300, 80);
  std::vector<plat::SOCKET> clients;
  std::vector<_PER_SOCKET_CONTEXT*> conns;
  for (int i = 0; i < receivers; ++i) {
    plat::SOCKET s;
    _PER_SOCKET_CONTEXT* c = AcceptClient(&s, i == 0 ? 4096 : 0);
    ASSERT_NE(c, nullptr);
    clients.push_back(s);
    conns.push_back(c);
  }
  // Client 0 never reads (small buffers on both ends make it stall soon).
  // The others read and compare every frame.
  plat::SetSendBuffer(conns[0]->m_Socket.load(), 4096);
  const int ring = 24;
  std::vector<std::unique_ptr<FrameBuffer>> frames;
  for (int i = 0; i < ring; ++i) frames.emplace_back(new FrameBuffer());
  std::vector<std::string> expected(frameCount);
  std::atomic<int> bad{0};
  std::vector<std::atomic<int>> progress(receivers);  // frames each reader has checked
  std::vector<std::thread> readers;
  auto frameLen = [](int k) { return 6000 + (k * 977) % 9000; };
  for (int k = 0; k < frameCount; ++k) {
    FrameBuffer probe;
    FillFrame(&probe, k, frameLen(k));
    expected[k] = FrameBytes(probe);
    expected[k].replace(12, 4, 4, '\0');  // the tick of Finish differs
  }
  for (int i = 1; i < receivers; ++i) {
    readers.emplace_back([&, i] {
      for (int k = 0; k < frameCount; ++k) {
        std::string packet;
        bool got = RecvPacket(clients[i], &packet, 20000);
        if (got) packet.replace(12, 4, 4, '\0');
        if (!got || packet != expected[k]) {
          if (bad++ == 0) ADD_FAILURE() << "receiver " << i << " frame " << k << " size " << packet.size() << " want " << expected[k].size();
          return;
        }
        progress[i].store(k + 1);
      }
    });
  }
  size_t maxQueued = 0;
  const int kReadWindow = 4;
  for (int k = 0; k < frameCount; ++k) {
    // The readers are kept within a few frames, so that on a loaded machine
    // only the stalled link's queue overflows.
    if (!WaitFor(
            [&] {
              for (int i = 1; i < receivers; ++i)
                if (progress[i].load() < k - kReadWindow && bad.load() == 0) return false;
              return true;
            },
            20000)) {
      ADD_FAILURE() << "readers stuck before frame " << k;
      break;
    }
    // Any buffer whose uses are all back (the stalled link keeps some).
    FrameBuffer* fb = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (auto& f : frames)
            if (f->UseCount() == 0) {
              fb = f.get();
              return true;
            }
          return false;
        },
        20000))
        << k;
    FillFrame(fb, k, frameLen(k));
    for (_PER_SOCKET_CONTEXT* c : conns) {
      fb->AddUse();
      engine_->ASendFrame(c, fb);
    }
    maxQueued = std::max(maxQueued, QueuedLengths(conns[0]).size());
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(maxQueued, 9u);
  EXPECT_GT(Rec().sendDoneZero.load(), 0);
  // The stalled receiver goes: its send fails and its link closes; the
  // queue is drained when the close is announced. Every use is back.
  plat::SetLinger(clients[0], true, 0);
  plat::CloseSocket(clients[0]);
  // Filed for release (which follows the socket's close) and no send left.
  ASSERT_TRUE(WaitFor([&] { return engine_->DeferredCount() == 1 && conns[0]->m_pSendingIo.load() == nullptr; }));
  engine_->_ProcDeferredRelease(plat::GetTickCount());
  for (auto& f : frames) EXPECT_TRUE(WaitFor([&] { return f->UseCount() == 0; }));
  for (int i = 1; i < receivers; ++i) plat::CloseSocket(clients[i]);
  engine_->Stop();  // before the frame buffers go
}

namespace {
std::atomic<int> g_doneCalls{0};
void FaultyOnce(_PER_SOCKET_CONTEXT* c, _PER_IO_CONTEXT* io, int bytes) {
  if (g_doneCalls++ == 0) qiv::RaiseFault(EXCEPTION_ACCESS_VIOLATION);
  OnSendDone(c, io, bytes);
}
}  // namespace

TEST_F(Sending, AFaultAfterASendCompletedStillFinishesIt) {
  g_doneCalls = 0;
  engine_->SetSendDoneCallback(FaultyOnce);
  PatternModel m(0x8010, 100);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine_->ASendModel(conn_, &m));
    std::string packet;
    ASSERT_TRUE(RecvPacket(client_, &packet)) << i;
    EXPECT_EQ(packet.substr(24), m.Body());
  }
  // Each send's context went back, the faulted one too; none is in flight.
  EXPECT_TRUE(WaitFor([&] { return conn_->m_IoPool.LentCount() == 1 && conn_->m_nSendInFlight.load() == 0; }));
  EXPECT_EQ(engine_->SendsInFlight(), 0);
  EXPECT_EQ(conn_->m_nExceptions.load(), 1);
}

TEST_F(Sending, AFileGoesOutBehindItsBlockInWholePieces) {
  std::string path = folder_ + "file.bin";
  std::string content(20000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(plat::WriteWholeFile(path, content));
  std::string block(260, 'B');
  std::wstring wpath(path.begin(), path.end());
  HoldSends(conn_);
  EXPECT_TRUE(engine_->ASendFile(conn_, block.data(), wpath.c_str()));
  EXPECT_EQ(QueuedLengths(conn_), (std::vector<uint32_t>{260, 8192, 8192, 3616}));
  // A missing file sends not even the block.
  EXPECT_TRUE(engine_->ASendFile(conn_, block.data(), L"/no/such/file"));
  EXPECT_EQ(QueuedLengths(conn_).size(), 4u);
  ReleaseSends(engine_.get(), conn_);
  std::string got;
  ASSERT_TRUE(RecvExact(client_, &got, 260 + 20000));
  EXPECT_EQ(got, block + content);
}

TEST_F(Sending, AFileThatCannotGoOutWholeQueuesNothingAndIsRefused) {
  std::string path = folder_ + "big.bin";
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(plat::WriteWholeFile(path, content));
  std::wstring wpath(path.begin(), path.end());
  std::string block(260, 'B');
  HoldSends(conn_);
  const int lent = conn_->m_IoPool.LentCount();
  // The pool grows by 32, 64, 128 ... contexts: the chunk of 128 cannot be
  // had, so 96 contexts is all there is for 129 pieces.
  qiv::SetKvAllocLimitForTest(64 * sizeof(_PER_IO_CONTEXT) + 4096);
  const bool sent = engine_->ASendFile(conn_, block.data(), wpath.c_str());
  qiv::SetKvAllocLimitForTest(0);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(QueuedLengths(conn_).empty());
  EXPECT_EQ(conn_->m_IoPool.LentCount(), lent);
  EXPECT_FALSE(conn_->IsClosed());
  // With room the same file goes out whole, behind its block.
  EXPECT_TRUE(engine_->ASendFile(conn_, block.data(), wpath.c_str()));
  EXPECT_EQ(QueuedLengths(conn_).size(), 129u);
  ReleaseSends(engine_.get(), conn_);
  std::string got;
  ASSERT_TRUE(RecvExact(client_, &got, 260 + content.size()));
  EXPECT_TRUE(got == block + content);
}

TEST_F(Sending, AForwardedPacketReachesEveryLinkWhoseHubListsTheSender) {
  plat::SOCKET s2, s3;
  _PER_SOCKET_CONTEXT* station = AcceptClient(&s2);
  _PER_SOCKET_CONTEXT* other = AcceptClient(&s3);
  ASSERT_NE(station, nullptr);
  ASSERT_NE(other, nullptr);
  station->m_Hub.AddClient(conn_, 1);  // conn_ is the viewer
  // A hub where the viewer's entry is marked gone (it moved on) gets nothing.
  other->m_Hub.AddClient(conn_, 1);
  other->m_Hub.RemoveClient(conn_);
  std::string packet = MakePacket(0x20, std::string(30, 'p'), 0xABCD);
  PacketHeader h;
  memcpy(&h, packet.data(), 24);
  EXPECT_TRUE(engine_->ASendToClient(conn_, &h, packet.data() + 24, 30));
  std::string got;
  ASSERT_TRUE(RecvPacket(s2, &got));
  EXPECT_EQ(got, packet);  // all header fields as they came
  EXPECT_EQ(plat::Recv(s3, &got[0], 1, 200), -1);
  EXPECT_EQ(plat::Recv(client_, &got[0], 1, 50), -1);
  plat::CloseSocket(s2);
  plat::CloseSocket(s3);
}
