// Synthetic test pictures shared by the H.264 tests and benchmarks.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace kvtest {

// Small deterministic generator (xorshift32).
struct Rng {
  uint32_t s;
  explicit Rng(uint32_t seed) : s(seed ? seed : 1) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

inline uint8_t Clamp8(double v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<uint8_t>(v + 0.5)); }

// A natural-looking BGRA picture: smooth colour gradients, a few hard-edged
// shapes and mild noise; `t` moves the content a little per frame.
inline std::vector<uint8_t> NaturalBgra(int w, int h, int t, uint32_t seed = 7) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  Rng rng(seed + static_cast<uint32_t>(t) * 7919u);
  const double shift = t * 2.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double fx = (x + shift) / w, fy = static_cast<double>(y) / h;
      double r = 60 + 120 * fx + 30 * std::sin(fy * 6.0);
      double g = 50 + 100 * fy + 40 * std::cos(fx * 5.0);
      double b = 90 + 70 * (1 - fx) * fy;
      // A bright rectangle and a dark disc with sharp edges.
      int rx = (x + t * 2) % w;
      if (rx > w / 5 && rx < w / 5 + w / 4 && y > h / 6 && y < h / 6 + h / 5) {
        r = 220;
        g = 210;
        b = 190;
      }
      double dx = x - w * 0.65, dy = y - h * 0.6 - t;
      if (dx * dx + dy * dy < (h * 0.15) * (h * 0.15)) {
        r = 30;
        g = 40;
        b = 70;
      }
      double n = static_cast<int>(rng.Next() % 7) - 3;  // mild noise, +-3
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = Clamp8(b + n);
      px[1] = Clamp8(g + n);
      px[2] = Clamp8(r + n);
      px[3] = 255;
    }
  }
  return p;
}

// BGRA to packed YUY2 (BT.601, limited range), chroma averaged per pair.
inline std::vector<uint8_t> BgraToYuy2(const std::vector<uint8_t>& bgra, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += 2) {
      double Y[2], U = 0, V = 0;
      for (int k = 0; k < 2; ++k) {
        const uint8_t* px = &bgra[(static_cast<size_t>(y) * w + x + k) * 4];
        double B = px[0], G = px[1], R = px[2];
        Y[k] = 16 + 0.257 * R + 0.504 * G + 0.098 * B;
        U += 128 - 0.148 * R - 0.291 * G + 0.439 * B;
        V += 128 + 0.439 * R - 0.368 * G - 0.071 * B;
      }
      uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 2];
      o[0] = Clamp8(Y[0]);
      o[1] = Clamp8(U / 2);
      o[2] = Clamp8(Y[1]);
      o[3] = Clamp8(V / 2);
    }
  }
  return out;
}

// PSNR over the B, G and R bytes of two BGRA pictures.
inline double PsnrBgr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double se = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      double d = static_cast<double>(a[i * 4 + c]) - b[i * 4 + c];
      se += d * d;
    }
  double mse = se / (pixels * 3.0);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline std::vector<uint8_t> NoiseBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  Rng rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t r = rng.Next();
    for (size_t k = 0; k < 4 && i + k < n; ++k) v[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return v;
}

}  // namespace kvtest
