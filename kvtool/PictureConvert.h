// BGRA to planar 4:2:0 YUV for the H.264 encoder: the limited range of
// BT.601, the chroma of each 2 x 2 block from its mean colour, in integers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvtool {

// Converts width x height pixels (even sizes). Source rows lie `stride`
// bytes apart (negative for a picture stored bottom row first); the Y, U
// and V planes have the row steps of `linesize`. SSE2 on x86-64, plain code
// elsewhere; both give the same bytes.
void BgraToI420(const uint8_t* src, ptrdiff_t stride, int width, int height, uint8_t* const planes[3],
                const int linesize[3]);
// The plain code alone.
void BgraToI420Plain(const uint8_t* src, ptrdiff_t stride, int width, int height, uint8_t* const planes[3],
                     const int linesize[3]);

}  // namespace kvtool
