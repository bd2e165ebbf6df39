// Picture helpers of the channels: false colour, frame geometry.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pelidor {

// 256-entry false-colour palette, {B, G, R} per entry, from black (0) over
// blue, purple, red, orange and yellow to white (255).
const uint8_t (&IronPalette())[256][3];

// Renders width x height 16-bit samples (little-endian bytes) into 4-byte
// pixels: each sample normalised between the frame's minimum and maximum and
// looked up in the palette; a flat frame renders black. Byte 3 is 0xFF.
void RenderRawFrame(const uint8_t* samples, int width, int height, uint8_t* bgrx);
// The same for samples already in host order.
void RenderRawSamples(const uint16_t* samples, int width, int height, uint8_t* bgrx);

// Picture size of `bytes` bytes at `bytesPerPixel`: the current size
// (curWidth x curHeight) when it matches, then the usual camera sizes, then
// rows of the current width. False when none fits.
bool ResolveFrameSize(size_t bytes, int bytesPerPixel, int curWidth, int curHeight, int* width, int* height);

// The size a channel of `frameKind` delivers before its first picture; false
// for kinds without a known size.
bool DefaultKindSize(int frameKind, int* width, int* height);

}  // namespace pelidor
