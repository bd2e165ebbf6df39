#include "site/SiteScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace site {

namespace {

constexpr int kSceneWidth = 2400;  // a full turn: 800 head units
constexpr int kSceneHeight = 720;
constexpr int kHorizon = 300;
constexpr int kBay = 800;  // three bays of equipment around the turn

// Thermal samples: counts of the IR camera.
constexpr int kSkyTop = 5200, kSkyLow = 6400;
constexpr int kHills = 7000, kGround = 7600, kSteel = 7900, kConcrete = 7800;
constexpr int kTank = 8900, kPorcelain = 8300, kWall = 8100, kWindow = 8700;

// Draws every shape into the visible picture and the thermal plane at once,
// and again one turn to either side, so that shapes across the seam wrap.
class Painter {
 public:
  Painter(cv::Mat& bgr, cv::Mat& thermal) : bgr_(bgr), thermal_(thermal) {}

  template <typename Fn>
  void Both(const cv::Scalar& colour, int temp, Fn draw) {
    for (int turn : {-kSceneWidth, 0, kSceneWidth}) {
      draw(bgr_, colour, turn);
      draw(thermal_, cv::Scalar(temp), turn);
    }
  }
  void Line(cv::Point a, cv::Point b, const cv::Scalar& c, int t, int thick = 1) {
    Both(c, t, [&](cv::Mat& m, const cv::Scalar& v, int dx) {
      cv::line(m, a + cv::Point(dx, 0), b + cv::Point(dx, 0), v, thick, cv::LINE_AA);
    });
  }
  void Box(cv::Point tl, cv::Point br, const cv::Scalar& c, int t) {
    Both(c, t, [&](cv::Mat& m, const cv::Scalar& v, int dx) {
      cv::rectangle(m, tl + cv::Point(dx, 0), br + cv::Point(dx, 0), v, cv::FILLED);
    });
  }
  void Frame(cv::Point tl, cv::Point br, const cv::Scalar& c, int t, int thick = 1) {
    Both(c, t, [&](cv::Mat& m, const cv::Scalar& v, int dx) {
      cv::rectangle(m, tl + cv::Point(dx, 0), br + cv::Point(dx, 0), v, thick);
    });
  }
  void Disc(cv::Point centre, cv::Size axes, const cv::Scalar& c, int t) {
    Both(c, t, [&](cv::Mat& m, const cv::Scalar& v, int dx) {
      cv::ellipse(m, centre + cv::Point(dx, 0), axes, 0, 0, 360, v, cv::FILLED, cv::LINE_AA);
    });
  }
  void Poly(const std::vector<cv::Point>& pts, const cv::Scalar& c, int t) {
    Both(c, t, [&](cv::Mat& m, const cv::Scalar& v, int dx) {
      std::vector<cv::Point> moved(pts);
      for (cv::Point& p : moved) p.x += dx;
      cv::fillPoly(m, std::vector<std::vector<cv::Point>>{moved}, v, cv::LINE_AA);
    });
  }
  void Text(const std::string& s, cv::Point at, double scale, const cv::Scalar& c, int t, int thick = 2) {
    Both(c, t, [&](cv::Mat& m, const cv::Scalar& v, int dx) {
      cv::putText(m, s, at + cv::Point(dx, 0), cv::FONT_HERSHEY_SIMPLEX, scale, v, thick, cv::LINE_AA);
    });
  }

