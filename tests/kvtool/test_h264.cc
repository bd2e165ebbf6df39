#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvtool/CLogger.h"
#include "kvtool/FFmpegH264.h"
#include "platform/Tick.h"
#include "tests/kvtool/TestPictures.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 4;  // fewer frames under sanitizers
#else
constexpr int kScale = 1;
#endif

constexpr int kMax = CFFmpeg_H264::kMaxFrameBytes;

struct CodecCase {
  const char* name;
  int width, height, codeType, bitRate, decoderArg;
};

// The set-ups the station, the relay and the viewers use.
const CodecCase kCases[] = {
    {"Ccd384x288Yuy2", 384, 288, CFFmpeg_H264::kTypeYUY2, 0, 0},
    {"Ir384x288Bgra", 384, 288, CFFmpeg_H264::kTypeBGRA, 0, 0},
    {"MultiView384x576Bgra", 384, 576, CFFmpeg_H264::kTypeBGRA, 8192000, 8192000},
};

std::unique_ptr<CFFmpeg_H264> MakeEncoder(const CodecCase& c) {
  auto e = std::make_unique<CFFmpeg_H264>();
  e->SetResolution(c.width, c.height);
  e->SetCodeType(c.codeType);
  EXPECT_TRUE(e->OpenEncoder(c.bitRate));
  e->SetEnType(1);
  return e;
}

std::unique_ptr<CFFmpeg_H264> MakeDecoder(int w, int h, int arg, bool reverse = false) {
  auto d = std::make_unique<CFFmpeg_H264>();
  d->SetResolution(w, h);
  d->SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
  d->SetReverse(reverse);
  EXPECT_TRUE(d->OpenDecoder(arg));
  return d;
}

std::vector<uint8_t> Input(const CodecCase& c, const std::vector<uint8_t>& bgra) {
  return c.codeType == CFFmpeg_H264::kTypeYUY2 ? kvtest::BgraToYuy2(bgra, c.width, c.height) : bgra;
}

class H264RoundTrip : public ::testing::TestWithParam<CodecCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CFFmpeg_H264::LoadFFmpegLib()); }
  static void TearDownTestSuite() { CFFmpeg_H264::FreeFFmpegLib(); }
};

// Each picture in gives its frame out at once, and each frame decodes at
// once to a picture of the configured size close to the original.
TEST_P(H264RoundTrip, EveryFrameComesBackAtOnceWithGoodQuality) {
  const CodecCase& c = GetParam();
  auto enc = MakeEncoder(c);
  auto dec = MakeDecoder(c.width, c.height, c.decoderArg);
  std::vector<uint8_t> out(kMax);
  const int frames = 30 / kScale;
  double worst = 99;
  for (int t = 0; t < frames; ++t) {
    auto ref = kvtest::NaturalBgra(c.width, c.height, t);
    auto in = Input(c, ref);
    int len = -1;
    int r = enc->EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
    ASSERT_GT(len, 0) << "frame " << t;
    ASSERT_EQ(r, len);
    ASSERT_LE(len, kMax);
    BYTE* pic = nullptr;
    int picLen = 0;
    ASSERT_TRUE(dec->DeCode(out.data(), len, &pic, &picLen)) << "frame " << t;
    ASSERT_EQ(picLen, c.width * c.height * 4);
    ASSERT_NE(pic, nullptr);
    double psnr = kvtest::PsnrBgr(ref.data(), pic, static_cast<size_t>(c.width) * c.height);
    worst = std::min(worst, psnr);
  }
  EXPECT_GT(worst, 30.0);
}

// A viewer that joins a running stream gets pictures from the next key
// frame on, within one group of pictures.
TEST_P(H264RoundTrip, DecoderJoiningMidStreamRecoversWithin25Frames) {
  const CodecCase& c = GetParam();
  auto enc = MakeEncoder(c);
  std::vector<uint8_t> out(kMax);
  std::vector<std::vector<uint8_t>> stream;
  for (int t = 0; t < 3 + 26; ++t) {
    auto in = Input(c, kvtest::NaturalBgra(c.width, c.height, t));
    int len = 0;
    enc->EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
    ASSERT_GT(len, 0);
    stream.emplace_back(out.begin(), out.begin() + len);
  }
  auto dec = MakeDecoder(c.width, c.height, c.decoderArg);
  int firstPicture = -1;
  for (size_t i = 3; i < stream.size(); ++i) {
    BYTE* pic = nullptr;
    int picLen = 0;
    if (dec->DeCode(stream[i].data(), static_cast<int>(stream[i].size()), &pic, &picLen)) {
      firstPicture = static_cast<int>(i);
      break;
    }
  }
  ASSERT_GE(firstPicture, 0);
  EXPECT_LE(firstPicture, 25);
}

