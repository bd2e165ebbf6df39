// The simulated station's site: a substation drawn once, larger than any
// view, seen by the simulated IR camera and the synthetic CCD camera through
// the simulated head's pan and tilt.
//
// A view aimed at (pan, tilt) head units is centred on scene pixel
// (kAimX + pan x kPixelsPerUnit, kAimY - tilt x kPixelsPerUnit): panning right
// moves the content left, tilting up moves it down. The scene wraps around
// in pan (a full turn is Width() / kPixelsPerUnit units); above and below it
// the top and bottom rows go on.
#pragma once
#include <cstdint>
#include <vector>

namespace site {

constexpr double kPixelsPerUnit = 3.0;
constexpr int kAimX = 380;  // scene pixel at the centre of the view at (0, 0)
constexpr int kAimY = 400;

class CSiteScene {
 public:
  // The one scene, drawn on first use. Thread safe; the scene never changes.
  static const CSiteScene& Get();

  int Width() const { return width_; }
  int Height() const { return height_; }

  // Scene pixel of the top-left corner of a width x height view.
  static void ViewOrigin(double pan, double tilt, int width, int height, int* x, int* y);

  // The view as 3-byte pixels {B, G, R}, rows packed.
  void ViewBgr(double pan, double tilt, int width, int height, uint8_t* bgr) const;
  // The view as YUYV pairs (BT.601, video range), rows of width x 2 bytes;
  // width is even.
  void ViewYuyv(double pan, double tilt, int width, int height, uint8_t* yuyv) const;
  // The view as 16-bit thermal samples: cold sky, warm equipment and hot
  // spots fixed on it.
  void ViewThermal(double pan, double tilt, int width, int height, uint16_t* samples) const;

  CSiteScene(const CSiteScene&) = delete;
  CSiteScene& operator=(const CSiteScene&) = delete;

 private:
  CSiteScene();
  // Copies a view out of a plane of `bytes`-byte pixels.
  void Cut(const uint8_t* plane, int bytes, double pan, double tilt, int width, int height, uint8_t* out) const;

  int width_, height_;
  std::vector<uint8_t> bgr_;       // width x height x 3
  std::vector<uint8_t> yuv_;       // width x height x 3: Y, U, V
  std::vector<uint16_t> thermal_;  // width x height
};

}  // namespace site