 private:
  cv::Mat& bgr_;
  cv::Mat& thermal_;
};

const cv::Scalar kSteelColour(150, 150, 140), kDarkSteel(95, 95, 90), kPorcelainColour(225, 230, 232),
    kTankColour(70, 110, 85), kConcreteColour(175, 180, 182), kWire(60, 60, 60);

// A lattice tower: tapered legs with cross bracing, two cross-arms with
// insulator strings. Returns the points where the lines hang.
std::vector<cv::Point> Tower(Painter& p, int x, int base, int top) {
  const int halfBase = 46, halfTop = 12;
  auto legX = [&](int y, int side) {
    double f = static_cast<double>(y - top) / (base - top);
    return x + side * static_cast<int>(halfTop + f * (halfBase - halfTop));
  };
  p.Line({legX(base, -1), base}, {legX(top, -1), top}, kDarkSteel, kSteel, 3);
  p.Line({legX(base, 1), base}, {legX(top, 1), top}, kDarkSteel, kSteel, 3);
  for (int y = base; y > top + 20; y -= 40) {
    int y2 = y - 40;
    p.Line({legX(y, -1), y}, {legX(y2, 1), y2}, kSteelColour, kSteel, 1);
    p.Line({legX(y, 1), y}, {legX(y2, -1), y2}, kSteelColour, kSteel, 1);
    p.Line({legX(y, -1), y}, {legX(y, 1), y}, kSteelColour, kSteel, 1);
  }
  std::vector<cv::Point> hang;
  for (int arm : {top + 30, top + 90}) {
    int reach = arm == top + 30 ? 70 : 95;
    p.Line({x - reach, arm}, {x + reach, arm}, kDarkSteel, kSteel, 3);
    p.Line({x - reach, arm}, {legX(arm + 24, -1), arm + 24}, kSteelColour, kSteel, 1);
    p.Line({x + reach, arm}, {legX(arm + 24, 1), arm + 24}, kSteelColour, kSteel, 1);
    for (int side : {-1, 1}) {
      int ix = x + side * (reach - 6);
      for (int k = 0; k < 5; ++k) p.Disc({ix, arm + 5 + k * 5}, {6, 2}, kPorcelainColour, kPorcelain);
      hang.push_back({ix, arm + 30});
    }
  }
  return hang;
}

// A power transformer: tank with radiator fins, conservator, three bushings
// and its name.
void Transformer(Painter& p, int x, int ground, const std::string& name) {
  const int w = 160, h = 110;
  p.Box({x, ground - h}, {x + w, ground}, kTankColour, kTank);
  for (int fx = x + 8; fx < x + w - 4; fx += 9)
    p.Line({fx, ground - h + 14}, {fx, ground - 8}, cv::Scalar(50, 85, 65), kTank - 300, 2);
  p.Box({x - 6, ground}, {x + w + 6, ground + 12}, kConcreteColour, kConcrete);
  p.Box({x + 20, ground - h - 34}, {x + w - 40, ground - h - 12}, cv::Scalar(80, 120, 95), kTank - 200);
  p.Line({x + 40, ground - h - 12}, {x + 40, ground - h}, kDarkSteel, kSteel, 3);
  for (int k = 0; k < 3; ++k) {
    int bx = x + 40 + k * 40;
    for (int d = 0; d < 8; ++d) p.Disc({bx, ground - h - 6 - d * 8}, {9 - d / 3, 3}, kPorcelainColour, kPorcelain);
    p.Box({bx - 3, ground - h - 76}, {bx + 3, ground - h - 66}, kDarkSteel, kSteel);
  }
  p.Box({x + 55, ground - 70}, {x + 105, ground - 40}, cv::Scalar(30, 30, 30), kTank - 100);
  p.Text(name, {x + 60, ground - 46}, 0.8, cv::Scalar(240, 240, 240), kTank);
}

// A column of a breaker or disconnector on its steel support.
void Column(Painter& p, int x, int ground, int height) {
  p.Line({x - 10, ground}, {x - 4, ground - 60}, kDarkSteel, kSteel, 3);
  p.Line({x + 10, ground}, {x + 4, ground - 60}, kDarkSteel, kSteel, 3);
  p.Line({x - 8, ground - 20}, {x + 8, ground - 40}, kSteelColour, kSteel, 1);
  p.Box({x - 12, ground - 66}, {x + 12, ground - 60}, kDarkSteel, kSteel);
  for (int y = ground - 70; y > ground - 60 - height; y -= 7) p.Disc({x, y}, {8, 3}, kPorcelainColour, kPorcelain);
  p.Box({x - 5, ground - 66 - height}, {x + 5, ground - 58 - height}, kDarkSteel, kSteel);
}

// The control building with its windows, door and sign.
void Building(Painter& p, int x, int ground, const std::string& sign) {
  const int w = 150, h = 120;
  p.Box({x, ground - h}, {x + w, ground}, cv::Scalar(150, 175, 200), kWall);
  p.Poly({{x - 10, ground - h}, {x + w / 2, ground - h - 40}, {x + w + 10, ground - h}}, cv::Scalar(60, 60, 150),
         kWall - 300);
  for (int k = 0; k < 3; ++k) {
    int wx = x + 14 + k * 46;
    p.Box({wx, ground - h + 20}, {wx + 28, ground - h + 50}, cv::Scalar(120, 90, 40), kWindow);
    p.Frame({wx, ground - h + 20}, {wx + 28, ground - h + 50}, cv::Scalar(240, 240, 240), kWall, 2);
  }
  p.Box({x + 62, ground - 50}, {x + 90, ground}, cv::Scalar(40, 60, 90), kWall);
  p.Box({x + 20, ground - h + 62}, {x + 130, ground - h + 84}, cv::Scalar(40, 40, 40), kWall);
  p.Text(sign, {x + 30, ground - h + 80}, 0.6, cv::Scalar(0, 220, 255), kWall, 2);
}

// A portal gantry: two posts and a beam with the busbar below.
void Gantry(Painter& p, int x, int ground, int width) {
  for (int px : {x, x + width}) {
    p.Line({px - 8, ground}, {px - 3, ground - 200}, kDarkSteel, kSteel, 3);
    p.Line({px + 8, ground}, {px + 3, ground - 200}, kDarkSteel, kSteel, 3);
    for (int y = ground; y > ground - 190; y -= 25) p.Line({px - 7, y}, {px + 7, y - 25}, kSteelColour, kSteel, 1);
  }
  p.Box({x - 10, ground - 210}, {x + width + 10, ground - 198}, kDarkSteel, kSteel);
  for (int k = 1; k < 4; ++k) {
    int bx = x + k * width / 4;
    for (int d = 0; d < 6; ++d) p.Disc({bx, ground - 192 + d * 6}, {5, 2}, kPorcelainColour, kPorcelain);
    p.Line({bx - 40, ground - 150}, {bx + 40, ground - 150}, kWire, kSteel, 2);
    p.Line({bx, ground - 160}, {bx, ground - 150}, kWire, kSteel, 2);
  }
}

// A sagging line between two points.
void Catenary(Painter& p, cv::Point a, cv::Point b, int sag) {
  cv::Point last = a;
  for (int i = 1; i <= 24; ++i) {
    double t = i / 24.0;
    cv::Point q(static_cast<int>(a.x + (b.x - a.x) * t), static_cast<int>(a.y + (b.y - a.y) * t + 4 * sag * t * (1 - t)));
    p.Line(last, q, kWire, kSteel, 1);
    last = q;
  }
}

struct HotSpot {
  int x, y;       // scene pixel
  float sigma;    // pixels
  float amplitude;
};
// On bushings, a breaker joint and a line clamp: fixed in the scene.
const HotSpot kHotSpots[] = {
    {280, 380, 7.f, 5200.f},   // T1, left bushing
    {1314, 470, 9.f, 3800.f},  // bay 2, middle breaker column
    {1960, 380, 6.f, 4400.f},  // T3, right bushing
    {954, 200, 5.f, 3000.f},   // tower 2, line clamp
};

}  // namespace