INSTANTIATE_TEST_SUITE_P(Callers, H264RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise is the worst case for the size of a frame: none may exceed the
// receivers' 102400-byte buffers, and the stream keeps flowing.
TEST(H264Limits, NoiseNeverGivesAFrameOver102400Bytes) {
  ASSERT_TRUE(CFFmpeg_H264::LoadFFmpegLib());
  for (const CodecCase& c : {kCases[0], kCases[2]}) {
    auto enc = MakeEncoder(c);
    auto dec = MakeDecoder(c.width, c.height, c.decoderArg);
    const size_t bytes = static_cast<size_t>(c.width) * c.height * (c.codeType == 0 ? 2 : 4);
    // Guard bytes behind the 102400 the caller owns.
    std::vector<uint8_t> out(kMax + 64, 0xA5);
    const int frames = 300 / kScale;
    int produced = 0, decoded = 0;
    for (int t = 0; t < frames; ++t) {
      auto in = kvtest::NoiseBytes(bytes, 1000u + static_cast<uint32_t>(t));
      int len = -1;
      enc->EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
      ASSERT_LE(len, kMax) << c.name << " frame " << t;
      if (len > 0) {
        ++produced;
        BYTE* pic = nullptr;
        int picLen = 0;
        if (dec->DeCode(out.data(), len, &pic, &picLen)) ++decoded;
      }
    }
    for (size_t i = kMax; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past the buffer";
    EXPECT_GT(produced, frames * 9 / 10) << c.name;
    EXPECT_GT(decoded, frames * 8 / 10) << c.name;
  }
  CFFmpeg_H264::FreeFFmpegLib();
}

// Broken input never crashes and never gives a picture; the decoder then
// goes on with the next good key frame.
TEST(H264Limits, BrokenInputGivesNoPictureAndDecoderRecovers) {
  const CodecCase& c = kCases[1];
  auto enc = MakeEncoder(c);
  std::vector<uint8_t> out(kMax);
  auto in = Input(c, kvtest::NaturalBgra(c.width, c.height, 0));
  int len = 0;
  enc->EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
  ASSERT_GT(len, 100);
  std::vector<uint8_t> key(out.begin(), out.begin() + len);

  auto dec = MakeDecoder(c.width, c.height, 0);
  BYTE* pic = reinterpret_cast<BYTE*>(1);
  int picLen = 7;
  EXPECT_FALSE(dec->DeCode(nullptr, 100, &pic, &picLen));
  EXPECT_EQ(pic, nullptr);
  EXPECT_EQ(picLen, 0);
  EXPECT_FALSE(dec->DeCode(key.data(), 0, &pic, &picLen));

  std::vector<std::vector<uint8_t>> broken;
  broken.push_back(kvtest::NoiseBytes(5000, 3));                          // garbage
  broken.emplace_back(key.begin(), key.begin() + key.size() / 2);          // cut key frame
  broken.emplace_back(key.begin(), key.begin() + 12);                      // headers only
  std::vector<uint8_t> startCodes = {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x68, 0xFF};
  broken.push_back(startCodes);                                            // bad parameter sets
  for (size_t i = 0; i < broken.size(); ++i) {
    auto fresh = MakeDecoder(c.width, c.height, 0);
    EXPECT_FALSE(fresh->DeCode(broken[i].data(), static_cast<int>(broken[i].size()), &pic, &picLen))
        << "case " << i;
    EXPECT_FALSE(dec->DeCode(broken[i].data(), static_cast<int>(broken[i].size()), &pic, &picLen))
        << "case " << i;
  }
  // The encoder is asked for the next key frame by making a new stream.
  ASSERT_TRUE(enc->OpenEncoder(0));
  enc->EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
  ASSERT_GT(len, 0);
  ASSERT_TRUE(dec->DeCode(out.data(), len, &pic, &picLen));
  EXPECT_EQ(picLen, c.width * c.height * 4);
}

// Encoder edge cases: empty and short input, unusable settings, not open.
TEST(H264Limits, EncoderEdgeCases) {
  CFFmpeg_H264 notOpen;
  std::vector<uint8_t> out(kMax);
  uint8_t px[16] = {};
  int len = 5;
  EXPECT_LT(notOpen.EnCode(px, sizeof px, out.data(), &len), 0);
  EXPECT_EQ(len, 0);
  BYTE* pic = nullptr;
  EXPECT_FALSE(notOpen.DeCode(px, sizeof px, &pic, &len));

  CFFmpeg_H264 bad;
  bad.SetResolution(385, 288);
  EXPECT_FALSE(bad.OpenEncoder(0));
  bad.SetResolution(384, 288);
  bad.SetCodeType(5);
  EXPECT_FALSE(bad.OpenEncoder(0));

  auto enc = MakeEncoder(kCases[2]);
  EXPECT_EQ(enc->EnCode(nullptr, 0, out.data(), &len), 0);
  EXPECT_EQ(len, 0);
  // A short picture (the relay's canvas with a narrower view) is padded,
  // never read past its end.
  std::vector<uint8_t> part(320 * 240 * 4, 0x80);
  EXPECT_GT(enc->EnCode(part.data(), static_cast<int>(part.size()), out.data(), &len), 0);
  EXPECT_GT(len, 0);
}

// SetReverse: the decoder writes the picture bottom row first.
TEST(H264Limits, ReverseFlipsThePicture) {
  const CodecCase& c = kCases[1];
  auto enc = MakeEncoder(c);
  auto dec = MakeDecoder(c.width, c.height, 0, true);
  // Top half white, bottom half black.
  std::vector<uint8_t> in(static_cast<size_t>(c.width) * c.height * 4, 0);
  std::fill(in.begin(), in.begin() + in.size() / 2, 255);
  std::vector<uint8_t> out(kMax);
  int len = 0;
  enc->EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
  BYTE* pic = nullptr;
  int picLen = 0;
  ASSERT_TRUE(dec->DeCode(out.data(), len, &pic, &picLen));
  const size_t row = static_cast<size_t>(c.width) * 4;
  EXPECT_LT(pic[10 * row + 100 * 4 + 1], 40);                          // top now dark
  EXPECT_GT(pic[(c.height - 10) * row + 100 * 4 + 1], 215);            // bottom now bright
}

}  // namespace

namespace {

// The encoder's clock is the millisecond tick: at the station's pace of one
// picture per 55 ms the stream's real bit rate is the one asked for.
TEST(H264Rate, TheRealBitRateIsTheOneAskedForAtTheStationsPace) {
  ASSERT_TRUE(CFFmpeg_H264::LoadFFmpegLib());
  const int rate = 400000;
  CFFmpeg_H264 enc;
  enc.SetResolution(384, 288);
  enc.SetCodeType(CFFmpeg_H264::kTypeYUY2);
  ASSERT_TRUE(enc.OpenEncoder(rate));
  std::vector<uint8_t> out(kMax);
  const int pictures = 200;  // 11 s of stream: the rate control has settled
  int64_t bytes = 0;
  for (int t = 0; t < pictures; ++t) {
    auto in = kvtest::NoiseBytes(384 * 288 * 2, 500u + static_cast<uint32_t>(t));
    int len = 0;
    enc.EnCode(in.data(), static_cast<int>(in.size()), out.data(), &len);
    if (len > 0) bytes += len;
    plat::AdvanceTick(55);
  }
  const double seconds = pictures * 0.055;
  const double real = bytes * 8 / seconds;
  EXPECT_GT(real, rate * 0.85) << real;
  EXPECT_LT(real, rate * 1.15) << real;
  CFFmpeg_H264::FreeFFmpegLib();
}

// libav's messages reach our log instead of being silenced.
TEST(H264Log, LibavMessagesGoToOurLog) {
  std::vector<std::wstring> lines;
  std::mutex m;
  CLogger::SetCaptureSink([&](int, const std::wstring& text) {
    std::lock_guard<std::mutex> g(m);
    if (text.find(L"libav() line") != std::wstring::npos) lines.push_back(text);
  });
  CFFmpeg_H264 dec;
  dec.SetResolution(384, 288);
  dec.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
  ASSERT_TRUE(dec.OpenDecoder(0));
  std::vector<uint8_t> junk = {0, 0, 0, 1, 0x65, 0xFF, 0x00, 0x12, 0x34, 0, 0, 1, 0x41, 0x9A, 0x55};
  BYTE* pic = nullptr;
  int picLen = 0;
  for (int i = 0; i < 3; ++i) dec.DeCode(junk.data(), static_cast<int>(junk.size()), &pic, &picLen);
  CLogger::SetCaptureSink(nullptr);
  EXPECT_FALSE(lines.empty());
}

}  // namespace
