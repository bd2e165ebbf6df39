#include "imaging/StitchSad.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint64_t RowsSadPlain(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep, int rows, int n) {
  uint64_t sum = 0;
  for (int r = 0; r < rows; ++r, a += aStep, b += bStep) {
    for (int i = 0; i < n; ++i) sum += static_cast<uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  }
  return sum;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// From kKeep + 32 - k: k bytes set, then clear ones.
alignas(64) const uint8_t kKeep[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint64_t RowsSadSse2(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep, int rows, int n) {
  const int full = n & ~15;
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 32 - (n - full)));
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < rows; ++r, a += aStep, b += bStep) {
    for (int i = 0; i < full; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
    }
    if (full < n) {
      const __m128i x = _mm_and_si128(keep, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + full)));
      const __m128i y = _mm_and_si128(keep, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + full)));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
    }
  }
  return static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(acc, 8)));
}

__attribute__((target("avx2"))) uint64_t RowsSadAvx2(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b,
                                                     ptrdiff_t bStep, int rows, int n) {
  const int full = n & ~31;
  const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep + 32 - (n - full)));
  __m256i acc = _mm256_setzero_si256();
  for (int r = 0; r < rows; ++r, a += aStep, b += bStep) {
    for (int i = 0; i < full; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(x, y));
    }
    if (full < n) {
      const __m256i x = _mm256_and_si256(keep, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + full)));
      const __m256i y = _mm256_and_si256(keep, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + full)));
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(x, y));
    }
  }
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(s, 8)));
}

}  // namespace

RowsSadFn PickRowsSad() {
  static const RowsSadFn pick = __builtin_cpu_supports("avx2") ? RowsSadAvx2 : RowsSadSse2;
  return pick;
}

std::vector<RowsSadFn> RowsSadKernels() {
  std::vector<RowsSadFn> kernels{RowsSadPlain, RowsSadSse2};
  if (__builtin_cpu_supports("avx2")) kernels.push_back(RowsSadAvx2);
  return kernels;
}
#else
RowsSadFn PickRowsSad() { return RowsSadPlain; }

std::vector<RowsSadFn> RowsSadKernels() { return {RowsSadPlain}; }
#endif
