#include "imaging/Stitch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imaging/ImagingText.h"
#include "imaging/StitchSad.h"
#include "kvtool/CLogger.h"
#include "platform/Text.h"
#include "tests/imaging/ImagingTestUtil.h"
#include "tests/imaging/StitchFrozen.h"

namespace {

// GBK lines on standard output.
const char kFrameCount[] = "\xD6\xA1\xCA\xFD nframe\xD3\xA6\xB4\xF3\xD3\xDA" "0\n";
// The literal is split before the digit because a hex escape takes in all hex digits that follow
// it: \xDA directly followed by 0 would be read as one escape too large for a char.
const char kFrameWidth[] = "\xB5\xA5\xD6\xA1\xBF\xED\xB6\xC8 W_frame\xD3\xA6\xB4\xF3\xD3\xDA" "0\n";
const char kFrameHeight[] = "\xB5\xA5\xD6\xA1\xB8\xDF\xB6\xC8 H_frame\xD3\xA6\xB4\xF3\xD3\xDA" "0\n";
const char kMinWidth[] =
    "\xD7\xEE\xD0\xA1\xD6\xD8\xB5\xFE\xC7\xF8\xD3\xF2\xBF\xED\xB6\xC8\xD3\xA6\xB4\xF3\xD3\xDA"
    "0\xA3\xAC \xD0\xA1\xD3\xDA\xCD\xBC\xCF\xF1\xBF\xED\xB6\xC8\n";
const char kMaxWidth[] =
    "\xD7\xEE\xB4\xF3\xD6\xD8\xB5\xFE\xC7\xF8\xD3\xF2\xBF\xED\xB6\xC8\xD3\xA6\xB4\xF3\xD3\xDA"
    "0\xA3\xAC \xD0\xA1\xD3\xDA\xCD\xBC\xCF\xF1\xBF\xED\xB6\xC8\n";
const char kMaxBelowMin[] =
    "\xD7\xEE\xB4\xF3\xD6\xD8\xB5\xFE\xC7\xF8\xD3\xF2\xBF\xED\xB6\xC8\xD3\xA6\xB4\xF3\xD3\xDA"
    "\xD7\xEE\xD0\xA1\xD6\xD8\xB5\xFE\xC7\xF8\xD3\xF2\xBF\xED\xB6\xC8\n";
const char kMinHeight[] =
    "\xD7\xEE\xD0\xA1\xD6\xD8\xB5\xFE\xC7\xF8\xD3\xF2\xB8\xDF\xB6\xC8\xB4\xF3\xD3\xDA"
    "0\xA3\xAC\xD0\xA1\xD3\xDA\xCD\xBC\xCF\xF1\xB8\xDF\xB6\xC8\n";
const char kFrame2Empty[] = "\xCD\xBC\xCF\xF1\xD6\xA1" "2\xB5\xC4\xCD\xBC\xCF\xF1\xC4\xDA\xC8\xDD\xCE\xAA\xBF\xD5\n";
const char kStartNegative[] = "\xC6\xF0\xCA\xBC\xCE\xBB\xD6\xC3\xD3\xA6\xB8\xC3\xB4\xF3\xD3\xDA" "0\n";
const char kBeyondPano[] = "\xD1\xA1\xD6\xD0\xB5\xC4\xC7\xF8\xD3\xF2\xB3\xAC\xB9\xFD\xC8\xAB\xBE\xB0\xCD\xBC\xB7\xB6\xCE\xA7\n";

std::vector<unsigned char> Uniform(int w, int h, unsigned char v) { return std::vector<unsigned char>(w * h, v); }

// Cuts a block out of an 8-bit single-channel picture as tightly packed rows. The clone does the
// packing: a region of a cv::Mat keeps the row step of its parent, so reading w * h bytes straight
// from the region would run into columns outside the block.
std::vector<unsigned char> Crop(const cv::Mat& pic, int x, int y, int w, int h) {
  cv::Mat roi = pic(cv::Rect(x, y, w, h)).clone();
  return std::vector<unsigned char>(roi.data, roi.data + w * h);
}

// An accepted sizing reserves room for the smallest overlap between all frames, w + (n - 1) * (w -
// minW): 3 frames of 100 with minW 30 give 100 + 2 * 70 = 240. The limits are inclusive, so minW =
// maxW = w passes and leaves 100 for two frames, while 101 is refused.
TEST(StitchInitial, ChecksInOrderWithTheirTexts) {
  struct Case {
    int n, w, h, minW, maxW, minH;
    bool ok;
    const char* out;
    // Width expected from an accepted call; the 0 in the refused rows is not compared.
    int panoW;
  } cases[] = {
      {3, 100, 50, 30, 100, 50, true, "", 240},
      {0, 0, 0, 0, 0, 0, true, "", 0},
      {2, 100, 50, 100, 100, 50, true, "", 100},  // min = max = width, minH = height
      {-1, 100, 50, 30, 100, 50, false, kFrameCount, 0},
      {-1, -1, -1, -1, -1, -1, false, kFrameCount, 0},  // first failing check only
      {3, -1, 50, 30, 100, 50, false, kFrameWidth, 0},
      {3, 100, -1, 30, 100, 50, false, kFrameHeight, 0},
      {3, 100, 50, -1, 100, 50, false, kMinWidth, 0},
      {3, 100, 50, 101, 100, 50, false, kMinWidth, 0},
      {3, 100, 50, 30, -1, 50, false, kMaxWidth, 0},
      {3, 100, 50, 30, 101, 50, false, kMaxWidth, 0},
      {3, 100, 50, 30, 20, 50, false, kMaxBelowMin, 0},
      {3, 100, 50, 30, 100, -1, false, kMinHeight, 0},
      {3, 100, 50, 30, 100, 51, false, kMinHeight, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "," << c.w << "," << c.h << "," << c.minW << "," << c.maxW << ","
                                    << c.minH);
    CStitch s;
    // No expected size is -7, so finding it again after a refusal shows that the output was left
    // alone.
    int panoW = -7, panoH = -7;
    testing::internal::CaptureStdout();
    bool ok = s.Initial(c.n, c.w, c.h, c.minW, c.maxW, c.minH, panoW, panoH);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.out);
    if (c.ok) {
      EXPECT_EQ(panoW, c.panoW);
      EXPECT_EQ(panoH, c.h);
    } else {
      EXPECT_EQ(panoW, -7);
    }
  }
}

