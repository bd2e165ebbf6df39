// A frozen copy of the panorama stitcher's search and blend as they stood
// before the search was sped up: the benchmarks' baseline and the tests'
// oracle for the panorama's bytes. Do not change it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace stitchtest {

class FrozenStitch {
 public:
  FrozenStitch(int nframe, int W, int H, int minOverlapW, int maxOverlapW, int minOverlapH)
      : W_frame(W), H_frame(H), maxOverlapW(maxOverlapW), minOverlapW(minOverlapW), minOverlapH(minOverlapH),
        panoW(nframe * W - minOverlapW * (nframe - 1)), pano(static_cast<size_t>(panoW) * H), panoRows(H) {
    for (int r = 0; r < H; ++r) panoRows[r] = pano.data() + static_cast<size_t>(r) * panoW;
  }

  void AddFrame(unsigned char* frame) {
    if (curWidth == 0) {
      for (int r = 0; r < H_frame; ++r) std::memcpy(panoRows[r], frame + static_cast<size_t>(r) * W_frame, W_frame);
      curWidth = W_frame;
      return;
    }
    std::vector<unsigned char*> rows(H_frame > 0 ? H_frame : 1);
    for (int r = 0; r < H_frame; ++r) rows[r] = frame + static_cast<size_t>(r) * W_frame;
    int overlapW = 0, sharedRows = 0;
    bool lowerSense = true;
    Fun_Match(rows.data(), overlapW, sharedRows, lowerSense);
    Fun_Stitch(rows.data(), overlapW, sharedRows, lowerSense);
  }

  // Filled columns; rows are PanoW() bytes apart.
  const unsigned char* Pano(int& width) const {
    width = curWidth;
    return pano.data();
  }
  int PanoW() const { return panoW; }

 private:
  bool Fun_Match(unsigned char** frameRows, int& overlapW, int& sharedRows, bool& lowerSense) {
    int64_t best = 255;
    overlapW = minOverlapW;
    sharedRows = minOverlapH;
    lowerSense = true;
    for (int pass = 0; pass < 2; ++pass) {
      const bool lower = pass == 0;
      for (int w = minOverlapW; w < maxOverlapW; ++w) {
        for (int h = minOverlapH; h <= H_frame; ++h) {
          int64_t sum = 0;
          int panoRow = lower ? H_frame - h : 0;
          int frameRow = lower ? 0 : H_frame - h;
          for (int k = 0; k < h; k += 5) {
            const unsigned char* p = panoRows[panoRow + k] + (curWidth - w);
            const unsigned char* f = frameRows[frameRow + k];
            for (int c = 0; c < w; c += 5) sum += std::abs(static_cast<int>(p[c]) - static_cast<int>(f[c]));
          }
          int64_t area = static_cast<int64_t>(h) * w;
          if (static_cast<double>(sum) * 25.0 < static_cast<double>(area * best)) {
            best = sum * 25 / area;
            overlapW = w;
            sharedRows = h;
            lowerSense = lower;
          }
        }
      }
    }
    return true;
  }

  bool Fun_Stitch(unsigned char** frameRows, int overlapW, int sharedRows, bool lowerSense) {
    for (int k = 0; k < sharedRows; ++k) {
      unsigned char* p = lowerSense ? panoRows[H_frame - sharedRows + k] : panoRows[k];
      const unsigned char* f = lowerSense ? frameRows[k] : frameRows[H_frame - sharedRows + k];
      unsigned char* blend = p + (curWidth - overlapW);
      for (int i = 0; i < overlapW; ++i) {
        double b = static_cast<double>(i) / overlapW;
        blend[i] = static_cast<unsigned char>(static_cast<int>(b * f[i] + (1.0 - b) * blend[i]));
      }
      std::memcpy(p + curWidth, f + overlapW, W_frame - overlapW);
    }
    curWidth += W_frame - overlapW;
    return true;
  }

  int W_frame, H_frame, maxOverlapW, minOverlapW, minOverlapH;
  int panoW;
  std::vector<unsigned char> pano;
  std::vector<unsigned char*> panoRows;
  int curWidth = 0;
};

}  // namespace stitchtest
