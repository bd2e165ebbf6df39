// Test inputs for the LZW codec: realistic thermal frames and an MSB-first
// code packer written from the stream description.
#pragma once
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace lzwtest {

constexpr int kWidth = 384;
constexpr int kHeight = 288;
constexpr int kFrameBytes = kWidth * kHeight * 2;  // 221184

enum class Scene { Gradient, Noise, HotSpots };

// Deterministic 64-bit generator (splitmix64), the same on every library.
struct SplitMix {
  uint64_t state;
  explicit SplitMix(uint64_t seed) : state(seed) {}
  uint64_t operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Near-normal noise of `tenths` / 10 counts deviation: twelve uniforms
  // of 12 bits summed, in integers only.
  int Noise(int tenths) {
    int64_t sum = 0;
    for (int k = 0; k < 12; ++k) sum += static_cast<int64_t>((*this)() >> 52);
    return static_cast<int>((sum - 12 * 2048) * tenths / 40960);
  }
};

// One 16-bit little-endian raw frame: a smooth background around 7500
// counts, optional sensor noise and hot spots. Integer arithmetic only, so
// the bytes are the same with every compiler and library.
inline std::vector<uint8_t> ThermalFrame(Scene scene, unsigned seed = 1) {
  SplitMix rng(seed);
  const int tenths = scene == Scene::Noise ? 60 : 8;
  std::vector<uint8_t> f(kFrameBytes);
  int64_t spots[4][3];
  for (auto& s : spots) {
    s[0] = static_cast<int64_t>(rng() % kWidth);
    s[1] = static_cast<int64_t>(rng() % kHeight);
    const int64_t r = 20 + static_cast<int64_t>(rng() % 40);
    s[2] = 2 * r * r;
  }
  for (int y = 0; y < kHeight; ++y) {
    // A triangle wave of 150 counts and a period of 250 rows.
    const int phase = y % 250;
    const int wave = (phase < 125 ? phase : 250 - phase) * 300 / 125 - 150;
    for (int x = 0; x < kWidth; ++x) {
      int64_t v = 7500 + 300 * x / kWidth + wave;
      if (scene == Scene::HotSpots) {
        for (auto& s : spots) {
          const int64_t d2 = (x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1]);
          const int64_t q = s[2] + d2;
          v += 2500 * s[2] * s[2] / (q * q);
        }
      }
      if (scene != Scene::Gradient) v += rng.Noise(tenths);
      const uint16_t p = static_cast<uint16_t>(v);
      const size_t i = 2 * (static_cast<size_t>(y) * kWidth + x);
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
