// Helpers of the packet-dispatch, decoding and relay tests: frame packet
// bodies, encoded pictures, display channels, connection contexts that no
// engine owns and a fixture that binds channels to them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/PacketHeader.h"
#include "engine/PerSocketContext.h"
#include "kvtool/FFmpegH264.h"
#include "messages/Models.h"
#include "pelidor/Pelidor.h"
#include "pelidor/PelidorTest.h"
#include "platform/Socket.h"
#include "service/CNetService.h"
#include "service/FrameDecode.h"
#include "tests/service/PacketBytes.h"

namespace pkttest {

inline PacketHeader MakeHeader(uint16_t type, size_t bodyLength, uint32_t tick = 0x01020304) {
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = type;
  h.m_SourceId = 77;
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + bodyLength);
  h.m_Tick = tick;
  return h;
}

// A station's description (REServerModel body) with serial number `sn`.
inline std::string ServerInfoBody(const std::string& sn, double irfps = 25, double ccdfps = 25) {
  REServerModel m;
  m.m_Info.set_id(3);
  m.m_Info.set_name("station");
  m.m_Info.set_sn(sn);
  m.m_Info.set_ip("127.0.0.1");
  m.m_Info.set_port(9905);
  m.m_Info.set_irfps(irfps);
  m.m_Info.set_ccdfps(ccdfps);
  m.m_Info.set_etype(qiv::SINGLE);
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// BGRA picture whose rows from `split` on have the second colour.
inline std::vector<uint8_t> TwoTone(int w, int h, int split, uint8_t top, uint8_t bottom) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    uint8_t v = y < split ? top : bottom;
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }
  return p;
}

// An H.264 encoder of BGRA pictures, as the station and the relay use.
class Encoder {
 public:
  Encoder(int w, int h, int bitRate = 0) {
    enc_.SetResolution(w, h);
    enc_.SetCodeType(CFFmpeg_H264::kTypeBGRA);
    EXPECT_TRUE(enc_.OpenEncoder(bitRate));
    enc_.SetEnType(1);
  }
  std::string Encode(const std::vector<uint8_t>& picture) {
    std::vector<BYTE> out(CFFmpeg_H264::kMaxFrameBytes);
    int len = 0;
    enc_.EnCode(picture.data(), static_cast<int>(picture.size()), out.data(), &len);
    EXPECT_GT(len, 0);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len > 0 ? len : 0));
  }

 private:
  CFFmpeg_H264 enc_;
};

// Mean of the first byte of every pixel of `rows` rows of `width` pixels.
inline double MeanLevel(const uint8_t* p, int width, int rows) {
  double sum = 0;
  for (int i = 0; i < width * rows; ++i) sum += p[i * 4];
  return width * rows > 0 ? sum / (width * rows) : 0;
}

inline PelidorTestChannelState State(int channel) {
  PelidorTestChannelState s{};
  EXPECT_EQ(PelidorTestGetState(channel, &s), 0);
  return s;
}

inline uint32_t Pushes(int channel) { return State(channel).framesPushed; }

inline std::vector<uint8_t> LastFrame(int channel) {
  int n = PelidorTestGetLastFrame(channel, nullptr, 0);
  if (n <= 0) return {};
  std::vector<uint8_t> v(static_cast<size_t>(n));
  PelidorTestGetLastFrame(channel, v.data(), n);
  return v;
}

// A connection context no engine owns, on a real (unconnected) socket so
// that its id is a live handle; peer 127.0.0.1:port.
inline std::unique_ptr<_PER_SOCKET_CONTEXT> MakeConn(uint32_t flags, uint16_t port = 9902) {
  auto c = std::make_unique<_PER_SOCKET_CONTEXT>();
  c->m_Socket.store(plat::TcpSocket());
  c->m_dwFlags.store(flags);
  c->m_ClientAddr = plat::MakeAddr("127.0.0.1", port);
  return c;
}

inline int Id(const std::unique_ptr<_PER_SOCKET_CONTEXT>& c) { return static_cast<int>(c->m_Socket.load()); }

// The service of this process with FFmpeg loaded for the suite; the channels
// a test makes are unbound and closed after it.
class ChannelFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CFFmpeg_H264::LoadFFmpegLib()); }
  static void TearDownTestSuite() {
    CNetService::FreeInstance();
    CFFmpeg_H264::FreeFFmpegLib();
  }
  void SetUp() override {
    svc_ = CNetService::GetInstance();
    ASSERT_NE(svc_, nullptr);
  }
  void TearDown() override {
    for (int ch : channels_) {
      svc_->BindChannelToConn(ch, -1);
      CloseChannel(ch);
    }
  }
  // A new channel of `kind`, closed after the test.
  int NewChannel(int kind) {
    int ch = CreateChannel(kind, 1, 0);
    EXPECT_GT(ch, 0);
    channels_.push_back(ch);
    return ch;
  }
  // A new channel of `kind` bound to `conn`.
  int Channel(int kind, const std::unique_ptr<_PER_SOCKET_CONTEXT>& conn) {
    int ch = NewChannel(kind);
    svc_->BindChannelToConn(ch, Id(conn));
    return ch;
  }
  // The frame section as `conn` received it in a 0x8106 packet at `tick`.
  void Decode(const std::unique_ptr<_PER_SOCKET_CONTEXT>& conn, const std::string& section,
              uint32_t tick = 0x01020304) {
    PacketHeader h = MakeHeader(0x8106, section.size(), tick);
    DecodeFrameSection(svc_, conn.get(), &h, static_cast<uint8_t>(section[0]),
                       reinterpret_cast<const uint8_t*>(section.data()), static_cast<int>(section.size()));
  }

  CNetService* svc_ = nullptr;
  std::vector<int> channels_;
};

}  // namespace pkttest
