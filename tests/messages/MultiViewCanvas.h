// The relay's multi-view picture as its section-9 encoder sees it: a
// 384 x 576 BGRA canvas, the rendered IR view (a real-sized thermal frame in
// false colour) above the CCD view.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/kvtool/TestPictures.h"
#include "tests/messages/LzwTestUtil.h"

namespace lzwtest {

inline std::vector<uint8_t> MultiViewCanvas(int t) {
  std::vector<uint8_t> canvas(static_cast<size_t>(kWidth) * kHeight * 2 * 4);
  // The same scene each frame, with the sensor's noise of that frame.
  static const std::vector<uint8_t> scene = ThermalFrame(Scene::HotSpots, 100);
  std::vector<uint8_t> raw = scene;
  SplitMix rng(static_cast<uint64_t>(t) + 1);
  for (size_t i = 0; i < raw.size(); i += 2) {
    const int v = (raw[i] | raw[i + 1] << 8) + rng.Noise(8);
    raw[i] = static_cast<uint8_t>(v);
    raw[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  int lo = 65535, hi = 0;
  for (size_t i = 0; i < raw.size(); i += 2) {
    const int v = raw[i] | raw[i + 1] << 8;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  for (int p = 0; p < kWidth * kHeight; ++p) {
    const int v = raw[2 * p] | raw[2 * p + 1] << 8;
    const int g = hi > lo ? (v - lo) * 255 / (hi - lo) : 0;
    uint8_t* px = canvas.data() + 4 * static_cast<size_t>(p);
    px[0] = static_cast<uint8_t>(g < 128 ? 2 * g : 255 - 2 * (g - 128));  // blue rises, then falls
    px[1] = static_cast<uint8_t>(g * g / 255);
    px[2] = static_cast<uint8_t>(std::min(255, 2 * g));
    px[3] = 0xFF;
  }
  const std::vector<uint8_t> ccd = kvtest::NaturalBgra(kWidth, kHeight, t);
  std::copy(ccd.begin(), ccd.end(), canvas.begin() + static_cast<ptrdiff_t>(kWidth) * kHeight * 4);
  return canvas;
}

}  // namespace lzwtest
