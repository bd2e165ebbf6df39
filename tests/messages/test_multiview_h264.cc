// The relay's multi-view (section 9) encoder as the frame set makes it: its
// frames decode at 384 x 576 with the viewers' decoder, fit the section
// beside its view records, and keep the quality of the frozen encoder's.
#include <gtest/gtest.h>

#include <vector>

#include "kvtool/FFmpegH264.h"
#include "messages/FrameBufferCodecs.h"
#include "tests/kvtool/H264FrozenEncoder.h"
#include "tests/kvtool/TestPictures.h"
#include "tests/messages/MultiViewCanvas.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFrames = 10;  // fewer frames under sanitizers
#else
constexpr int kFrames = 30;
#endif

TEST(MultiViewEncoder, DecodableWithinTheSectionAndAsGoodAsBefore) {
  ASSERT_TRUE(CFFmpeg_H264::LoadFFmpegLib());
  {
    FrameSetCodecs codecs;
    CFFmpeg_H264* enc = codecs.MultiViewEncoder();
    CFFmpeg_H264* dec = codecs.MultiViewDecoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    h264test::FrozenBgraEncoder frozen(384, 576, 8192000);
    ASSERT_TRUE(frozen.Ok());
    CFFmpeg_H264 frozenDec;
    frozenDec.SetResolution(384, 576);
    frozenDec.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
    ASSERT_TRUE(frozenDec.OpenDecoder(0));

    // The section's output holds the view count and two records of 10 bytes.
    const int room = CFFmpeg_H264::kMaxFrameBytes - (1 + 2 * 10);
    std::vector<uint8_t> out(CFFmpeg_H264::kMaxFrameBytes);
    double psnr = 0, frozenPsnr = 0;
    for (int t = 0; t < kFrames; ++t) {
      SCOPED_TRACE(t);
      const std::vector<uint8_t> canvas = lzwtest::MultiViewCanvas(t);
      int len = 0;
      enc->EnCode(canvas.data(), static_cast<int>(canvas.size()), out.data(), &len);
      ASSERT_GT(len, 0);
      EXPECT_LE(len, room);
      BYTE* pic = nullptr;
      int picLen = 0;
      ASSERT_TRUE(dec->DeCode(out.data(), len, &pic, &picLen));
      ASSERT_EQ(picLen, 384 * 576 * 4);
      psnr += kvtest::PsnrBgr(canvas.data(), pic, 384 * 576);

      const std::vector<uint8_t> before = frozen.Encode(canvas.data());
      ASSERT_TRUE(frozenDec.DeCode(before.data(), static_cast<int>(before.size()), &pic, &picLen));
      frozenPsnr += kvtest::PsnrBgr(canvas.data(), pic, 384 * 576);
    }
    EXPECT_GE(psnr / kFrames, frozenPsnr / kFrames - 1.0);
  }
  CFFmpeg_H264::FreeFFmpegLib();
}

}  // namespace
