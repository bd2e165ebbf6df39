// Stream selection, channel bindings and their picture buffers.
#include <atomic>
#include <thread>
#include <vector>

#include "messages/RQSocketParamModel.h"
#include "pelidor/Pelidor.h"
#include "service/CNetServiceTest.h"
#include "service/NetExports.h"
#include "tests/service/ServiceTestUtil.h"

namespace svctest {
namespace {

class Bindings : public LinkedServiceFixture {
 protected:
  void TearDown() override {
    for (int ch : channels_) CloseChannel(ch);
    LinkedServiceFixture::TearDown();
  }
  int Channel(int kind) {
    int ch = CreateChannel(kind, 0, 0);
    channels_.push_back(ch);
    return ch;
  }
  // The ConnParam words of the next `n` RQSocketParamModel packets.
  std::vector<uint32_t> ParamWords(size_t n) {
    std::vector<uint32_t> words;
    std::string body;
    while (words.size() < n && peer_.RecvPacketOfType(0x0025, &body)) {
      RQSocketParamModel m;
      m.Parse(body.data(), static_cast<int>(body.size()));
      words.push_back(m.GetConnParam());
    }
    return words;
  }

  std::vector<int> channels_;
};

// The flag bytes of RQSocketParamModel: bits 1 and 2 swap places, bits above
// 4 carry nothing, bytes 5 to 9 stay 0.
TEST_F(Bindings, ConnParamTravelsAsFlagBytes) {
  const struct {
    int word;
    const char* bytes;
  } cases[] = {
      {0x1F, "01 01 01 01 01 00 00 00 00 00"}, {0x02, "00 00 01 00 00 00 00 00 00 00"},
      {0x04, "00 01 00 00 00 00 00 00 00 00"}, {0x01, "01 00 00 00 00 00 00 00 00 00"},
      {0x08, "00 00 00 01 00 00 00 00 00 00"}, {0x10, "00 00 00 00 01 00 00 00 00 00"},
      {0xE0, "00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(NetSetConnParam(conn_, c.word), 0);
    PacketHeader h{};
    std::string body;
    ASSERT_TRUE(peer_.RecvPacket(&h, &body));
    EXPECT_EQ(h.m_Type, 0x0025);
    EXPECT_EQ(h.m_TotalSize, 24u + 16u);
    ASSERT_EQ(body.size(), 16u);
    EXPECT_EQ(Hex(body.substr(0, 10)), c.bytes) << std::hex << c.word;
    int stored = -1;
    ASSERT_EQ(NetGetConnParam(conn_, &stored), 0);
    EXPECT_EQ(stored, c.word);
  }
  EXPECT_EQ(NetSetConnParam(12345, 1), -1);
}

// Unbinding the last channel of a kind clears its bit, one model per bit.
TEST_F(Bindings, UnbindingTheLastChannelOfAKindClearsItsBit) {
  const struct {
    int kind;
    int word;
    bool keepSecond;  // a second channel of the same kind stays bound
    std::vector<uint32_t> sent;
  } cases[] = {
      {1, 0x19, false, {0x18, 0x10, 0x00}},
      {2, 0x12, false, {0x02}},
      {4, 0x0A, false, {0x02}},
      {16, 0x1F, false, {0x1E, 0x16, 0x06}},
      {1, 0x01, true, {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(NetSetConnParam(conn_, c.word), 0);
    ASSERT_EQ(ParamWords(1).size(), 1u);
    int ch = Channel(c.kind);
    int other = c.keepSecond ? Channel(c.kind) : 0;
    EXPECT_EQ(BindChannelToConn(ch, conn_), 0);
    if (other) BindChannelToConn(other, conn_);
    EXPECT_EQ(BindChannelToConn(ch, -1), 0);
    EXPECT_EQ(ParamWords(c.sent.size()), c.sent) << "kind " << c.kind;
    EXPECT_TRUE(peer_.Quiet(100)) << "kind " << c.kind;
    if (other) {
      BindChannelToConn(other, -1);
      EXPECT_EQ(ParamWords(1), std::vector<uint32_t>{0x00});
    }
  }
  // A channel that is not bound: nothing changes, nothing is sent.
  EXPECT_EQ(BindChannelToConn(Channel(1), -1), 0);
  EXPECT_TRUE(peer_.Quiet(100));
}

TEST_F(Bindings, PictureBufferFollowsTheChannel) {
  int ch = Channel(4);
  EXPECT_EQ(svc_->GetConnOfChannel(ch), 0);
  ASSERT_EQ(BindChannelToConn(ch, conn_), 0);
  const ChannelRGBBuffer* rec = CNetServiceTest::BufferOfChannel(*svc_, ch);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 442368);
  EXPECT_EQ(rec->width, 384);
  EXPECT_EQ(rec->height, 288);
  EXPECT_EQ(rec->releaseCountdown, 20);
  EXPECT_EQ(rec->releaseFlag, 0);

  // The imaging library copies each decoded picture into the record.
  std::vector<uint8_t> picture(442368);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(MediaSetFrameData(ch, picture.data(), static_cast<int>(picture.size()), 1), 0);
  bool same = svc_->WithChannelBuffer(ch, [&](const ChannelRGBBuffer& b) {
    EXPECT_EQ(memcmp(b.picture.get(), picture.data(), picture.size()), 0);
  });
  EXPECT_TRUE(same);

  // A second connection takes the channel; the record stays.
  RawListener second(FreeTcpPort());
  RawConn peer2;
  int conn2 = ConnectTo(second, &peer2);
  ASSERT_NE(conn2, -1);
  ASSERT_EQ(BindChannelToConn(ch, conn2), 0);
  EXPECT_EQ(svc_->GetConnOfChannel(ch), conn2);
  EXPECT_EQ(CNetServiceTest::BufferOfChannel(*svc_, ch), rec);
  EXPECT_EQ(CNetServiceTest::BufferListSize(*svc_), 1u);

  // Unbound: flagged, still listed for 20 cycles, gone after the 21st.
  ASSERT_EQ(BindChannelToConn(ch, -1), 0);
  EXPECT_EQ(CNetServiceTest::BufferOfChannel(*svc_, ch), nullptr);
  EXPECT_EQ(svc_->GetConnOfChannel(ch), 0);
  for (int i = 0; i < 20; ++i) svc_->OnTick();
  EXPECT_EQ(CNetServiceTest::BufferListSize(*svc_), 1u);
  svc_->OnTick();
  EXPECT_EQ(CNetServiceTest::BufferListSize(*svc_), 0u);

  // Bound again: a new record.
  ASSERT_EQ(BindChannelToConn(ch, conn_), 0);
  EXPECT_NE(CNetServiceTest::BufferOfChannel(*svc_, ch), nullptr);
  EXPECT_EQ(CNetServiceTest::BufferListSize(*svc_), 1u);
}

TEST_F(Bindings, LookupsGoInAscendingChannelOrder) {
  int a = Channel(4), b = Channel(1), c = Channel(4), d = Channel(2);
  for (int ch : {c, b, a, d}) BindChannelToConn(ch, conn_);
  std::list<int> all;
  EXPECT_EQ(svc_->GetChannelsOfConn(conn_, all), 4);
  EXPECT_EQ(all, (std::list<int>{a, b, c, d}));
  EXPECT_EQ(svc_->GetChannelOfKind(conn_, 4), a);
  EXPECT_EQ(svc_->GetChannelOfKind(conn_, 16), 0);
  std::list<int> ccd;
  EXPECT_EQ(svc_->GetChannelsOfKind(conn_, ccd, 4), 2);
  EXPECT_EQ(ccd, (std::list<int>{a, c}));
  std::list<int> none;
  EXPECT_EQ(svc_->GetChannelsOfConn(conn_ + 1000, none), 0);
}

// Pictures keep arriving while the channel is bound, unbound and its
// records freed: the imaging library never writes into a freed record.
TEST_F(Bindings, PicturesArrivingDuringRebindsNeverReachAFreedRecord) {
  int ch = Channel(4);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    std::vector<uint8_t> picture(442368, 0x5A);
    while (!stop.load()) {
      MediaSetFrameData(ch, picture.data(), static_cast<int>(picture.size()), 1);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    BindChannelToConn(ch, conn_);
    BindChannelToConn(ch, -1);
    for (int t = 0; t < 21; ++t) svc_->OnTick();
  }
  stop = true;
  pusher.join();
  EXPECT_EQ(CNetServiceTest::BufferListSize(*svc_), 0u);
}

}  // namespace
}  // namespace svctest
