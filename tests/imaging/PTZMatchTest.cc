/*
 * Checks the matching functions with synthetic pictures whose true shift is known in advance. A
 * table drives both FindPTZOffset and GetAreaPoint: each row sets the shifts seen in the live
 * picture, the areas, and optionally scores that replace the matched ones through a hook, so
 * ordering and margin rules can be tested apart from real match quality. Output variables are
 * filled with marker values first, which lets a refusal be told from a written result. Further
 * tests cover bad arguments, the scan order of a score map, and the conversion from four to three
 * channels.
 */
#include "imaging/PTZMatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/PTZCorrect.h"
#include "imaging/PTZCorrectTest.h"
#include "tests/imaging/PTZTestUtil.h"

namespace {

// NaN marks "no replacement" because ordinary numbers are needed as fed scores: rows below feed
// 0.0f, negative values and even 2.0f.
constexpr float kKeep = std::numeric_limits<float>::quiet_NaN();

// Scores fed in place of the matched ones, per area (NaN keeps the match).
float g_fed[3] = {kKeep, kKeep, kKeep};
// The hook counts areas from 1, so area 1 reads g_fed[0]. The test has to use isnan, as NaN
// compares unequal even to kKeep itself.
float FeedScore(int area, float score) { return std::isnan(g_fed[area - 1]) ? score : g_fed[area - 1]; }

const float k02 = 0.2f;
// The neighbouring floats just under and just over 0.2f pin the comparison to the last bit; a
// tolerance or a double constant 0.2 in the margin check could turn these rows around.
const float kBelow02 = std::nextafter(0.2f, 0.0f);
const float kAbove02 = std::nextafter(0.2f, 1.0f);
// The sum, about 0.23125, stays below 0.25 and so in the same power-of-two range as 0.2f. No bits
// are lost in adding, and subtracting kSmall gives 0.2f back; the same holds for kBelow02 and
// kAbove02.
const float kSmall = 0.03125f;  // k02 + kSmall is exact: a margin of exactly 0.2f
// 0.25f - 0.05f is 0.19999999925... exactly, but 0.2f once rounded to single
// precision: counts as a margin reached.
const float kRoundHigh = 0.25f, kRoundLow = 0.05f;

enum Call { Offset, Points };

// The rows fill this by position, so a new field belongs at the end with a default. A row that
// needs only liveW and liveH must still spell out count and nullFound before them.
struct Case {
  const char* name;
  Call call;
  // One shift for each third of the columns. Areas 1 to 3 lie in different thirds, so the offset
  // returned also reveals which area was chosen.
  PTZShift bands[3];
  MatchArea areas[3];
  // Points rows leave this as {}, which feeds 0.0f and not kKeep; the places they expect therefore
  // must not depend on the score.
  float fed[3];
  bool ok;
  // With ok true, 0, 0 means matched but inside the dead zone. With ok false the values are not
  // used, since the outputs must stay untouched.
  int dx, dy;  // Offset
  int count = 3;       // Points
  bool nullFound = false;
  int liveW = PTZScene::kW, liveH = PTZScene::kH;
};

constexpr PTZShift S(int x, int y) { return {x, y}; }
// Turns {30, 40, 98, 100} into {30, 100, 98, 40}, the same rectangle with its rows given bottom
// first.
constexpr MatchArea SwapRows(MatchArea a) { return {a.x1, a.y2, a.x2, a.y1}; }
constexpr MatchArea A1 = kPTZArea1, A2 = kPTZArea2, A3 = kPTZArea3, U = kPTZUnused;

// Fed scores make the outcome provable. In "area 2 y2 negative" area 3 gets 2.0f and would win if
// it were looked at, yet area 1's 6, 6 is expected. In "margin of the second pair ignored" the
// best two differ by 0.05, under 0.2f, so the result is 0, 0 although second and third differ by
// 0.45. In "margin rounded to 0.2f" area 2 leads, so its 1, 1 is returned.
const Case kCases[] = {
    // Known shifts, one to three areas.
    {"one area", Offset, {S(12, -7), S(0, 0), S(0, 0)}, {A1, U, U}, {kKeep, kKeep, kKeep}, true, 12, -7},
    {"two areas", Offset, {S(-20, 15), S(-20, 15), S(0, 0)}, {A1, A2, U}, {kKeep, kKeep, kKeep}, true, -20, 15},
    {"three areas", Offset, {S(9, 11), S(9, 11), S(9, 11)}, {A1, A2, A3}, {kKeep, kKeep, kKeep}, true, 9, 11},
    {"area 3 at its own rows", Offset, {S(0, 0), S(0, 0), S(-8, 6)}, {A1, A2, A3}, {0.1f, 0.1f, kKeep}, true, -8, 6},
    {"swapped rows", Offset, {S(7, -9), S(0, 0), S(0, 0)}, {SwapRows(A1), U, U}, {kKeep, kKeep, kKeep}, true, 7, -9},
    // Unused areas.
    {"area 2 unused, area 3 ignored", Offset, {S(6, 6), S(0, 0), S(0, 0)}, {A1, U, {-50, 10, 900, 20}},
     {kKeep, kKeep, kKeep}, true, 6, 6},
    {"area 2 y2 negative", Offset, {S(6, 6), S(0, 0), S(20, 20)}, {A1, {158, 150, 226, -1}, A3},
     {kKeep, kKeep, 2.0f}, true, 6, 6},
    {"area 1 unused", Offset, {S(6, 6), S(6, 6), S(6, 6)}, {U, A2, A3}, {kKeep, kKeep, kKeep}, false, 0, 0},
    // Dead zone of 5 pixels, one area: the margin is 0.
    {"offset 4, 4", Offset, {S(4, 4), S(0, 0), S(0, 0)}, {A1, U, U}, {kKeep, kKeep, kKeep}, true, 0, 0},
    {"offset -4, -4", Offset, {S(-4, -4), S(0, 0), S(0, 0)}, {A1, U, U}, {kKeep, kKeep, kKeep}, true, 0, 0},
    {"offset 5, 0", Offset, {S(5, 0), S(0, 0), S(0, 0)}, {A1, U, U}, {kKeep, kKeep, kKeep}, true, 5, 0},
    {"offset 0, -5", Offset, {S(0, -5), S(0, 0), S(0, 0)}, {A1, U, U}, {kKeep, kKeep, kKeep}, true, 0, -5},
    {"offset 4, 5", Offset, {S(4, 5), S(0, 0), S(0, 0)}, {A1, U, U}, {kKeep, kKeep, kKeep}, true, 4, 5},
    {"centred", Offset, {S(0, 0), S(0, 0), S(0, 0)}, {A1, A2, A3}, {kKeep, kKeep, kKeep}, true, 0, 0},
    // Order of the scores: bubble sort, equal scores to the lower area.
    {"equal scores, area 1", Offset, {S(10, 2), S(-12, 3), S(14, -4)}, {A1, A2, A3}, {0.5f, 0.5f, 0.5f}, true, 10, 2},
    {"equal scores, area 2", Offset, {S(10, 2), S(-12, 3), S(14, -4)}, {A1, A2, A3}, {0.4f, 0.5f, 0.5f}, true, -12, 3},
    {"area 3 best", Offset, {S(10, 2), S(-12, 3), S(14, -4)}, {A1, A2, A3}, {0.3f, 0.5f, 0.6f}, true, 14, -4},
    {"negative scores keep the order", Offset, {S(10, 2), S(-12, 3), S(14, -4)}, {A1, A2, A3},
     {-0.5f, -0.2f, -0.9f}, true, -12, 3},
    // Margin inside the dead zone, computed and compared in single precision.
    {"margin 0.2f", Offset, {S(3, -2), S(1, 1), S(0, 0)}, {A1, A2, U}, {k02 + kSmall, kSmall, kKeep}, true, 3, -2},
    {"margin below 0.2f", Offset, {S(3, -2), S(1, 1), S(0, 0)}, {A1, A2, U}, {kBelow02 + kSmall, kSmall, kKeep},
     true, 0, 0},
    {"margin above 0.2f", Offset, {S(3, -2), S(1, 1), S(0, 0)}, {A1, A2, U}, {kAbove02 + kSmall, kSmall, kKeep},
     true, 3, -2},
    {"margin 0.2f from zero", Offset, {S(3, -2), S(1, 1), S(0, 0)}, {A1, A2, U}, {k02, 0.0f, kKeep}, true, 3, -2},
    {"margin below 0.2f from zero", Offset, {S(3, -2), S(1, 1), S(0, 0)}, {A1, A2, U}, {kBelow02, 0.0f, kKeep}, true,
     0, 0},
    {"margin rounded to 0.2f", Offset, {S(3, -2), S(1, 1), S(0, 0)}, {A1, A2, U}, {kRoundLow, kRoundHigh, kKeep}, true,
     1, 1},
    {"margin of the second pair ignored", Offset, {S(3, -2), S(1, 1), S(2, 2)}, {A1, A2, A3}, {0.5f, 0.45f, 0.0f},
     true, 0, 0},
    // Areas that do not lie inside the picture, or are empty or too large.
    {"left below 0", Offset, {}, {{-1, 40, 60, 100}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"top below 0", Offset, {}, {{30, -1, 98, 100}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"right beyond", Offset, {}, {{330, 40, 385, 100}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"bottom beyond", Offset, {}, {{30, 250, 98, 289}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"swapped rows beyond", Offset, {}, {{30, 289, 98, 250}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"zero width", Offset, {}, {{30, 40, 30, 100}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"zero height", Offset, {}, {{30, 40, 98, 40}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"wider than the picture", Offset, {}, {{0, 40, 385, 100}, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0},
    {"extreme bounds", Offset, {}, {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, U, U}, {kKeep, kKeep, kKeep}, false,
     0, 0},
    {"bad area 3", Offset, {}, {A1, A2, {286, 60, 354, 300}}, {kKeep, kKeep, kKeep}, false, 0, 0},
    // Live pictures of another size than the reference.
    {"live larger", Offset, {}, {A1, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0, 3, false, 640, 480},
    {"live smaller", Offset, {}, {A1, U, U}, {kKeep, kKeep, kKeep}, false, 0, 0, 3, false, 320, 240},

    // GetAreaPoint: each area found at its own shift.
    {"points", Points, {S(10, -6), S(-15, 8), S(0, 0)}, {A1, A2, A3}, {}, true, 0, 0},
    {"points, one", Points, {S(-24, 24), S(0, 0), S(0, 0)}, {A1, A2, A3}, {}, true, 0, 0, 1},
    {"points, swapped rows", Points, {S(3, 4), S(-5, -6), S(7, 8)}, {A1, SwapRows(A2), A3}, {}, true, 0, 0},
    {"points, null found", Points, {S(3, 4), S(-5, -6), S(7, 8)}, {A1, A2, A3}, {}, true, 0, 0, 3, true},
    {"points, bad last area", Points, {}, {A1, A2, {286, 60, 385, 120}}, {}, false, 0, 0},
    {"points, y2 0 is an area", Points, {}, {A1, {158, 150, 226, 0}, A3}, {}, true, 0, 0},
    {"points, count 0", Points, {}, {A1, A2, A3}, {}, false, 0, 0, 0},
    {"points, count -1", Points, {}, {A1, A2, A3}, {}, false, 0, 0, -1},
    {"points, live larger", Points, {}, {A1, A2, A3}, {}, false, 0, 0, 3, false, 640, 480},
};

class PTZMatchTest : public PTZSceneSuite<::testing::Test> {
 protected:
  // The hook is not part of the fixture object, so it would outlast the test and alter scores in
  // later ones unless cleared here.
  void TearDown() override { PTZCorrectTestSetScoreHook(nullptr); }

  PTZChannel channel_;
};

TEST_F(PTZMatchTest, KnownShiftsTable) {
  ASSERT_GT(channel_.handle(), 0);
  PTZCorrectTestSetScoreHook(FeedScore);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reloaded for each row, so no score fed by an earlier row carries over.
    std::memcpy(g_fed, c.fed, sizeof(g_fed));
    ASSERT_TRUE(channel_.Show(scene_->Live(c.bands, c.liveW, c.liveH)));
    if (c.call == Offset) {
      // Values no row expects, so a refused call that writes dx or dy is noticed.
      int dx = 1234, dy = 5678;
      EXPECT_EQ(c.ok, FindPTZOffset(scene_->reference(), channel_.handle(), c.areas, dx, dy));
      EXPECT_EQ(c.ok ? c.dx : 1234, dx);
      EXPECT_EQ(c.ok ? c.dy : 5678, dy);
      continue;
    }
    MatchArea areas[3], found[3];
    std::memcpy(areas, c.areas, sizeof(areas));
    // Sets every int of found to 0x7F7F7F7F, the value checked below for areas that must not be
    // written.
    std::memset(found, 0x7F, sizeof(found));
    const int rc = GetAreaPoint(scene_->reference(), areas, channel_.handle(), c.nullFound ? nullptr : found, c.count);
    EXPECT_EQ(c.ok ? 0 : -1, rc);
    // Matters most for the swapped rows: putting y1 and y2 in order has to happen on a copy, not
    // in the caller's array.
    EXPECT_EQ(0, std::memcmp(areas, c.areas, sizeof(areas))) << "the caller's areas changed";
    for (int i = 0; i < 3; ++i) {
      // A refusal must leave all three entries alone, even when only the last area is bad, so the
      // areas have to be checked before the first result is stored.
      const bool written = c.ok && !c.nullFound && i < c.count;
      const PTZShift& s = c.bands[i];
      const MatchArea& a = c.areas[i];
      // Area 1 {30, 40, 98, 100} with shift (10, -6) is expected at {40, 34, 108, 94}. Swapped
      // rows stay swapped: {158, 210, 226, 150} moved by (-5, -6) gives {153, 204, 221, 144}.
      const MatchArea want = written ? MatchArea{a.x1 + s.x, a.y1 + s.y, a.x2 + s.x, a.y2 + s.y} : MatchArea{};
      if (written) {
        EXPECT_EQ(want.x1, found[i].x1) << "area " << i + 1;
        EXPECT_EQ(want.y1, found[i].y1) << "area " << i + 1;
        EXPECT_EQ(want.x2, found[i].x2) << "area " << i + 1;
        EXPECT_EQ(want.y2, found[i].y2) << "area " << i + 1;
      } else {
        EXPECT_EQ(0x7F7F7F7F, found[i].x1) << "area " << i + 1 << " written";
      }
    }
  }
}

// Refusals that come before any area is looked at.
TEST_F(PTZMatchTest, RefusesBadInputsWithoutWriting) {
  // A valid picture is shown first, so the refusals that follow come from the argument under test
  // and not from an empty channel.
  ASSERT_TRUE(channel_.Show(scene_->Live(S(0, 0))));
  const MatchArea areas[3] = {A1, A2, A3};
  int dx = 99, dy = 99;
  EXPECT_FALSE(FindPTZOffset(nullptr, channel_.handle(), areas, dx, dy));
  EXPECT_FALSE(FindPTZOffset(scene_->reference(), 0, areas, dx, dy));
  EXPECT_FALSE(FindPTZOffset(scene_->reference(), -3, areas, dx, dy));
  EXPECT_FALSE(FindPTZOffset(scene_->missing(), channel_.handle(), areas, dx, dy));
  EXPECT_FALSE(FindPTZOffset(scene_->reference(), channel_.handle() + 1000, areas, dx, dy));
  EXPECT_EQ(99, dx);
  EXPECT_EQ(99, dy);

  MatchArea found[3] = {};
  EXPECT_EQ(-1, GetAreaPoint(scene_->reference(), nullptr, channel_.handle(), found, 3));
  EXPECT_EQ(-1, GetAreaPoint(nullptr, areas, channel_.handle(), found, 3));
  EXPECT_EQ(-1, GetAreaPoint(scene_->missing(), areas, channel_.handle(), found, 3));
  EXPECT_EQ(-1, GetAreaPoint(scene_->reference(), areas, 0, found, 3));
  EXPECT_EQ(0, found[0].x1);

  // A channel without a picture yet.
  PTZChannel empty;
  EXPECT_FALSE(FindPTZOffset(scene_->reference(), empty.handle(), areas, dx, dy));
  EXPECT_EQ(-1, GetAreaPoint(scene_->reference(), areas, empty.handle(), found, 3));
}

// The column is the outer loop of the expected order, and the best score starts at 0 in place 0,
// 0. A map with nothing above 0 therefore reports 0, 0 with score 0, not its largest negative
// value.
TEST(PTZScan, ColumnMajorFirstStrictlyGreater) {
  struct Case {
    const char* name;
    std::vector<float> map;  // 3 rows x 4 columns, row after row
    PTZBestPlace want;
  } cases[] = {
      {"all negative", {-1, -2, -3, -4, -5, -6, -7, -8, -9, -1, -2, -3}, {0, 0, 0.0f}},
      {"all zero", std::vector<float>(12, 0.0f), {0, 0, 0.0f}},
      {"single peak", {0, 0, 0, 0, 0, 0, 0, 0.7f, 0, 0, 0, 0}, {3, 1, 0.7f}},
      // Tie between (col 2, row 0) and (col 1, row 2): the column comes first.
      {"tie across columns", {0, 0, 0.5f, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0}, {1, 2, 0.5f}},
      {"tie in a column", {0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0, 0}, {1, 1, 0.5f}},
      {"NaN never wins", {std::nanf(""), 0.1f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0.1f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Mat wraps the vector's memory without copying, so the scan may only read it. Index 7 of
    // the flat list is row 1, column 3, as "single peak" expects.
    cv::Mat map(3, 4, CV_32F, const_cast<float*>(c.map.data()));
    const PTZBestPlace got = ScanBestPlace(map);
    EXPECT_EQ(c.want.col, got.col);
    EXPECT_EQ(c.want.row, got.row);
    EXPECT_EQ(c.want.score, got.score);
  }
}

TEST(PTZPictures, FourToThreeChannels) {
  const uint8_t px[2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Two pixels by one row at 4 bytes each need 8 bytes; a length of 7 must give an empty picture.
  EXPECT_TRUE(RGBAToIplImage(2, 1, 7, px).empty());
  cv::Mat four = RGBAToIplImage(2, 1, 8, px);
  ASSERT_FALSE(four.empty());
  // The picture has to own its pixels, so that it stays valid once the caller's buffer is gone.
  EXPECT_NE(static_cast<const void*>(four.data), static_cast<const void*>(px));
  cv::Mat three = ToThreeChannelImage(four);
  ASSERT_EQ(CV_8UC3, three.type());
  // Bytes 4 and 8, the fourth of each pixel, are dropped, and the other three keep their order: no
  // swap of red and blue takes place.
  EXPECT_EQ(0, std::memcmp(three.data, "\x01\x02\x03\x05\x06\x07", 6));
}

}  // namespace
