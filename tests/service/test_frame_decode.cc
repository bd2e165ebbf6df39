// Frame-section decoding into the display channels of a connection.
#include <gtest/gtest.h>

#include <vector>

#include "messages/CLZW.h"
#include "messages/FrameBuffer.h"
#include "tests/service/PacketTestUtil.h"

namespace {

using namespace pkttest;

constexpr int kW = 384, kH = 288;
constexpr int kViewBytes = kW * kH * 4;  // 442368

class FrameDecodeTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ChannelFixture::SetUp());
    conn_ = MakeConn(ConnOutgoing);
  }

  std::unique_ptr<_PER_SOCKET_CONTEXT> conn_;
};

// A full raw frame reaches the raw IR channels behind the sender's tick and
// the section's value, and no other kind of channel.
TEST_F(FrameDecodeTest, RawIrFrameArrivesBehindTickAndValue) {
  int raw = Channel(kFrameKindRawIR, conn_);
  int ir = Channel(kFrameKindIR, conn_);
  std::vector<uint8_t> frame(221184);
  for (size_t i = 0; i < frame.size(); i += 2) {
    uint16_t v = static_cast<uint16_t>(7000 + (i / 2) % 911);
    frame[i] = static_cast<uint8_t>(v);
    frame[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  CLZW lzw;
  std::vector<uint8_t> code(kRawIrExpandSize);
  int packed = 0;
  lzw.Compress(frame.data(), static_cast<int>(frame.size()), code.data(), static_cast<int>(code.size()), packed);
  ASSERT_GT(packed, 0);
  std::string payload = "\x11\x22\x33\x44";
  payload.append(reinterpret_cast<const char*>(code.data()), static_cast<size_t>(packed));
  Decode(conn_, Section(2, payload), 0xA1B2C3D4);

  std::vector<uint8_t> got = LastFrame(raw);
  ASSERT_EQ(got.size(), frame.size() + 8);
  EXPECT_EQ(GetU32(got.data()), 0xA1B2C3D4u);
  EXPECT_EQ(GetU32(got.data() + 4), 0x44332211u);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin() + 8));
  EXPECT_EQ(State(raw).lastFrameStamp, 0xA1B2C3D4u);
  EXPECT_EQ(Pushes(ir), 0u);
}

struct ViewCase {
  const char* name;
  std::vector<std::vector<uint32_t>> records;
  int irLength;   // delivered to the IR picture channel, 0 for nothing
  int ccdLength;  // delivered to the CCD picture channel
  int ccdWidth;
  // {row of the delivered CCD view, expected level}: the picture's rows
  // 0-287 are dark (60), 288-575 bright (200).
  std::vector<std::pair<int, int>> ccdRows;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

const ViewCase kViewCases[] = {
    {"IrOnTopCcdBelow", {{1, 384, 288}, {4, 384, 288}}, kViewBytes, kViewBytes, 384, {{0, 200}, {287, 200}}},
    {"NarrowIrSkippedButTakesRows", {{1, 320, 240}, {4, 384, 288}}, 0, kViewBytes, 384, {{0, 60}, {47, 60}, {49, 200}}},
    {"CcdAloneTakesTopRows", {{4, 384, 288}}, 0, kViewBytes, 384, {{0, 60}, {287, 60}}},
    {"OtherKindTakesNoRows", {{2, 384, 288}, {4, 384, 288}}, 0, kViewBytes, 384, {{0, 60}}},
    {"NarrowCcdCutFromWideRows", {{1, 384, 288}, {4, 200, 100}}, kViewBytes, 200 * 100 * 4, 200, {{0, 200}}},
    {"SixViewsDeliverNothing", {{1, 384, 288}, {4, 384, 288}, {4, 1, 1}, {4, 1, 1}, {4, 1, 1}, {4, 1, 1}}, 0, 0, 0, {}},
    // Bounds: one row past the decoded picture, and sizes that wrap in 32 bits.
    {"CcdOneRowPastPicture", {{1, 384, 288}, {4, 384, 289}}, kViewBytes, 0, 0, {}},
    {"HeightWrapping32Bits", {{1, 384, 0x40000000}, {4, 384, 288}}, 0, 0, 0, {}},
    {"WidthWrapping32Bits", {{1, 0x40000001, 1}}, 0, 0, 0, {}},
    {"NegativeWidth", {{4, 0x80000000u, 288}}, 0, 0, 0, {}},
    {"ZeroHeight", {{4, 384, 0}}, 0, 0, 0, {}},
};

class MultiViewDecode : public FrameDecodeTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(MultiViewDecode, ViewsGoToTheirChannels) {
  static const std::string frame = [] {
    Encoder enc(384, 576, 8192000);
    return enc.Encode(TwoTone(384, 576, 288, 60, 200));
  }();
  const ViewCase& c = GetParam();
  int ir = Channel(kFrameKindIR, conn_);
  int ccd = Channel(kFrameKindCCD, conn_);
  Decode(conn_, Section(9, ViewRecords(c.records) + frame));

