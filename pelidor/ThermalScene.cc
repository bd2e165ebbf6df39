/*
 * Produces simulated sensor frames from a background computed once, per-pixel noise and Gaussian
 * hot spots added on top. Spot positions depend only on the frame number, so frames may be
 * rendered in any order, but the noise generator's state carries over from call to call, so
 * repeating a frame number gives different noise.
 */
#include "pelidor/ThermalScene.h"

#include <algorithm>
#include <cmath>

namespace pelidor {

namespace {

struct HotSpot {
  float amplitude;  // sample counts above the background
  float sigma;      // pixels
  float speed;      // radians per frame
  float rx, ry;     // path radii as parts of width and height
  float phase;
};

const HotSpot kSpots[] = {
    {5200.f, 14.f, 0.031f, 0.30f, 0.28f, 0.0f},
    {3800.f, 22.f, -0.019f, 0.22f, 0.33f, 2.1f},
    {2600.f, 8.f, 0.047f, 0.38f, 0.18f, 4.0f},
};

}  // namespace

// The xorshift generator would stay at zero forever, so a zero seed is replaced.
CThermalScene::CThermalScene(int width, int height, uint32_t seed)
    : width_(width), height_(height), noise_(seed ? seed : 0x9E3779B9u) {
  background_.resize(static_cast<size_t>(width) * height);
  const float pi = 3.14159265f;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float v = 7000.f + 1400.f * y / std::max(1, height - 1) + 450.f * std::sin(2.f * pi * x / std::max(1, width)) +
                300.f * std::cos(2.f * pi * y / std::max(1, height) + 0.7f);
      background_[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(v);
    }
}

float CThermalScene::HousingValue(uint32_t frameNo) {
  // Swings between 28.1 and 28.9, one cycle taking about 1571 frames (2 * pi / 0.004).
  return 28.5f + 0.4f * std::sin(static_cast<float>(frameNo) * 0.004f);
}

void CThermalScene::Render(uint32_t frameNo, uint16_t* out) {
  const size_t n = background_.size();
  for (size_t i = 0; i < n; ++i) {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 17;
    noise_ ^= noise_ << 5;
    // Noise is -16 to 16. The background stays above 6000, so the sum cannot go negative.
    int v = background_[i] + static_cast<int>(noise_ % 33) - 16;
    out[i] = static_cast<uint16_t>(v);
  }
  for (const HotSpot& s : kSpots) {
    float a = s.phase + s.speed * static_cast<float>(frameNo);
    float cx = width_ * (0.5f + s.rx * std::cos(a));
    float cy = height_ * (0.5f + s.ry * std::sin(a));
    // Beyond three sigma the bell has fallen to about 1% of its peak (exp(-4.5)), so only this
    // box, clipped to the frame, is visited.
    int r = static_cast<int>(3.f * s.sigma);
    int x0 = std::max(0, static_cast<int>(cx) - r), x1 = std::min(width_ - 1, static_cast<int>(cx) + r);
    int y0 = std::max(0, static_cast<int>(cy) - r), y1 = std::min(height_ - 1, static_cast<int>(cy) + r);
    float k = -0.5f / (s.sigma * s.sigma);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        float dx = x - cx, dy = y - cy;
        uint16_t& p = out[static_cast<size_t>(y) * width_ + x];
        // Overlapping spots add up; the cap keeps the sum from exceeding 16 bits.
        p = static_cast<uint16_t>(std::min(65535.f, p + s.amplitude * std::exp((dx * dx + dy * dy) * k)));
      }
  }
}

}  // namespace pelidor
