// Synthetic thermal scene of the simulated USB IR camera.
#pragma once
#include <cstdint>
#include <vector>

namespace pelidor {

// Smooth background, three hot spots moving on closed paths and a little
// noise, as 16-bit samples. Not thread safe.
class CThermalScene {
 public:
  CThermalScene(int width, int height, uint32_t seed);
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Frame `frameNo` into `out` (width x height samples, host order).
  void Render(uint32_t frameNo, uint16_t* out);
  // Housing temperature the camera reports with frame `frameNo`, in degrees.
  static float HousingValue(uint32_t frameNo);

 private:
  int width_, height_;
  uint32_t noise_;
  std::vector<uint16_t> background_;
};

}  // namespace pelidor