  if (c.irLength == 0) {
    EXPECT_EQ(Pushes(ir), 0u);
  } else {
    std::vector<uint8_t> got = LastFrame(ir);
    ASSERT_EQ(static_cast<int>(got.size()), c.irLength);
    EXPECT_NEAR(MeanLevel(got.data(), 384, 280), 60, 12);
  }
  if (c.ccdLength == 0) {
    EXPECT_EQ(Pushes(ccd), 0u);
  } else {
    std::vector<uint8_t> got = LastFrame(ccd);
    ASSERT_EQ(static_cast<int>(got.size()), c.ccdLength);
    for (auto [row, level] : c.ccdRows)
      EXPECT_NEAR(MeanLevel(got.data() + static_cast<size_t>(row) * c.ccdWidth * 4, c.ccdWidth, 1), level, 12)
          << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, MultiViewDecode, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase>& i) { return std::string(i.param.name); });

// The station re-sends its last slot with a new frame number: the same
// bytes are not decoded (nor delivered) again, the next frame is.
TEST_F(FrameDecodeTest, SameH264BytesAreNotDecodedTwice) {
  int ir = Channel(kFrameKindIR, conn_);
  Encoder enc(kW, kH);
  std::string f1 = Section(7, enc.Encode(TwoTone(kW, kH, 100, 50, 150)));
  std::string f2 = Section(7, enc.Encode(TwoTone(kW, kH, 120, 50, 150)));
  Decode(conn_, f1);
  EXPECT_EQ(Pushes(ir), 1u);
  Decode(conn_, f1);
  EXPECT_EQ(Pushes(ir), 1u);
  Decode(conn_, f2);
  EXPECT_EQ(Pushes(ir), 2u);
  std::vector<uint8_t> got = LastFrame(ir);
  ASSERT_EQ(static_cast<int>(got.size()), kViewBytes);
  EXPECT_NEAR(MeanLevel(got.data() + 110 * kW * 4, kW, 1), 50, 12);
}

// Each connection keeps its own decoder and its own last input.
TEST_F(FrameDecodeTest, ConnectionsDecodeIndependently) {
  auto other = MakeConn(ConnOutgoing);
  int a = Channel(kFrameKindCCD, conn_);
  int b = Channel(kFrameKindCCD, other);
  Encoder enc(kW, kH);
  std::string f1 = Section(8, enc.Encode(TwoTone(kW, kH, 144, 30, 220)));
  Decode(conn_, f1);
  Decode(other, f1);
  EXPECT_EQ(Pushes(a), 1u);
  EXPECT_EQ(Pushes(b), 1u);
}

// Nothing is delivered when the decoder gives no picture; a connection
// without channels still decodes, so its decoder follows the stream.
TEST_F(FrameDecodeTest, DeliversOnlyDecodedPicturesAndKeepsStateWithoutChannels) {
  Encoder enc(kW, kH);
  std::string key = Section(7, enc.Encode(TwoTone(kW, kH, 144, 40, 200)));
  std::string next = Section(7, enc.Encode(TwoTone(kW, kH, 150, 40, 200)));
  Decode(conn_, key);  // no channel yet
  int ir = Channel(kFrameKindIR, conn_);
  Decode(conn_, Section(7, std::string(600, '\x5A')));
  Decode(conn_, Section(7, ""));
  EXPECT_EQ(Pushes(ir), 0u);
  Decode(conn_, next);
  EXPECT_EQ(Pushes(ir), 1u);
}

// Sections too short for their fixed part and unknown types reach nobody.
TEST_F(FrameDecodeTest, ShortSectionsAndOtherTypesAreIgnored) {
  std::vector<int> all = {Channel(kFrameKindRawIR, conn_), Channel(kFrameKindIR, conn_),
                          Channel(kFrameKindCCD, conn_), Channel(kFrameKindMultiView, conn_)};
  Decode(conn_, std::string("\x02\0\0\0\x01\x02\x03", 7));  // raw IR under 8 bytes
  Decode(conn_, std::string("\x09\0\0\0\x02", 5) + std::string(15, '\0'));  // records cut short
  for (uint8_t t : {3, 4, 5, 6, 10, 255}) Decode(conn_, Section(t, std::string(64, '\x01')));
  for (int ch : all) EXPECT_EQ(Pushes(ch), 0u) << "channel " << ch;
}

}  // namespace