TEST(StitchInitial, RefusalKeepsTheEarlierPanoramaAndReinitialFreesIt) {
  CStitch s;
  int pw = 0, ph = 0;
  // Equal limits of 5 leave the matcher no choice of width: 20 columns after the first frame, 20 +
  // (20 - 5) = 35 after the second.
  ASSERT_TRUE(s.Initial(2, 20, 10, 5, 5, 10, pw, ph));
  auto a = Uniform(20, 10, 50);
  ASSERT_TRUE(s.AddFrame(a.data()));
  testing::internal::CaptureStdout();
  // A maximum of 4 below the minimum of 5 is refused. The call comes between the two frames, so
  // the second one is accepted only if the refusal kept the buffer and its filled width.
  EXPECT_FALSE(s.Initial(2, 20, 10, 5, 4, 10, pw, ph));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pw, 35);
  ASSERT_TRUE(s.AddFrame(a.data()));  // second frame still fits the first sizing
  int w = 0, h = 0;
  s.GetPano(w, h);
  EXPECT_EQ(w, 35);
  // A new sizing starts over (the old buffers are freed: checked by ASan).
  ASSERT_TRUE(s.Initial(1, 8, 4, 0, 0, 0, pw, ph));
  // Before the first frame the filled width is 0 but the height is already set. The loop therefore
  // runs over the allocated 8 x 4 bytes, not over the filled part.
  unsigned char* pano = s.GetPano(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 4);
  for (int i = 0; i < pw * ph; ++i) ASSERT_EQ(pano[i], 0) << "panorama starts zeroed";
}

