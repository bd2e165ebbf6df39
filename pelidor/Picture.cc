/*
 * Turns 16-bit sample frames into false-colour pixels and works out a frame's width and height
 * from its byte count. Both raw renderers hand a sample accessor to one template, which scans the
 * frame for its extremes and then looks each pixel up in a colour table built on first use. The
 * size functions keep no state: the caller passes in the current size, and the outputs are written
 * only when the result is true.
 */
#include "pelidor/Picture.h"

#include <algorithm>

namespace pelidor {

namespace {

struct PaletteTable {
  uint8_t c[256][3];
  PaletteTable() {
    // Key colours {position 0..255, R, G, B}, linearly interpolated.
    static const int keys[][4] = {
        {0, 0, 0, 0},       {38, 30, 0, 90},     {90, 140, 0, 160},    {140, 220, 50, 40},
        {191, 255, 150, 0}, {230, 255, 220, 60}, {255, 255, 255, 255},
    };
    const int n = sizeof(keys) / sizeof(keys[0]);
    for (int k = 0; k + 1 < n; ++k) {
      const int* a = keys[k];
      const int* b = keys[k + 1];
      // Both ends of a span are included, so a key shared by two spans is written twice with the
      // same colour.
      for (int i = a[0]; i <= b[0]; ++i) {
        int span = b[0] - a[0];
        int t = i - a[0];
        for (int ch = 0; ch < 3; ++ch) {
          // Half the span is added to round to nearest. Entry 19 lies midway between keys 0 and
          // 38, so its red is (0 * 19 + 30 * 19 + 19) / 38 = 15.
          int v = (a[1 + ch] * (span - t) + b[1 + ch] * t + span / 2) / span;
          c[i][2 - ch] = static_cast<uint8_t>(v);  // stored B, G, R
        }
      }
    }
  }
};

template <typename Sample>
void Render(Sample sample, int width, int height, uint8_t* out) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (n == 0) return;
  uint16_t lo = 0xFFFF, hi = 0;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v = sample(i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const auto& pal = IronPalette();
  const uint32_t range = hi > lo ? static_cast<uint32_t>(hi - lo) : 0;
  for (size_t i = 0; i < n; ++i) {
    // With lo 1000 and hi 3000, sample 2000 gives (1000 * 255 + 1000) / 2000 = 128. The largest
    // product, 65535 * 255, fits 32 bits. A flat frame has range 0 and takes entry 0 instead of
    // dividing by it.
    uint32_t idx = range ? ((static_cast<uint32_t>(sample(i) - lo) * 255u + range / 2) / range) : 0;
    uint8_t* p = out + i * 4;
    p[0] = pal[idx][0];
    p[1] = pal[idx][1];
    p[2] = pal[idx][2];
    p[3] = 0xFF;
  }
}

struct KnownSize {
  int w, h;
};
// Sizes the cameras and the multi-view pictures of the system deliver.
const KnownSize kKnownSizes[] = {
    {384, 288}, {384, 576}, {640, 480}, {320, 240},  {352, 288},   {704, 576},
    {720, 576}, {640, 512}, {160, 120}, {1280, 720}, {1920, 1080},
};

constexpr int kMaxSide = 8192;

}  // namespace

const uint8_t (&IronPalette())[256][3] {
  static const PaletteTable table;
  return table.c;
}

void RenderRawFrame(const uint8_t* samples, int width, int height, uint8_t* bgrx) {
  // Joining single bytes needs no 2-byte alignment of the buffer and gives the same value on any
  // host.
  Render([samples](size_t i) { return static_cast<uint16_t>(samples[2 * i] | (samples[2 * i + 1] << 8)); }, width,
         height, bgrx);
}

void RenderRawSamples(const uint16_t* samples, int width, int height, uint8_t* bgrx) {
  Render([samples](size_t i) { return samples[i]; }, width, height, bgrx);
}

bool ResolveFrameSize(size_t bytes, int bytesPerPixel, int curWidth, int curHeight, int* width, int* height) {
  if (bytes == 0 || bytesPerPixel <= 0) return false;
  auto area = [bytesPerPixel](int w, int h) {
    return static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(bytesPerPixel);
  };
  // The current size must win because a byte count is ambiguous: 288 x 384 and 384 x 288 have the
  // same area.
  if (curWidth > 0 && curHeight > 0 && area(curWidth, curHeight) == bytes) {
    *width = curWidth;
    *height = curHeight;
    return true;
  }
  for (const KnownSize& k : kKnownSizes) {
    if (area(k.w, k.h) == bytes) {
      *width = k.w;
      *height = k.h;
      return true;
    }
  }
  // Last resort: at width 500 and 2 bytes a pixel a row is 1000 bytes, so 200000 bytes make 200
  // rows. A partial row is refused.
  if (curWidth > 0 && curWidth <= kMaxSide) {
    size_t row = area(curWidth, 1);
    if (bytes % row == 0 && bytes / row <= static_cast<size_t>(kMaxSide)) {
      *width = curWidth;
      *height = static_cast<int>(bytes / row);
      return true;
    }
  }
  return false;
}

bool DefaultKindSize(int frameKind, int* width, int* height) {
  switch (frameKind) {
    case 1:
    case 2:
    case 4:
      *width = 384;
      *height = 288;
      return true;
    case 16:
      *width = 384;
      *height = 576;
      return true;
    default:
      return false;
  }
}

}  // namespace pelidor
