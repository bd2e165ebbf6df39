/*
 * Writes a pixel buffer to disk through one of three writers, picked by the lower-cased extension
 * of the path. OpenCV encodes the common formats, giflib gets pixels reduced to a fixed colour
 * cube, and the raw format is a short header followed by the untouched rows. SavePicture rejects
 * null or empty pictures first, so the writers rely on a valid buffer and positive sizes. The GIF
 * and raw writers delete their file when a write or the final close fails.
 */
#include "pelidor/Snapshot.h"

#include <gif_lib.h>

#include <cstdio>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace pelidor {

namespace {

// Colour cube levels: 6 red, 7 green, 6 blue = 252 entries.
constexpr int kRed = 6, kGreen = 7, kBlue = 6;

// Nearest of `levels` evenly spaced steps: v 128 with 6 levels gives (128 * 5 + 127) / 255 = 3,
// which LevelValue turns back into (3 * 255 + 2) / 5 = 153.
int Level(uint8_t v, int levels) { return (v * (levels - 1) + 127) / 255; }
uint8_t LevelValue(int l, int levels) { return static_cast<uint8_t>((l * 255 + (levels - 1) / 2) / (levels - 1)); }

bool SaveWithOpenCv(const std::string& path, const uint8_t* bgrx, int width, int height) {
  try {
    // The Mat wraps the caller's pixels without copying; the cast only satisfies its constructor,
    // as src is just read.
    cv::Mat src(height, width, CV_8UC4, const_cast<uint8_t*>(bgrx));
    cv::Mat bgr;
    cv::cvtColor(src, bgr, cv::COLOR_BGRA2BGR);
    return cv::imwrite(path, bgr);
  } catch (const std::exception&) {
    return false;
  }
}

bool SaveGif(const std::string& path, const uint8_t* bgrx, int width, int height) {
  // GIF stores width and height in 16-bit fields.
  if (width > 0xFFFF || height > 0xFFFF) return false;
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  if (!map) return false;
  // The cube fills entries 0 to 251; the last four stay black and no pixel refers to them.
  for (int i = 0; i < 256; ++i) map->Colors[i] = GifColorType{0, 0, 0};
  for (int r = 0; r < kRed; ++r)
    for (int g = 0; g < kGreen; ++g)
      for (int b = 0; b < kBlue; ++b) {
        // Must match the index computed for each pixel below. The top colour is (5 * 7 + 6) * 6 +
        // 5 = 251.
        GifColorType& c = map->Colors[(r * kGreen + g) * kBlue + b];
        c.Red = LevelValue(r, kRed);
        c.Green = LevelValue(g, kGreen);
        c.Blue = LevelValue(b, kBlue);
      }
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) {
    GifFreeMapObject(map);
    return false;
  }
  bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<size_t>(width));
  for (int y = 0; ok && y < height; ++y) {
    const uint8_t* p = bgrx + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, p += 4)
      line[x] =
          static_cast<GifPixelType>((Level(p[2], kRed) * kGreen + Level(p[1], kGreen)) * kBlue + Level(p[0], kBlue));
    ok = EGifPutLine(gif, line.data(), width) == GIF_OK;
  }
  // Closing writes the trailer and flushes, so its failure counts as a failed save. The map is
  // still owned here and is freed separately.
  if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
  GifFreeMapObject(map);
  if (!ok) std::remove(path.c_str());
  return ok;
}

void PutU32(std::FILE* f, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

bool SaveQiv(const std::string& path, const uint8_t* bgrx, int width, int height) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return false;
  std::fwrite("QIV1", 1, 4, f);
  PutU32(f, static_cast<uint32_t>(width));
  PutU32(f, static_cast<uint32_t>(height));
  size_t bytes = static_cast<size_t>(width) * height * 4;
  bool ok = std::fwrite(bgrx, 1, bytes, f) == bytes;
  // The header writes are not checked one by one; the stream's error flag is sticky and reports
  // them here.
  ok = !std::ferror(f) && ok;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace

std::string FileExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/a.b/file" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool SavePicture(const std::string& path, const uint8_t* bgrx, int width, int height) {
  if (!bgrx || width <= 0 || height <= 0) return false;
  std::string ext = FileExtension(path);
  if (ext == "jpg" || ext == "jpeg" || ext == "bmp" || ext == "png") return SaveWithOpenCv(path, bgrx, width, height);
  if (ext == "gif") return SaveGif(path, bgrx, width, height);
  if (ext == "qiv") return SaveQiv(path, bgrx, width, height);
  return false;
}

}  // namespace pelidor
