// The BGRA to 4:2:0 conversion: the SIMD path gives the plain code's bytes
// for every width around its block of 16, both row orders and every colour,
// and pure colours give their BT.601 values (in the usual 8-bit integer
// weights: pure green is 144).
#include <gtest/gtest.h>

#include <vector>

#include "kvtool/PictureConvert.h"
#include "tests/kvtool/TestPictures.h"

namespace {

struct Planes {
  std::vector<uint8_t> y, u, v;
  uint8_t* p[3];
  int line[3];
  Planes(int w, int h) : y(static_cast<size_t>(w + 8) * h, 0xEE), u(static_cast<size_t>(w / 2 + 8) * h / 2, 0xEE),
                         v(u.size(), 0xEE) {
    p[0] = y.data(), p[1] = u.data(), p[2] = v.data();
    line[0] = w + 8, line[1] = w / 2 + 8, line[2] = w / 2 + 8;
  }
  bool operator==(const Planes& o) const { return y == o.y && u == o.u && v == o.v; }
};

TEST(PictureConvert, SimdMatchesThePlainCode) {
  for (int w : {2, 14, 16, 18, 30, 32, 46, 384}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(w);
      const int h = 6;
      std::vector<uint8_t> bgra = kvtest::NoiseBytes(static_cast<size_t>(w) * h * 4, static_cast<uint32_t>(w));
      const ptrdiff_t stride = reverse ? -4 * w : 4 * w;
      const uint8_t* src = reverse ? bgra.data() + static_cast<size_t>(4 * w) * (h - 1) : bgra.data();
      Planes a(w, h), b(w, h);
      kvtool::BgraToI420(src, stride, w, h, a.p, a.line);
      kvtool::BgraToI420Plain(src, stride, w, h, b.p, b.line);
      EXPECT_TRUE(a == b);
    }
  }
}

TEST(PictureConvert, KnownColours) {
  struct Case {
    uint8_t b, g, r;
    uint8_t y, u, v;
  } cases[] = {{0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
               {0, 255, 0, 144, 54, 34},  {255, 0, 0, 41, 240, 110}};
  for (const Case& c : cases) {
    const int w = 32, h = 2;
    std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = c.b, bgra[i + 1] = c.g, bgra[i + 2] = c.r, bgra[i + 3] = 0xFF;
    Planes p(w, h);
    kvtool::BgraToI420(bgra.data(), 4 * w, w, h, p.p, p.line);
    EXPECT_EQ(p.y[0], c.y);
    EXPECT_EQ(p.y[static_cast<size_t>(p.line[0]) + w - 1], c.y);
    EXPECT_EQ(p.u[w / 2 - 1], c.u);
    EXPECT_EQ(p.v[0], c.v);
  }
}

}  // namespace
