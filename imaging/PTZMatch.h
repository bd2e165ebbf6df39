// Template matching of reference areas in a display channel's live picture,
// the work behind the pan-tilt correction. Any thread; no shared state.
#pragma once
#include <opencv2/core.hpp>

#include "imaging/PTZCorrect.h"

// Dead zone and score margin of FindPTZOffset: an offset below 5 pixels in
// both directions counts as centred unless the best area scored at least
// 0.2f (single precision) above the next one.
constexpr int kPTZDeadZone = 5;
constexpr float kPTZScoreMargin = 0.2f;

// Best place of a template in a score map: the first place, in column-major
// order, of the highest score above 0; column 0, row 0, score 0 otherwise.
struct PTZBestPlace {
  int col = 0;
  int row = 0;
  float score = 0.0f;
};
PTZBestPlace ScanBestPlace(const cv::Mat& scores);

// Scores `area` of `reference` (a view, no copy) over `live` by normalised
// correlation coefficient and scans the map. Both pictures 8-bit 3-channel
// and of one size; the area lies inside.
PTZBestPlace MatchOneArea(const cv::Mat& live, const cv::Mat& reference, const cv::Rect& area);

// Reads the reference picture (colour, 8-bit 3-channel) and the channel's
// live picture, which must be exactly its size at 4 bytes a pixel. False for
// a null path, a channel of 0 or less, a picture that cannot be loaded, a
// live picture of another size or one that changed size between the calls.
bool ReadPTZPictures(const wchar_t* path, int channel, cv::Mat& reference, cv::Mat& live);

// Offset of the best-matching used area (area 1 always; area 2 when its y2 is
// above 0; area 3 when area 2 is used and its y2 is above 0) from its place in
// the reference, zeroed inside the dead zone unless the margin is reached.
// dx, dy written only on success. False for an unused area 1 or an area that
// is empty, larger than the picture or not inside it.
bool FindOffsetInPictures(const cv::Mat& reference, const cv::Mat& live, const MatchArea areas[3], int& dx,
                          int& dy);
// ReadPTZPictures, then FindOffsetInPictures. Never throws.
bool FindPTZOffset(const wchar_t* path, int channel, const MatchArea areas[3], int& dx, int& dy);

// Where each of `count` areas lies. Swaps the row bounds of an area whose y2
// is below its y1 (so callers that need theirs hand a copy); found[i] keeps
// the caller's row order. Every area is checked before any is matched; on
// failure nothing is written. `found` may be null. Never throws.
bool MatchAreaPoints(const wchar_t* path, MatchArea* areas, int channel, MatchArea* found, int count);

// A width x height picture of 4 bytes a pixel over a new copy of the first
// `byteCount` bytes of `buffer`; empty when they are fewer than it needs.
cv::Mat RGBAToIplImage(int width, int height, int byteCount, const void* buffer);
// Channels 0 to 2 of every pixel of a 4-channel picture, in a new picture.
cv::Mat ToThreeChannelImage(const cv::Mat& fourChannel);
