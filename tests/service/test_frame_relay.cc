// The multi-view section a relay builds from its channels, checked by
// decoding it as a viewer does.
#include <gtest/gtest.h>

#include <vector>

#include "kvtool/FFmpegH264.h"
#include "messages/FrameBuffer.h"
#include "service/CNetService.h"
#include "service/FrameRelay.h"
#include "tests/service/PacketTestUtil.h"

namespace {

using namespace pkttest;

// Vertical stripes: columns below `split` dark (50), the others bright (200).
std::vector<uint8_t> Stripes(int w, int h, int split) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = px[1] = px[2] = x < split ? 50 : 200;
      px[3] = 255;
    }
  return p;
}

// A raw IR frame {tick, value, samples} of one level: shown as one colour.
std::vector<uint8_t> RawFrame(uint16_t level) {
  std::vector<uint8_t> f(8 + 384 * 288 * 2);
  for (size_t i = 8; i < f.size(); i += 2) {
    f[i] = static_cast<uint8_t>(level);
    f[i + 1] = static_cast<uint8_t>(level >> 8);
  }
  return f;
}

class FrameRelayBuild : public ChannelFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ChannelFixture::SetUp());
    link_ = MakeConn(ConnOutgoing);
    viewer_ = MakeConn(ConnOutgoing);
  }
  // A channel of the relay showing `picture`, bound to the link with the
  // picture's size.
  int RelayChannel(int kind, const std::vector<uint8_t>& picture) {
    int ch = NewChannel(kind);
    MediaSetFrameData(ch, picture.data(), static_cast<int>(picture.size()), 0);
    svc_->BindChannelToConn(ch, Id(link_));
    MediaSetFrameData(ch, picture.data(), static_cast<int>(picture.size()), 0);
    return ch;
  }
  int ViewerChannel(int kind) { return Channel(kind, viewer_); }
  std::string Build() {
    const uint8_t* data = nullptr;
    int length = 0;
    BuildMultiViewSection(svc_, link_.get(), &data, &length);
    EXPECT_NE(data, nullptr);
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  // The viewer's decoding of the built section (its 4 leading bytes added).
  void ViewerDecode(const std::string& built) { Decode(viewer_, Section(9, built)); }

  std::unique_ptr<_PER_SOCKET_CONTEXT> link_;
  std::unique_ptr<_PER_SOCKET_CONTEXT> viewer_;
};

TEST_F(FrameRelayBuild, IrOnTopCcdBelow) {
  RelayChannel(kFrameKindRawIR, RawFrame(3000));
  RelayChannel(kFrameKindCCD, TwoTone(384, 288, 144, 40, 210));
  int ir = ViewerChannel(kFrameKindIR);
  int ccd = ViewerChannel(kFrameKindCCD);
  std::string s = Build();
  ASSERT_GT(s.size(), 21u);
  EXPECT_EQ(s.substr(0, 21), ViewRecords({{1, 384, 288}, {4, 384, 288}}));
  ViewerDecode(s);
  EXPECT_EQ(LastFrame(ir).size(), 442368u);
  std::vector<uint8_t> got = LastFrame(ccd);
  ASSERT_EQ(got.size(), 442368u);
  EXPECT_NEAR(MeanLevel(got.data(), 384, 140), 40, 12);
  EXPECT_NEAR(MeanLevel(got.data() + 150 * 384 * 4, 384, 130), 210, 12);
}

// A CCD view alone lies at the top of the encoded picture.
TEST_F(FrameRelayBuild, CcdAlone) {
  RelayChannel(kFrameKindCCD, TwoTone(384, 288, 288, 90, 90));
  int ccd = ViewerChannel(kFrameKindCCD);
  std::string s = Build();
  EXPECT_EQ(s.substr(0, 11), ViewRecords({{4, 384, 288}}));
  ViewerDecode(s);
  std::vector<uint8_t> got = LastFrame(ccd);
  ASSERT_EQ(got.size(), 442368u);
  EXPECT_NEAR(MeanLevel(got.data(), 384, 288), 90, 12);
}

// Canvas rows lie at the widest view's stride, as the viewer reads them, so
// a view narrower than the canvas keeps its columns.
TEST_F(FrameRelayBuild, NarrowViewIsNotSheared) {
  RelayChannel(kFrameKindCCD, Stripes(320, 240, 160));
  int ccd = ViewerChannel(kFrameKindCCD);
  std::string s = Build();
  EXPECT_EQ(s.substr(0, 11), ViewRecords({{4, 320, 240}}));
  ViewerDecode(s);
  std::vector<uint8_t> got = LastFrame(ccd);
  ASSERT_EQ(got.size(), 320u * 240 * 4);
  for (int row : {2, 120, 237}) {
    const uint8_t* r = got.data() + static_cast<size_t>(row) * 320 * 4;
    EXPECT_NEAR(r[40 * 4], 50, 15) << "row " << row;
    EXPECT_NEAR(r[280 * 4], 200, 15) << "row " << row;
  }
}

// Views that do not fit the canvas are left out; without views the section
// is the count 0 and what the encoder gives for nothing.
TEST_F(FrameRelayBuild, ViewsThatDoNotFitAreLeftOut) {
  RelayChannel(kFrameKindRawIR, RawFrame(3000));
  RelayChannel(kFrameKindCCD, TwoTone(640, 480, 240, 40, 210));
  std::string s = Build();
  EXPECT_EQ(s.substr(0, 11), ViewRecords({{1, 384, 288}}));
}

TEST_F(FrameRelayBuild, NoViews) {
  std::string s = Build();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0], '\0');
  EXPECT_LE(s.size(), 1u + CFFmpeg_H264::kMaxFrameBytes);
}

}  // namespace
