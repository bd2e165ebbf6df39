/*
 * Measures how far a channel's live picture has moved against a stored reference picture. Both
 * pictures are brought to one size and format, each area is cut out of the reference and searched
 * for over the whole live picture, and the best place in the score map gives its new position. One
 * path turns the best-scoring area's displacement into an offset, the other reports the found
 * rectangle of each area. Areas are checked before any matching starts. The atomic score hook is
 * the only state kept between calls.
 */
#include "imaging/PTZMatch.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/ImagingText.h"
#include "imaging/PTZCorrectTest.h"
#include "pelidor/Pelidor.h"

namespace {

std::atomic<PTZScoreHook> g_scoreHook{nullptr};

// The rectangle of an area from left, top and the two extents; false when it
// is empty, larger than the picture or not inside it. 64-bit arithmetic, so
// no bound of the caller's can overflow.
bool AreaRect(int64_t left, int64_t top, int64_t width, int64_t height, const cv::Mat& picture, cv::Rect& rect) {
  // The extents are tested first, so the sums on the next line add values already known to be
  // small.
  const int64_t W = picture.cols, H = picture.rows;
  if (width < 1 || width > W || height < 1 || height > H) return false;
  if (left < 0 || top < 0 || left + width > W || top + height > H) return false;
  rect = cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(width), static_cast<int>(height));
  return true;
}

// Keeps an area's rectangle beside its match while the records are sorted; the offset needs the
// winner's own starting corner.
struct AreaRecord {
  int area;  // 0-based
  cv::Rect rect;
  PTZBestPlace best;
};

}  // namespace

void PTZCorrectTestSetScoreHook(PTZScoreHook hook) { g_scoreHook.store(hook); }
PTZScoreHook PTZCorrectTestScoreHook() { return g_scoreHook.load(); }

// Going down each column first decides ties: equal scores at column 3, row 0 and column 1, row 7
// give column 1. Negative scores and NaN never pass the comparison, so such a map gives the
// default place.
PTZBestPlace ScanBestPlace(const cv::Mat& scores) {
  PTZBestPlace best;
  const int rows = scores.rows, cols = scores.cols;
  // step1 counts floats, not bytes, and includes row padding, so adding it to a float pointer
  // moves down exactly one row.
  const size_t step = scores.step1();
  const float* base = scores.ptr<float>(0);
  for (int c = 0; c < cols; ++c) {
    const float* p = base + c;
    for (int r = 0; r < rows; ++r, p += step) {
      if (*p > best.score) {
        best.score = *p;
        best.col = c;
        best.row = r;
      }
    }
  }
  return best;
}

PTZBestPlace MatchOneArea(const cv::Mat& live, const cv::Mat& reference, const cv::Rect& area) {
  cv::Mat scores;
  // The map has one score for each position where the template fits: a 200 wide area in a 1920
  // wide picture gives 1721 columns. A column and row of the map are therefore the template's top
  // left corner in the live picture.
  cv::matchTemplate(live, reference(area), scores, cv::TM_CCOEFF_NORMED);
  return ScanBestPlace(scores);
}

cv::Mat RGBAToIplImage(int width, int height, int byteCount, const void* buffer) {
  if (width < 1 || height < 1 || buffer == nullptr) return cv::Mat();
  const int64_t need = static_cast<int64_t>(width) * height * 4;
  if (byteCount < need) return cv::Mat();
  // A freshly created Mat has no gaps between its rows, which lets one memcpy fill it.
  cv::Mat picture(height, width, CV_8UC4);
  std::memcpy(picture.data, buffer, static_cast<size_t>(need));
  return picture;
}

cv::Mat ToThreeChannelImage(const cv::Mat& fourChannel) {
  cv::Mat three;
  cv::cvtColor(fourChannel, three, cv::COLOR_BGRA2BGR);
  return three;
}

bool ReadPTZPictures(const wchar_t* path, int channel, cv::Mat& reference, cv::Mat& live) {
  if (path == nullptr || channel <= 0) return false;
  std::unique_ptr<char[]> ansi(WideToAnsi(path, AnsiUse::Path));
  if (!ansi) return false;
  cv::Mat ref = cv::imread(ansi.get(), cv::IMREAD_COLOR);
  if (ref.empty() || ref.type() != CV_8UC3) return false;
  const int64_t want = static_cast<int64_t>(ref.cols) * ref.rows * 4;
  // The size reported by the channel is an int, so a larger requirement could never be met.
  if (want > INT_MAX) return false;
  // The size is checked before anything is allocated; the picture may change
  // between the two calls, so the copy must come back at that size too.
  const int size = GetChannelOrgRGB(channel, nullptr, 0);
  if (size != want) return false;
  std::vector<unsigned char> buffer(static_cast<size_t>(size));
  if (GetChannelOrgRGB(channel, buffer.data(), size) != size) return false;
  cv::Mat rgba = RGBAToIplImage(ref.cols, ref.rows, size, buffer.data());
  if (rgba.empty()) return false;
  // The outputs are set only after every check has passed.
  live = ToThreeChannelImage(rgba);
  reference = ref;
  return true;
}

