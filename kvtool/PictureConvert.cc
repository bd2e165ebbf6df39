#include "kvtool/PictureConvert.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kvtool {

namespace {

inline uint8_t Luma(const uint8_t* px) {
  return static_cast<uint8_t>(((66 * px[2] + 129 * px[1] + 25 * px[0] + 128) >> 8) + 16);
}

// Columns [from, width) of one pair of rows; `from` even.
void PlainRows(const uint8_t* s0, const uint8_t* s1, int from, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
               uint8_t* v) {
  for (int x = from; x < width; ++x) {
    y0[x] = Luma(s0 + 4 * x);
    y1[x] = Luma(s1 + 4 * x);
  }
  for (int x = from / 2; x < width / 2; ++x) {
    const uint8_t* a = s0 + 8 * x;
    const uint8_t* b = s1 + 8 * x;
    const int blue = a[0] + a[4] + b[0] + b[4];
    const int green = a[1] + a[5] + b[1] + b[5];
    const int red = a[2] + a[6] + b[2] + b[6];
    // Sums of four: a quarter of the weights, and 128 + 0.5 kept positive.
    u[x] = static_cast<uint8_t>((-38 * red - 74 * green + 112 * blue + 131584) >> 10);
    v[x] = static_cast<uint8_t>((112 * red - 94 * green - 18 * blue + 131584) >> 10);
  }
}

#if defined(__x86_64__)
// Y of 4 pixels (16 bytes) as 32-bit lanes, before the rounding shift.
inline __m128i LumaSums(__m128i px, __m128i weights) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), weights);  // B G, R A of pixels 0, 1
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), weights);  // pixels 2, 3
  const __m128 a = _mm_castsi128_ps(lo), b = _mm_castsi128_ps(hi);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// 16 luma bytes from 16 pixels.
inline __m128i Luma16(const uint8_t* s) {
  const __m128i weights = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
  const __m128i round = _mm_set1_epi32(128 + (16 << 8));
  __m128i q[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    q[k] = _mm_srai_epi32(_mm_add_epi32(LumaSums(px, weights), round), 8);
  }
  return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

// U or V of 4 blocks of 2 x 2 from the block sums (B, G, R, A per 16-bit
// lane, two blocks per register).
inline __m128i Chroma4(__m128i sums01, __m128i sums23, __m128i weights) {
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(sums01, weights));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(sums23, weights));
  const __m128i total = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                      _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  return _mm_srai_epi32(_mm_add_epi32(total, _mm_set1_epi32(131584)), 10);
}

// B, G, R, A sums of the 2 x 2 blocks of 4 pixels of two rows (8 bytes
// of each row per block pair): blocks 0 and 1 as 16-bit lanes.
inline __m128i BlockSums(__m128i row0, __m128i row1) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(row0, zero), _mm_unpacklo_epi8(row1, zero));  // pixels 0, 1
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(row0, zero), _mm_unpackhi_epi8(row1, zero));  // pixels 2, 3
  // Pixel 0 + 1 into lanes 0..3, pixel 2 + 3 into lanes 4..7.
  const __m128i left = _mm_unpacklo_epi64(lo, hi);
  const __m128i right = _mm_unpackhi_epi64(lo, hi);
  return _mm_add_epi16(left, right);
}
#endif

}  // namespace

void BgraToI420Plain(const uint8_t* src, ptrdiff_t stride, int width, int height, uint8_t* const planes[3],
                     const int linesize[3]) {
  for (int r = 0; r + 1 < height; r += 2) {
    const uint8_t* s0 = src + r * stride;
    PlainRows(s0, s0 + stride, 0, width, planes[0] + static_cast<ptrdiff_t>(r) * linesize[0],
              planes[0] + static_cast<ptrdiff_t>(r + 1) * linesize[0],
              planes[1] + static_cast<ptrdiff_t>(r / 2) * linesize[1],
              planes[2] + static_cast<ptrdiff_t>(r / 2) * linesize[2]);
  }
}

void BgraToI420(const uint8_t* src, ptrdiff_t stride, int width, int height, uint8_t* const planes[3],
                const int linesize[3]) {
#if defined(__x86_64__)
  const __m128i uWeights = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i vWeights = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  for (int r = 0; r + 1 < height; r += 2) {
    const uint8_t* s0 = src + r * stride;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = planes[0] + static_cast<ptrdiff_t>(r) * linesize[0];
    uint8_t* y1 = planes[0] + static_cast<ptrdiff_t>(r + 1) * linesize[0];
    uint8_t* u = planes[1] + static_cast<ptrdiff_t>(r / 2) * linesize[1];
    uint8_t* v = planes[2] + static_cast<ptrdiff_t>(r / 2) * linesize[2];
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s1 + 4 * x;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), Luma16(a));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), Luma16(b));
      __m128i sums[4];
      for (int k = 0; k < 4; ++k) {
        sums[k] = BlockSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k)));
      }
      // 8 blocks: U and V as 32-bit lanes, packed to bytes.
      const __m128i u8 = _mm_packs_epi32(Chroma4(sums[0], sums[1], uWeights), Chroma4(sums[2], sums[3], uWeights));
      const __m128i v8 = _mm_packs_epi32(Chroma4(sums[0], sums[1], vWeights), Chroma4(sums[2], sums[3], vWeights));
      const __m128i uv = _mm_packus_epi16(u8, v8);  // 8 U bytes, then 8 V bytes
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
    }
    if (x < width) PlainRows(s0, s1, x, width, y0, y1, u, v);
  }
#else
  BgraToI420Plain(src, stride, width, height, planes, linesize);
#endif
}

}  // namespace kvtool