// Two frames use up the 40 + 30 = 70 columns before the null frame is tried. The null frame still
// prints its text while a real third frame is refused in silence, so the null check has to come
// before the check for room.
TEST(StitchAddFrame, RefusesNullFramesAndFramesWithoutRoom) {
  CStitch s;
  auto f = Uniform(40, 20, 90);
  EXPECT_FALSE(s.AddFrame(f.data())) << "before Initial";
  int pw = 0, ph = 0;
  ASSERT_TRUE(s.Initial(2, 40, 20, 10, 10, 20, pw, ph));
  ASSERT_TRUE(s.AddFrame(f.data()));
  ASSERT_TRUE(s.AddFrame(f.data()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.AddFrame(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kFrame2Empty);
  int w = 0, h = 0;
  s.GetPano(w, h);
  EXPECT_EQ(w, 70);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.AddFrame(f.data())) << "a third frame has no room";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  s.GetPano(w, h);
  EXPECT_EQ(w, 70);
}

// With the overlap fixed at 30, columns 70 to 99 are shared. Column 70 + k takes k / 30 of the new
// frame and the rest of the old one, and the fraction is cut off: k = 10 gives 133, k = 15 gives
// 150, and k = 29 gives 196.67, stored as 196.
TEST(StitchBlend, OverlapColumnsAreWeightedTowardsTheNewFrame) {
  CStitch s;
  int pw = 0, ph = 0;
  ASSERT_TRUE(s.Initial(2, 100, 50, 30, 30, 50, pw, ph));
  EXPECT_EQ(pw, 170);
  auto a = Uniform(100, 50, 100), b = Uniform(100, 50, 200);
  ASSERT_TRUE(s.AddFrame(a.data()));
  ASSERT_TRUE(s.AddFrame(b.data()));
  int w = 0, h = 0;
  unsigned char* pano = s.GetPano(w, h);
  ASSERT_EQ(w, 170);
  ASSERT_EQ(h, 50);
  struct {
    int column, value;
  } expect[] = {{0, 100}, {69, 100}, {70, 100}, {80, 133}, {85, 150}, {99, 196}, {100, 200}, {169, 200}};
  for (auto e : expect) {
    // minOverlapH equals the frame height here, which rules out a vertical shift, so the top,
    // middle and bottom rows must agree.
    for (int r : {0, 25, 49}) EXPECT_EQ(pano[r * pw + e.column], e.value) << "column " << e.column << " row " << r;
  }
}

TEST(StitchBlend, UniformFramesTakeTheSmallestCandidate) {
  // Every candidate scores 0: each frame overlaps by minOverlapW and shares
  // minOverlapH rows in the lower sense, so rows above stay untouched.
  CStitch s;
  int pw = 0, ph = 0;
  // An overlap of 12 adds 28 columns per frame: 40 to 67 from the second, 68 to 95 from the third.
  // Of the 30 rows the lower 18 are shared, 12 to 29, which is why column 60 goes from 0 to 77
  // between rows 11 and 12.
  ASSERT_TRUE(s.Initial(3, 40, 30, 12, 35, 18, pw, ph));
  auto f = Uniform(40, 30, 77);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(s.AddFrame(f.data()));
  int w = 0, h = 0;
  unsigned char* pano = s.GetPano(w, h);
  EXPECT_EQ(w, 40 + 2 * 28);
  EXPECT_EQ(pano[0 * pw + 60], 0) << "row outside the shared rows of an added column";
  EXPECT_EQ(pano[11 * pw + 60], 0);
  EXPECT_EQ(pano[12 * pw + 60], 77);
  EXPECT_EQ(pano[29 * pw + 95], 77);
}

// The second frame is cut 32 columns to the right of the first and 9 rows lower or higher, so 60 -
// 32 = 28 columns and 40 - 9 = 31 rows agree exactly. The limits passed to Initial allow many
// other overlaps; the texture is what singles out this one.
TEST(StitchMatch, ShiftedBandsAreFoundInBothSenses) {
  const int W = 60, H = 40, step = 32, dy = 9;
  cv::Mat src = TexturedPicture(200, 120, 7);
  struct Case {
    const char* name;
    int y1, y2;       // rows of the source where the two frames start
    bool lowerHalf;   // new rows written at the bottom (lower) or top (upper)
  } cases[] = {{"lower", 20, 20 + dy, true}, {"upper", 20 + dy, 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStitch s;
    int pw = 0, ph = 0;
    ASSERT_TRUE(s.Initial(2, W, H, 10, W, 20, pw, ph));
    auto f1 = Crop(src, 0, c.y1, W, H), f2 = Crop(src, step, c.y2, W, H);
    ASSERT_TRUE(s.AddFrame(f1.data()));
    ASSERT_TRUE(s.AddFrame(f2.data()));
    int w = 0, h = 0;
    unsigned char* pano = s.GetPano(w, h);
    ASSERT_EQ(w, step + W) << "overlap W - step recovered";
    const int l = H - dy;
    // Columns from W on come from the second frame alone; those before it hold the first frame or
    // a blend.
    for (int x = W; x < w; ++x) {
      for (int r = 0; r < H; ++r) {
        bool shared = c.lowerHalf ? r >= H - l : r < l;
        int v = pano[r * pw + x];
        if (!shared) {
          ASSERT_EQ(v, 0) << x << "," << r;
        } else {
          // New columns line up with the rows of the first frame, so both formulas come down to
          // c.y1 + r: 29 + (r - 9) = 20 + r in the lower case, 20 + 9 + r = 29 + r in the upper.
          // The first crop starts at source column 0, so x is the source column too.
          int srcRow = c.lowerHalf ? c.y2 + (r - (H - l)) : c.y2 + (H - l) + r;
          ASSERT_EQ(v, src.at<unsigned char>(srcRow, x)) << x << "," << r;
        }
      }
    }
  }
}

// The search takes its sums another way than before, but chooses the same
// overlaps: the panorama is byte for byte that of the frozen stitcher, with
// vertical search, for textured crops shifted both ways, noise, flat
// frames (every candidate ties) and sizes that are no multiple of 5.
TEST(StitchMatch, PanoramaIsThatOfTheFrozenStitcher) {
  struct Case {
    const char* name;
    int W, H, minW, maxW, minH;
    int kind;  // 0 textured crops, 1 noise, 2 flat
  } cases[] = {
      {"CCD size, 144 rows", 384, 288, 30, 384, 144, 0}, {"CCD size, 216 rows", 384, 288, 30, 384, 216, 0},
      {"odd size, every candidate", 37, 23, 0, 37, 0, 0}, {"narrower search", 61, 44, 7, 52, 11, 0},
      {"noise", 53, 31, 5, 53, 9, 1},                      {"flat", 40, 26, 3, 40, 6, 2},
      {"no width searched", 30, 20, 12, 12, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int kFrames = 4;
    cv::Mat src = TexturedPicture(c.W * kFrames, c.H * 2, 31);
    cv::RNG rng(c.W * 7 + c.minH);
    std::vector<std::vector<unsigned char>> frames;
    int x = 0;
    for (int k = 0; k < kFrames; ++k) {
      const int y = c.H / 2 + (k % 2 ? 1 : -1) * static_cast<int>(rng.uniform(0, c.H / 4 + 1));
      std::vector<unsigned char> f = Crop(src, x, y, c.W, c.H);
      if (c.kind == 1) {
        for (auto& b : f) b = static_cast<unsigned char>(rng.uniform(0, 256));
      } else if (c.kind == 2) {
        std::fill(f.begin(), f.end(), static_cast<unsigned char>(90 + k));
      }
      frames.push_back(f);
      x += c.W / 3 + static_cast<int>(rng.uniform(0, c.W / 3 + 1));
    }
    CStitch s;
    int pw = 0, ph = 0;
    ASSERT_TRUE(s.Initial(kFrames, c.W, c.H, c.minW, c.maxW, c.minH, pw, ph));
    stitchtest::FrozenStitch frozen(kFrames, c.W, c.H, c.minW, c.maxW, c.minH);
    ASSERT_EQ(frozen.PanoW(), pw);
    for (auto& f : frames) {
      ASSERT_TRUE(s.AddFrame(f.data()));
      frozen.AddFrame(f.data());
      int w = 0, h = 0, fw = 0;
      const unsigned char* pano = s.GetPano(w, h);
      const unsigned char* expected = frozen.Pano(fw);
      ASSERT_EQ(w, fw);
      for (int r = 0; r < c.H; ++r)
        ASSERT_EQ(0, std::memcmp(pano + static_cast<size_t>(r) * pw, expected + static_cast<size_t>(r) * pw, w))
            << "row " << r;
    }
  }
}

// Each SIMD kernel of the search gives the plain kernel's sums, for every
// length around its block sizes, at odd offsets and strides.
TEST(StitchMatch, SadKernelsAgreeWithThePlainOne) {
  const std::vector<RowsSadFn> kernels = RowsSadKernels();
  cv::RNG rng(5);
  std::vector<uint8_t> a(40 * 131), b(40 * 117);
  for (auto& v : a) v = static_cast<uint8_t>(rng.uniform(0, 256));
  for (auto& v : b) v = static_cast<uint8_t>(rng.uniform(0, 256));
  for (int n = 0; n <= 99; ++n) {
    for (int rows : {0, 1, 7}) {
      const uint64_t expected = kernels[0](a.data() + 3, 131, b.data() + 1, 117, rows, n);
      for (size_t k = 1; k < kernels.size(); ++k)
        ASSERT_EQ(kernels[k](a.data() + 3, 131, b.data() + 1, 117, rows, n), expected) << "kernel " << k << " n " << n;
    }
  }
  EXPECT_EQ(kernels[0](a.data(), 0, a.data(), 0, 3, 50), 0u);
}

// A selection must end within the 16 filled columns: start 16 with count 0 is accepted, 14 + 3 =
// 17 is not. Start 2147483647 with count 1 would overflow an int if the two were simply added, and
// must still be refused. A negative count is refused without a text.
TEST(StitchSelect, BoundsAndCopies) {
  CStitch s;
  int pw = 0, ph = 0;
  ASSERT_TRUE(s.Initial(2, 10, 3, 4, 4, 3, pw, ph));
  std::vector<unsigned char> f(30);
  for (int i = 0; i < 30; ++i) f[i] = static_cast<unsigned char>(i);
  ASSERT_TRUE(s.AddFrame(f.data()));
  ASSERT_TRUE(s.AddFrame(f.data()));  // curWidth 16
  struct Case {
    int start, count;
    bool ok;
    const char* out;
  } cases[] = {{0, 16, true, ""},  {5, 3, true, ""},          {16, 0, true, ""},         {-1, 1, false, kStartNegative},
               {14, 3, false, kBeyondPano}, {2147483647, 1, false, kBeyondPano}, {3, -1, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
    // One byte more than the largest selection needs. The frame's pixels run from 0 to 29, so 0xEE
    // cannot come from the panorama.
    std::vector<unsigned char> dst(3 * 16 + 1, 0xEE);
    testing::internal::CaptureStdout();
    bool ok = s.GetSeletePano(c.start, c.count, dst.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(ok, c.ok);
    if (!ok) continue;
    int w = 0, h = 0;
    unsigned char* pano = s.GetPano(w, h);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < c.count; ++k) ASSERT_EQ(dst[r * c.count + k], pano[r * pw + c.start + k]);
    EXPECT_EQ(dst[3 * c.count], 0xEE) << "nothing written past curHeight x count";
  }
}

// Both copies are taken after the first frame, so they must carry the filled width and the pixels
// along. Each needs buffers of its own, or freeing those of a would leave it with dangling
// pointers. The second frame then brings b to 10 + (10 - 2) = 18 columns.
TEST(StitchCopy, AssignmentCopiesTheBuffers) {
  CStitch a;
  int pw = 0, ph = 0;
  ASSERT_TRUE(a.Initial(2, 10, 4, 2, 2, 4, pw, ph));
  auto f = Uniform(10, 4, 60);
  ASSERT_TRUE(a.AddFrame(f.data()));
  CStitch b;
  b = a;
  CStitch c(a);
  int w = 0, h = 0;
  unsigned char* pa = a.GetPano(w, h);
  unsigned char* pb = b.GetPano(w, h);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(w, 10);
  EXPECT_EQ(pb[0], 60);
  a.UnInitial();
  EXPECT_TRUE(b.AddFrame(f.data())) << "the copy keeps working after the source is freed";
  b.GetPano(w, h);
  EXPECT_EQ(w, 18);
  EXPECT_TRUE(c.AddFrame(f.data()));
}

TEST(StitchSave, WritesTheFilledPartAndLogsAFailure) {
  TempDir dir;
  CStitch s;
  int pw = 0, ph = 0;
  // There is room for 12 + 8 = 20 columns but only one frame is added, so a saved width of 12
  // shows that the unused columns are left out.
  ASSERT_TRUE(s.Initial(2, 12, 5, 4, 4, 5, pw, ph));
  auto f = Uniform(12, 5, 33);
  ASSERT_TRUE(s.AddFrame(f.data()));
  std::vector<std::wstring> errors;
  // The sink holds a reference to errors and must be removed before that vector goes out of scope.
  // Only EXPECT checks stand in between, because a failed ASSERT would return with the sink still
  // set.
  CLogger::SetCaptureSink([&](int level, const std::wstring& text) {
    if (level == CLogger::kError) errors.push_back(text);
  });
  std::string good = dir.file("pano.png"), bad = dir.file("missing/pano.png");
  s.SavePano(good.data());
  EXPECT_TRUE(errors.empty());
  s.SavePano(bad.data());
  CLogger::SetCaptureSink(nullptr);
  EXPECT_EQ(errors.size(), 1u);
  cv::Mat saved = cv::imread(good, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(saved.cols, 12);
  ASSERT_EQ(saved.rows, 5);
  EXPECT_EQ(saved.at<unsigned char>(4, 11), 33);
}

// Path gives UTF-8 and Text gives GBK: the same character takes three bytes in one and two in the
// other. The caller owns the result and frees it with delete[]. Null gives null, but an empty text
// still gives an array, holding just the zero bytes.
TEST(WideToAnsiTest, ConvertsWithTwoZeroBytes) {
  EXPECT_EQ(WideToAnsi(nullptr), nullptr);
  struct Case {
    const wchar_t* text;
    AnsiUse use;
    std::string bytes;
  } cases[] = {{L"", AnsiUse::Path, ""},
               {L"a/b.png", AnsiUse::Path, "a/b.png"},
               {L"图", AnsiUse::Path, "\xE5\x9B\xBE"},
               {L"图", AnsiUse::Text, "\xCD\xBC"}};
  for (const Case& c : cases) {
    char* out = WideToAnsi(c.text, c.use);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, c.bytes.data(), c.bytes.size()), 0);
    EXPECT_EQ(out[c.bytes.size()], 0);
    EXPECT_EQ(out[c.bytes.size() + 1], 0);
    delete[] out;
  }
}

// --- folder operations ---

void WritePng(const std::string& path, const cv::Mat& pic) { ASSERT_TRUE(cv::imwrite(path, pic)) << path; }

// Both exports use the same codes: 0 for success, -2 for a missing source folder, -3 for a missing
// destination folder, -4 for an empty source, and -1 when the pictures cannot be read, combined or
// written. They differ on the folder narrow, whose 29-wide picture can be joined but not stitched.
TEST(StitchFolders, ResultCodes) {
  TempDir dir;
  const std::string pics = dir.file("图片"), empty = dir.file("empty"), mixed = dir.file("mixed"),
                    sizes = dir.file("sizes"), narrow = dir.file("narrow");
  for (const std::string& d : {pics, empty, mixed, sizes, narrow}) std::filesystem::create_directory(d);
  for (int k = 0; k < 2; ++k) WritePng(pics + "/" + std::to_string(k) + ".png", cv::Mat(8, 40, CV_8UC1, cv::Scalar(k)));
  WritePng(mixed + "/0.png", cv::Mat(8, 40, CV_8UC1, cv::Scalar(1)));
  std::ofstream(mixed + "/1.txt") << "not a picture";
  WritePng(sizes + "/0.png", cv::Mat(8, 40, CV_8UC1, cv::Scalar(1)));
  // One row more than 0.png is enough for both exports to refuse the folder.
  WritePng(sizes + "/1.png", cv::Mat(9, 40, CV_8UC1, cv::Scalar(1)));
  WritePng(narrow + "/0.png", cv::Mat(8, 29, CV_8UC1, cv::Scalar(1)));

  auto W = [](const std::string& s) { return plat::Utf8ToWide(s); };
  const std::string out = dir.file("out.png");
  struct Case {
    std::string src, dst;
    int connect, stitch;
  } cases[] = {
      {pics, out, 0, 0},
      {dir.file("missing"), out, -2, -2},
      {pics, dir.file("missing/out.png"), -3, -3},
      {pics, "/no_such_folder_kv/out.png", -3, -3},
      {empty, out, -4, -4},
      {mixed, out, -1, -1},
      {sizes, out, -1, -1},
      {narrow, out, 0, -1},
      {pics, dir.file("out.unknownext"), -1, -1},  // no writer for it
      {pics, pics, -1, -1},                         // a folder is no picture file
      {pics, "/kv_root_probe.unknownext", -1, -1},  // "/x" lies in the root folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    std::wstring dst = W(c.dst);
    // Both exports write to the same path, so the picture from the previous round has to go first.
    // For the same reason the file is looked for before StitchPic runs.
    std::filesystem::remove(out);
    EXPECT_EQ(ConnectPic(W(c.src).c_str(), dst.data()), c.connect);
    EXPECT_EQ(std::filesystem::exists(out), c.connect == 0 && c.dst == out);
    EXPECT_EQ(StitchPic(W(c.src).c_str(), dst.data()), c.stitch);
  }
  // Backslash separators and a destination without a folder part (the
  // current folder).
  std::filesystem::path cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process. The call made under it is checked with
  // EXPECT, so a failure cannot skip the line that puts the old folder back.
  std::filesystem::current_path(dir.path());
  std::wstring bare = L"bare.png";
  std::wstring back = W(pics);
  for (auto& ch : back) if (ch == L'/') ch = L'\\';
  EXPECT_EQ(ConnectPic(back.c_str(), bare.data()), 0);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir.file("bare.png")));
}

TEST(StitchFolders, ConnectLaysPicturesSideBySideInListOrder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("in"));
  // Three 10 x 8 pictures; the second is gray among colour ones and is
  // converted to the canvas type.
  WritePng(dir.file("in/a.png"), cv::Mat(8, 10, CV_8UC3, cv::Scalar(10, 20, 30)));
  WritePng(dir.file("in/b.png"), cv::Mat(8, 10, CV_8UC1, cv::Scalar(99)));
  WritePng(dir.file("in/c.png"), cv::Mat(8, 10, CV_8UC3, cv::Scalar(40, 50, 60)));
  std::wstring dst = dir.wfile("joined.png");
  ASSERT_EQ(ConnectPic(dir.wfile("in").c_str(), dst.data()), 0);
  cv::Mat joined = cv::imread(dir.file("joined.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(joined.cols, 30);
  ASSERT_EQ(joined.rows, 8);
  ASSERT_EQ(joined.type(), CV_8UC3);
  struct {
    int x;
    cv::Vec3b bgr;
  } expect[] = {{0, {10, 20, 30}}, {9, {10, 20, 30}}, {10, {99, 99, 99}}, {19, {99, 99, 99}}, {20, {40, 50, 60}},
                {29, {40, 50, 60}}};
  for (auto e : expect) {
    // The listed columns are the first and last of each 10-wide tile, so a shift by a single pixel
    // would show.
    for (int y : {0, 7}) EXPECT_EQ(joined.at<cv::Vec3b>(y, e.x), e.bgr) << e.x << "," << y;
  }
}

TEST(StitchFolders, PanoramaOfOverlappingCropsRecoversTheOverlaps) {
  // 8 crops of one textured picture, each shifted right by its own step; the
  // width is no multiple of 4.
  const int W = 94, H = 71;
  // The overlaps are 94 minus each step: 53, 39, 56, 34, 47, 61 and 42. A step above 64 would
  // leave less than the minimum of 30 given to Initial and could not be recovered.
  const int steps[7] = {41, 55, 38, 60, 47, 33, 52};
  int total = W;
  for (int s : steps) total += s;
  cv::Mat src = TexturedPicture(total, H, 42);
  TempDir dir;
  std::filesystem::create_directory(dir.file("in"));
  std::vector<std::vector<unsigned char>> crops;
  int x = 0;
  for (int k = 0; k < 8; ++k) {
    crops.push_back(Crop(src, x, 0, W, H));
    // With a single digit in each name, name order equals crop order; neighbours overlap only in
    // that order.
    WritePng(dir.file("in/crop" + std::to_string(k) + ".png"), src(cv::Rect(x, 0, W, H)));
    if (k < 7) x += steps[k];
  }

  CStitch s;
  int pw = 0, ph = 0;
  ASSERT_TRUE(s.Initial(8, W, H, 30, W, H, pw, ph));
  int w = 0, h = 0;
  ASSERT_TRUE(s.AddFrame(crops[0].data()));
  for (int k = 1; k < 8; ++k) {
    s.GetPano(w, h);
    int before = w;
    ASSERT_TRUE(s.AddFrame(crops[k].data()));
    s.GetPano(w, h);
    // Checked after each frame, so a wrong overlap is reported where it arises and not just as a
    // wrong total width.
    EXPECT_EQ(w - before, steps[k - 1]) << "overlap of frame " << k << " is " << W - steps[k - 1];
  }
  unsigned char* pano = s.GetPano(w, h);
  ASSERT_EQ(w, total);
  // Initial reserved 94 + 7 * 64 = 542 columns, of which 420 are filled. Overlapping frames hold
  // the same source pixel, and the tolerance of 1 leaves room for the fraction the blend cuts off.
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < total; ++c)
      ASSERT_NEAR(pano[r * pw + c], src.at<unsigned char>(r, c), 1) << c << "," << r;

  // The same through the folder export.
  std::wstring dst = dir.wfile("pano.png");
  ASSERT_EQ(StitchPic(dir.wfile("in").c_str(), dst.data()), 0);
  cv::Mat saved = cv::imread(dir.file("pano.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(saved.cols, total);
  ASSERT_EQ(saved.rows, H);
  EXPECT_LE(cv::norm(saved, src, cv::NORM_INF), 1.0);
}

}  // namespace
