// Saving a channel picture to a file.
#pragma once
#include <cstdint>
#include <string>

namespace pelidor {

// Writes width x height 4-byte pixels (B, G, R, unused; rows from the top) to
// `path` (UTF-8, "/" separators) in the format its extension names: .jpg,
// .jpeg, .bmp, .png (OpenCV), .gif (giflib, 6 x 7 x 6 colour cube) or .qiv.
// False for another extension or a failed write; never throws.
bool SavePicture(const std::string& path, const uint8_t* bgrx, int width, int height);

// Lower-case extension of the file name in `path` without the dot, "" when none.
std::string FileExtension(const std::string& path);

}  // namespace pelidor
