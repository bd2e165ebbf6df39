// Test inputs for the LZW codec: realistic thermal frames and an MSB-first
// code packer written from the stream description.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace lzwtest {

constexpr int kWidth = 384;
constexpr int kHeight = 288;
constexpr int kFrameBytes = kWidth * kHeight * 2;  // 221184

enum class Scene { Gradient, Noise, HotSpots };

// One 16-bit little-endian raw frame: a smooth background around 7500
// counts, optional sensor noise and hot spots.
inline std::vector<uint8_t> ThermalFrame(Scene scene, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, scene == Scene::Noise ? 6.0 : 0.8);
  std::vector<uint8_t> f(kFrameBytes);
  double spots[4][3];
  for (auto& s : spots) {
    s[0] = rng() % kWidth;
    s[1] = rng() % kHeight;
    s[2] = 20 + rng() % 40;
  }
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double v = 7500 + 300.0 * x / kWidth + 150.0 * std::sin(y / 40.0);
      if (scene == Scene::HotSpots) {
        for (auto& s : spots) {
          double d2 = (x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1]);
          v += 2500.0 * std::exp(-d2 / (2 * s[2] * s[2]));
        }
      }
      if (scene != Scene::Gradient) v += noise(rng);
      uint16_t p = static_cast<uint16_t>(std::lround(v));
      size_t i = 2 * (static_cast<size_t>(y) * kWidth + x);
      f[i] = static_cast<uint8_t>(p);
      f[i + 1] = static_cast<uint8_t>(p >> 8);
    }
  }
  return f;
}

inline std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Packs {code, width} pairs most significant bit first; an incomplete last
// byte is dropped.
inline std::vector<uint8_t> Pack(const std::vector<std::pair<uint32_t, int>>& codes) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int bits = 0;
  for (const auto& c : codes) {
    acc = (acc << c.second) | c.first;
    bits += c.second;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
    acc &= (1ull << bits) - 1;
  }
  return out;
}

}  // namespace lzwtest
