// Synthetic scene of the pan-tilt correction tests: a textured colour source
// larger than the picture, a reference picture cut from its middle and saved
// as a file, and live pictures of the same scene seen shifted, pushed into a
// Pelidor display channel.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/PTZCorrect.h"
#include "pelidor/Pelidor.h"
#include "tests/imaging/ImagingTestUtil.h"

struct PTZShift {
  int x;  // content moves right by x ...
  int y;  // ... and down by y
};

class PTZScene {
 public:
  static constexpr int kW = 384, kH = 288;
  static constexpr int kMargin = 48;  // largest shift the source allows
  static constexpr int kBand = kW / 3;

  PTZScene() {
    cv::Mat planes[3] = {TexturedPicture(kW + 2 * kMargin, kH + 2 * kMargin, 21),
                         TexturedPicture(kW + 2 * kMargin, kH + 2 * kMargin, 22),
                         TexturedPicture(kW + 2 * kMargin, kH + 2 * kMargin, 23)};
    cv::merge(planes, 3, source_);
    cv::imwrite(dir_.file("reference.png"), source_(cv::Rect(kMargin, kMargin, kW, kH)));
    referencePath_ = dir_.wfile("reference.png");
    missingPath_ = dir_.wfile("missing.png");
  }

  const wchar_t* reference() const { return referencePath_.c_str(); }
  const wchar_t* missing() const { return missingPath_.c_str(); }
  const TempDir& dir() const { return dir_; }

  // Live picture (4 bytes a pixel, byte 3 junk) in which each third of the
  // columns shows the scene moved by its own shift.
  std::vector<uint8_t> Live(const PTZShift bands[3], int width = kW, int height = kH) const {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const PTZShift& s = bands[std::min(x / kBand, 2)];
        const int sx = std::clamp(kMargin + x - s.x, 0, source_.cols - 1);
        const int sy = std::clamp(kMargin + y - s.y, 0, source_.rows - 1);
        const cv::Vec3b& p = source_.at<cv::Vec3b>(sy, sx);
        uint8_t* q = &out[(static_cast<size_t>(y) * width + x) * 4];
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
        q[3] = static_cast<uint8_t>(x * 7 + y);
      }
    return out;
  }
  std::vector<uint8_t> Live(PTZShift all) const {
    const PTZShift bands[3] = {all, all, all};
    return Live(bands);
  }

 private:
  TempDir dir_;
  cv::Mat source_;
  std::wstring referencePath_;
  std::wstring missingPath_;
};

// A fixture base whose suite shares one scene, made before its first test
// and destroyed after its last.
template <class Base>
class PTZSceneSuite : public Base {
 protected:
  static void SetUpTestSuite() { scene_ = new PTZScene; }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }

  static inline PTZScene* scene_ = nullptr;
};

// A CCD picture channel of Pelidor, closed with the object.
class PTZChannel {
 public:
  PTZChannel() : handle_(CreateChannel(kPelidorKindCcdPicture, 1, 0)) {}
  ~PTZChannel() { CloseChannel(handle_); }
  PTZChannel(const PTZChannel&) = delete;
  PTZChannel& operator=(const PTZChannel&) = delete;
  int handle() const { return handle_; }
  bool Show(const std::vector<uint8_t>& picture) const {
    return MediaSetFrameData(handle_, picture.data(), static_cast<int>(picture.size()), 0) == 0;
  }

 private:
  int handle_;
};

// Areas that lie well inside the three bands, so that a shift of up to 24
// pixels keeps each area's content within its band.
constexpr MatchArea kPTZArea1 = {30, 40, 98, 100};
constexpr MatchArea kPTZArea2 = {158, 150, 226, 210};
constexpr MatchArea kPTZArea3 = {286, 60, 354, 120};
constexpr MatchArea kPTZUnused = {0, 0, 0, 0};