bool FindOffsetInPictures(const cv::Mat& reference, const cv::Mat& live, const MatchArea areas[3], int& dx,
                          int& dy) {
  if (areas == nullptr || areas[0].y2 <= 0) return false;
  // Area 3 depends on area 2: with y2 values 90, 0, 50 just the first area is used.
  int used = 1;
  if (areas[1].y2 > 0) used = areas[2].y2 > 0 ? 3 : 2;

  AreaRecord records[3];
  for (int i = 0; i < used; ++i) {
    const MatchArea& a = areas[i];
    // The row bounds may come in either order: y1 300 and y2 100 give top 100 and height 200.
    // Columns get no such treatment, so x2 below x1 makes a negative width, which AreaRect
    // refuses.
    const int64_t top = std::min(a.y1, a.y2);
    const int64_t height = std::abs(static_cast<int64_t>(a.y2) - a.y1);
    records[i].area = i;
    if (!AreaRect(a.x1, top, static_cast<int64_t>(a.x2) - a.x1, height, reference, records[i].rect)) return false;
  }
  // Loaded once, so all areas of this call are scored through the same hook even if it is replaced
  // meanwhile.
  const PTZScoreHook hook = g_scoreHook.load();
  for (int i = 0; i < used; ++i) {
    records[i].best = MatchOneArea(live, reference, records[i].rect);
    if (hook) records[i].best.score = hook(i + 1, records[i].best.score);
  }

  // Highest score first; neighbours swap only for a strictly greater later
  // score, so equal scores keep the area order.
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (int i = 0; i + 1 < used; ++i) {
      if (records[i + 1].best.score > records[i].best.score) {
        std::swap(records[i], records[i + 1]);
        swapped = true;
      }
    }
  }

  const AreaRecord& first = records[0];
  // An area cut at x 100 and found at column 130 gives 30: positive values mean the content now
  // lies further right or down.
  int ox = first.best.col - first.rect.x;
  int oy = first.best.row - first.rect.y;
  // With a single area the margin becomes 0, so the dead zone applies whatever it scored.
  const float second = used > 1 ? records[1].best.score : first.best.score;
  const float margin = first.best.score - second;
  // Offset (3, -4) with scores 0.9 and 0.8 is zeroed; with 0.9 and 0.6 it is kept. Offset (5, 0)
  // is kept in both cases, since both directions must be below 5.
  if (std::abs(ox) < kPTZDeadZone && std::abs(oy) < kPTZDeadZone && margin < kPTZScoreMargin) {
    ox = 0;
    oy = 0;
  }
  dx = ox;
  dy = oy;
  return true;
}

bool FindPTZOffset(const wchar_t* path, int channel, const MatchArea areas[3], int& dx, int& dy) {
  try {
    cv::Mat reference, live;
    if (!ReadPTZPictures(path, channel, reference, live)) return false;
    return FindOffsetInPictures(reference, live, areas, dx, dy);
  } catch (const std::exception&) {  // cv::Exception, std::bad_alloc
    return false;
  }
}

bool MatchAreaPoints(const wchar_t* path, MatchArea* areas, int channel, MatchArea* found, int count) {
  if (path == nullptr || channel <= 0 || areas == nullptr || count < 0) return false;
  try {
    cv::Mat reference, live;
    if (!ReadPTZPictures(path, channel, reference, live)) return false;

    std::vector<cv::Rect> rects(static_cast<size_t>(count));
    // Remembers which areas had their rows exchanged, so the result can be turned back to the
    // caller's order.
    std::vector<char> swapped(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
      MatchArea& a = areas[i];
      if (a.y2 < a.y1) {
        std::swap(a.y1, a.y2);
        swapped[i] = 1;
      }
      if (!AreaRect(a.x1, a.y1, static_cast<int64_t>(a.x2) - a.x1, static_cast<int64_t>(a.y2) - a.y1, reference,
                    rects[i]))
        return false;
    }
    // Collected here first, so an exception in a later match leaves `found` untouched.
    std::vector<MatchArea> result(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const PTZBestPlace best = MatchOneArea(live, reference, rects[i]);
      const int bottom = best.row + rects[i].height;
      // A 40 high area found at row 12 gives rows 12 to 52, or 52 to 12 when its bounds were
      // exchanged.
      result[i] = {best.col, swapped[i] ? bottom : best.row, best.col + rects[i].width, swapped[i] ? best.row : bottom};
    }
    if (found) std::copy(result.begin(), result.end(), found);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

KV_API int GetAreaPoint(const wchar_t* referencePath, const MatchArea* areas, int channel, MatchArea* found,
                        int count) {
  if (count <= 0 || areas == nullptr) return -1;
  try {
    // MatchAreaPoints may exchange row bounds in place, so it works on a copy and the caller's
    // const array stays as it was.
    std::vector<MatchArea> copy(areas, areas + count);
    return MatchAreaPoints(referencePath, copy.data(), channel, found, count) ? 0 : -1;
  } catch (const std::exception&) {
    return -1;
  }
}