const CSiteScene& CSiteScene::Get() {
  static const CSiteScene* scene = new CSiteScene;
  return *scene;
}

CSiteScene::CSiteScene() : width_(kSceneWidth), height_(kSceneHeight) {
  cv::Mat bgr(height_, width_, CV_8UC3), thermal(height_, width_, CV_16UC1);
  // Sky: a gradient with soft clouds; hills on the horizon; gravel below.
  for (int y = 0; y < kHorizon; ++y) {
    double f = static_cast<double>(y) / kHorizon;
    bgr.row(y).setTo(cv::Scalar(235 - 25 * (1 - f), 200 + 25 * f, 150 + 60 * f));
    thermal.row(y).setTo(cv::Scalar(kSkyTop + (kSkyLow - kSkyTop) * f));
  }
  cv::Mat ground = bgr.rowRange(kHorizon, height_);
  ground.setTo(cv::Scalar(120, 140, 150));
  thermal.rowRange(kHorizon, height_).setTo(cv::Scalar(kGround));
  cv::RNG rng(20270104);
  Painter p(bgr, thermal);
  for (int k = 0; k < 18; ++k) {
    int cx = rng.uniform(0, kSceneWidth), cy = rng.uniform(30, 170), rx = rng.uniform(40, 110);
    for (int b = 0; b < 4; ++b)
      p.Disc({cx + (b - 1) * rx / 2, cy + (b % 2) * 8}, {rx / 2, rx / 5}, cv::Scalar(245, 245, 245), kSkyTop + 300);
  }
  std::vector<cv::Point> hills{{0, kHorizon}};
  for (int x = 0; x <= kSceneWidth; x += 20) {
    double a = 2 * M_PI * x / kSceneWidth;
    hills.push_back({x, kHorizon - static_cast<int>(28 + 18 * std::sin(3 * a) + 10 * std::sin(7 * a + 1) +
                                                     6 * std::sin(17 * a + 2))});
  }
  hills.push_back({kSceneWidth, kHorizon});
  p.Poly(hills, cv::Scalar(95, 125, 105), kHills);
  for (int k = 0; k < 2500; ++k) {
    int x = rng.uniform(0, kSceneWidth), y = rng.uniform(kHorizon + 4, kSceneHeight);
    int shade = rng.uniform(-30, 30), r = 1 + (y - kHorizon) / 140;
    p.Disc({x, y}, {r + 1, r}, cv::Scalar(120 + shade, 140 + shade, 150 + shade), kGround + shade * 4);
  }
  p.Box({0, 585}, {kSceneWidth, 610}, cv::Scalar(150, 165, 170), kGround + 100);  // the road
  for (int x = 10; x < kSceneWidth; x += 60) p.Box({x, 596}, {x + 30, 599}, cv::Scalar(230, 230, 230), kGround);

  // Three bays: a tower, a transformer, a breaker, and a building or gantry.
  std::vector<std::vector<cv::Point>> hangs;
  const char* names[] = {"T1", "T2", "T3"};
  for (int b = 0; b < 3; ++b) {
    const int x0 = b * kBay, groundY = 560;
    hangs.push_back(Tower(p, x0 + 90, groundY, 130 + 10 * b));
    Transformer(p, x0 + 240, groundY, names[b]);
    for (int k = 0; k < 3; ++k) Column(p, x0 + 470 + k * 44, groundY, 70 + 10 * (b == 1));
    if (b == 1)
      Gantry(p, x0 + 600, groundY, 150);
    else
      Building(p, x0 + 610, groundY, b == 0 ? "KV-1 CTRL" : "KV-2 RELAY");
    // Fence posts and wire in front.
    for (int x = x0 + 10; x < x0 + kBay; x += 32) p.Line({x, 640}, {x, 600}, kDarkSteel, kSteel, 2);
    p.Line({x0, 606}, {x0 + kBay, 606}, kWire, kSteel, 1);
    p.Line({x0, 622}, {x0 + kBay, 622}, kWire, kSteel, 1);
  }
  for (int b = 0; b < 3; ++b) {
    const std::vector<cv::Point>& from = hangs[b];
    const std::vector<cv::Point>& to = hangs[(b + 1) % 3];
    for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
      cv::Point end = to[i];
      if (b == 2) end.x += kSceneWidth;
      Catenary(p, from[i], end, 45);
    }
    // Drops from the tower to the transformer's bushings.
    for (int k = 0; k < 3; ++k) Catenary(p, from[k % 2 + 2], {b * kBay + 280 + k * 40, 374}, 10);
  }

  // The warmth spreads a little; the hot spots sit on top.
  cv::GaussianBlur(thermal, thermal, cv::Size(5, 5), 1.2);
  for (const HotSpot& s : kHotSpots) {
    int r = static_cast<int>(3 * s.sigma);
    for (int y = std::max(0, s.y - r); y <= std::min(height_ - 1, s.y + r); ++y)
      for (int dx = -r; dx <= r; ++dx) {
        int x = ((s.x + dx) % width_ + width_) % width_;
        float d2 = static_cast<float>(dx * dx + (y - s.y) * (y - s.y));
        uint16_t& v = thermal.at<uint16_t>(y, x);
        v = static_cast<uint16_t>(std::min(65535.f, v + s.amplitude * std::exp(-0.5f * d2 / (s.sigma * s.sigma))));
      }
  }

  bgr_.assign(bgr.data, bgr.data + bgr.total() * 3);
  thermal_.assign(reinterpret_cast<const uint16_t*>(thermal.data),
                  reinterpret_cast<const uint16_t*>(thermal.data) + thermal.total());
  yuv_.resize(bgr_.size());
  for (size_t i = 0; i < bgr_.size(); i += 3) {
    const double b = bgr_[i], g = bgr_[i + 1], r = bgr_[i + 2];
    yuv_[i] = static_cast<uint8_t>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255));
    yuv_[i + 1] = static_cast<uint8_t>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255));
    yuv_[i + 2] = static_cast<uint8_t>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255));
  }
}

