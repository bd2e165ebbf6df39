// Sums of absolute differences of byte rows, for the stitcher's search.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Sum of |a[i] - b[i]| for i < n over `rows` row pairs, the rows of `a`
// lying `aStep` bytes apart and those of `b` `bStep` bytes apart. Every row
// must be readable for kRowSadSlack bytes past n; those bytes do not count.
using RowsSadFn = uint64_t (*)(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep, int rows,
                               int n);
constexpr int kRowSadSlack = 32;

// The fastest kernel this processor runs (AVX2 when it has it, else SSE2,
// else plain code); the choice is made once.
RowsSadFn PickRowsSad();
// Every kernel this processor runs, the plain one first.
std::vector<RowsSadFn> RowsSadKernels();
