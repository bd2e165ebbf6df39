// How the analyzer copies: the pieces its stores are made of. Every way
// writes exactly the bytes asked for and reads only the bytes it copies.
// Header and counts are set and cleared in whole 16- or 32-byte stores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace analyzer_pieces {

typedef char Bytes16 __attribute__((vector_size(16), aligned(1), may_alias));
typedef char Bytes32 __attribute__((vector_size(32), aligned(1), may_alias));
typedef long long Words2 __attribute__((vector_size(16), aligned(1), may_alias));
typedef long long Words4 __attribute__((vector_size(32), aligned(1), may_alias));

// The 24 bytes of a header and 8 bytes of counts, as the two 16-byte halves
// of the 32 bytes they fill in the analyzer.
inline Words2 HeaderLow(const char* header) { return *reinterpret_cast<const Words2*>(header); }
inline Words2 HeaderHigh(const char* header, long long counts) {
  long long tail;
  memcpy(&tail, header + 16, sizeof(tail));
  return Words2{tail, counts};
}

// From sizeof(T) to twice as many bytes, as two words that may overlap.
template <class T>
inline void CopyEnds(char* to, const char* from, size_t n) {
  T a, b;
  memcpy(&a, from, sizeof(T));
  memcpy(&b, from + n - sizeof(T), sizeof(T));
  memcpy(to, &a, sizeof(T));
  memcpy(to + n - sizeof(T), &b, sizeof(T));
}

// Up to 256 bytes in pieces from both ends (they overlap in the middle),
// longer ones by memcpy. P gives the 16- and 32-byte pieces.
template <class P>
inline void CopyInPieces(char* to, const char* from, size_t n) {
  if (n > 256) {
    memcpy(to, from, n);
  } else if (n > 128) {
    for (size_t i = 0; i + 32 < n; i += 32) P::Copy32(to + i, from + i);
    P::Copy32(to + n - 32, from + n - 32);
  } else if (n > 64) {
    P::Copy32(to, from);
    P::Copy32(to + 32, from + 32);
    P::Copy32(to + n - 64, from + n - 64);
    P::Copy32(to + n - 32, from + n - 32);
  } else if (n > 32) {
    P::Copy32(to, from);
    P::Copy32(to + n - 32, from + n - 32);
  } else if (n >= 16) {
    P::Copy16(to, from);
    P::Copy16(to + n - 16, from + n - 16);
  } else if (n >= 8) {
    CopyEnds<uint64_t>(to, from, n);
  } else if (n >= 4) {
    CopyEnds<uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The k header bytes at `data` behind the `held` ones, and the header
// bytes held (the int behind the header) set to held + k.
template <class P>
inline void AddHeaderBytes(char* state, const char* data, int held, int k) {
  P::Copy(state + held, data, static_cast<size_t>(k));
  const int now = held + k;
  memcpy(state + 24, &now, sizeof(now));
}

// 16-byte vectors: any build.
struct Narrow {
  static void Copy16(char* to, const char* from) {
    *reinterpret_cast<Bytes16*>(to) = *reinterpret_cast<const Bytes16*>(from);
  }
  static void Copy32(char* to, const char* from) {
    Copy16(to, from);
    Copy16(to + 16, from + 16);
  }
  static void Copy(char* to, const char* from, size_t n) { CopyInPieces<Narrow>(to, from, n); }
  static void SetState(char* state, const char* header, long long counts) {
    *reinterpret_cast<Words2*>(state) = HeaderLow(header);
    *reinterpret_cast<Words2*>(state + 16) = HeaderHigh(header, counts);
  }
  static void ZeroState(char* state) {
    *reinterpret_cast<Words2*>(state) = Words2{0, 0};
    *reinterpret_cast<Words2*>(state + 16) = Words2{0, 0};
  }
  static void AddHeaderBytes(char* state, const char* data, int held, int k) {
    analyzer_pieces::AddHeaderBytes<Narrow>(state, data, held, k);
  }
  static void StartHeader(char* state, const char* data, int k) { AddHeaderBytes(state, data, 0, k); }
};

#if defined(__x86_64__)
// 32-byte vectors: only in code built for AVX2.
struct Wide {
  static void Copy16(char* to, const char* from) { Narrow::Copy16(to, from); }
  static void Copy32(char* to, const char* from) {
    *reinterpret_cast<Bytes32*>(to) = *reinterpret_cast<const Bytes32*>(from);
  }
  static void Copy(char* to, const char* from, size_t n) { CopyInPieces<Wide>(to, from, n); }
  static void SetState(char* state, const char* header, long long counts) {
    *reinterpret_cast<Words4*>(state) =
        __builtin_shufflevector(HeaderLow(header), HeaderHigh(header, counts), 0, 1, 2, 3);
  }
  static void ZeroState(char* state) { *reinterpret_cast<Words4*>(state) = Words4{0, 0, 0, 0}; }
  static void AddHeaderBytes(char* state, const char* data, int held, int k) {
    analyzer_pieces::AddHeaderBytes<Wide>(state, data, held, k);
  }
  static void StartHeader(char* state, const char* data, int k) { AddHeaderBytes(state, data, 0, k); }
};

// The pieces of Wide, and a header completed in masked loads (AVX-512BW
// with VL, and BMI2; only in code built for them).
struct Masked : Wide {
  // In one load and one store of all 32 bytes, so that the next reads of
  // the header are served from that store. The load starts `held` bytes
  // before `data`; those bytes are masked off and never read.
  __attribute__((target("avx512bw,avx512vl,bmi2"))) static inline void AddHeaderBytes(char* state, const char* data,
                                                                                      int held, int k) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state));
    const __mmask32 bytes = _bzhi_u32(~0u, static_cast<unsigned>(k)) << held;
    s = _mm256_mask_loadu_epi8(s, bytes, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(data) - held));
    s = _mm256_mask_mov_epi32(s, 1u << 6, _mm256_set1_epi32(held + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state), s);
  }
  // The same on a cleared state, without reading it.
  __attribute__((target("avx512bw,avx512vl,bmi2"))) static inline void StartHeader(char* state, const char* data,
                                                                                   int k) {
    __m256i s = _mm256_maskz_loadu_epi8(_bzhi_u32(~0u, static_cast<unsigned>(k)), data);
    s = _mm256_mask_mov_epi32(s, 1u << 6, _mm256_set1_epi32(k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state), s);
  }
};
#endif

}  // namespace analyzer_pieces