void CSiteScene::ViewOrigin(double pan, double tilt, int width, int height, int* x, int* y) {
  *x = static_cast<int>(std::lround(kAimX + pan * kPixelsPerUnit)) - width / 2;
  *y = static_cast<int>(std::lround(kAimY - tilt * kPixelsPerUnit)) - height / 2;
}

void CSiteScene::Cut(const uint8_t* plane, int bytes, double pan, double tilt, int width, int height,
                     uint8_t* out) const {
  int x0, y0;
  ViewOrigin(pan, tilt, width, height, &x0, &y0);
  x0 = (x0 % width_ + width_) % width_;
  for (int r = 0; r < height; ++r) {
    const int sy = std::clamp(y0 + r, 0, height_ - 1);
    const uint8_t* row = plane + static_cast<size_t>(sy) * width_ * bytes;
    uint8_t* dst = out + static_cast<size_t>(r) * width * bytes;
    // Around the turn in as many pieces as the view needs.
    for (int done = 0, x = x0; done < width;) {
      int n = std::min(width - done, width_ - x);
      std::memcpy(dst + static_cast<size_t>(done) * bytes, row + static_cast<size_t>(x) * bytes,
                  static_cast<size_t>(n) * bytes);
      done += n;
      x = 0;
    }
  }
}

void CSiteScene::ViewBgr(double pan, double tilt, int width, int height, uint8_t* bgr) const {
  Cut(bgr_.data(), 3, pan, tilt, width, height, bgr);
}

void CSiteScene::ViewThermal(double pan, double tilt, int width, int height, uint16_t* samples) const {
  Cut(reinterpret_cast<const uint8_t*>(thermal_.data()), 2, pan, tilt, width, height,
      reinterpret_cast<uint8_t*>(samples));
}

void CSiteScene::ViewYuyv(double pan, double tilt, int width, int height, uint8_t* yuyv) const {
  int x0, y0;
  ViewOrigin(pan, tilt, width, height, &x0, &y0);
  x0 = (x0 % width_ + width_) % width_;
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = yuv_.data() + static_cast<size_t>(std::clamp(y0 + r, 0, height_ - 1)) * width_ * 3;
    uint8_t* o = yuyv + static_cast<size_t>(r) * width * 2;
    for (int c = 0; c + 1 < width; c += 2, o += 4) {
      const uint8_t* a = row + static_cast<size_t>((x0 + c) % width_) * 3;
      const uint8_t* b = row + static_cast<size_t>((x0 + c + 1) % width_) * 3;
      o[0] = a[0];
      o[1] = static_cast<uint8_t>((a[1] + b[1] + 1) / 2);
      o[2] = b[0];
      o[3] = static_cast<uint8_t>((a[2] + b[2] + 1) / 2);
    }
  }
}

}  // namespace site
