#include "imaging/Stitch.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/ImagingText.h"
#include "imaging/StitchFolder.h"
#include "imaging/StitchSad.h"
#include "kvtool/CLogger.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {

// One line of GBK text on standard output.
void ConsoleLine(const std::wstring& text) {
  std::string line = plat::WideToGbk(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string AnsiPath(const wchar_t* text) {
  std::unique_ptr<char[]> narrow(WideToAnsi(text, AnsiUse::Path));
  // A failed conversion becomes an empty string, because std::string must not be built from a null
  // pointer.
  return narrow ? std::string(narrow.get()) : std::string();
}

// Writes a gray picture of w x h pixels whose rows lie `step` bytes apart.
bool WriteGray(const unsigned char* buf, int w, int h, int step, const std::string& path) {
  try {
    if (!buf || w <= 0 || h <= 0) return false;
    cv::Mat pic(h, w, CV_8UC1);
    // Copied row by row because the source rows may be wider than the picture: a panorama with 900
    // of 1500 columns filled still has rows 1500 bytes apart.
    for (int r = 0; r < h; ++r) std::memcpy(pic.ptr(r), buf + static_cast<size_t>(r) * step, w);
    return cv::imwrite(path, pic);
  } catch (const std::exception& e) {
    CLogger::Error(L"%s() line %d: %S", L"WriteGray", __LINE__, e.what());
    return false;
  }
}

double DepthRange(int depth) {
  switch (depth) {
    case CV_8U: return 255.0;
    case CV_16U: return 65535.0;
    case CV_32F:
    case CV_64F: return 1.0;
    default: return 0.0;  // signed integers: values kept as they are
  }
}

// Converts `src` to `type` (depth scaled between the usual ranges, channels
// through the matching colour conversion).
cv::Mat ConvertToType(const cv::Mat& src, int type) {
  cv::Mat pic = src;
  int depth = CV_MAT_DEPTH(type);
  if (pic.depth() != depth) {
    double from = DepthRange(pic.depth()), to = DepthRange(depth);
    // From 16 to 8 bits the factor is 255 / 65535, so 65535 becomes 255; from 8 bits to float it
    // is 1 / 255. A range of 0 on either side leaves the values unscaled.
    double scale = (from > 0 && to > 0) ? to / from : 1.0;
    cv::Mat converted;
    pic.convertTo(converted, depth, scale);
    pic = converted;
  }
  int have = pic.channels(), want = CV_MAT_CN(type);
  if (have == want) return pic;
  // Stays -1 for channel counts with no colour conversion here, such as 2, which then go through
  // mixChannels.
  int code = -1;
  if (have == 1 && want == 3) code = cv::COLOR_GRAY2BGR;
  else if (have == 1 && want == 4) code = cv::COLOR_GRAY2BGRA;
  else if (have == 3 && want == 1) code = cv::COLOR_BGR2GRAY;
  else if (have == 3 && want == 4) code = cv::COLOR_BGR2BGRA;
  else if (have == 4 && want == 1) code = cv::COLOR_BGRA2GRAY;
  else if (have == 4 && want == 3) code = cv::COLOR_BGRA2BGR;
  cv::Mat out;
  if (code >= 0) {
    cv::cvtColor(pic, out, code);
  } else {
    // Other channel counts: each wanted channel from the nearest one present.
    out.create(pic.size(), type);
    // Source and target channel numbers in turn. From 2 channels to 4 the pairs are 0-0, 1-1, 1-2,
    // 1-3, so the last source channel fills the remaining ones.
    std::vector<int> pairs;
    for (int k = 0; k < want; ++k) {
      pairs.push_back(k < have ? k : have - 1);
      pairs.push_back(k);
    }
    cv::mixChannels(&pic, 1, &out, 1, pairs.data(), want);
  }
  return out;
}

// Steps shared by both folder operations: the source folder, the
// destination's folder and the file list. 0 or the failing result code.
int OpenFolder(const wchar_t* srcFolder, const wchar_t* dstFile, std::vector<std::wstring>& files,
               std::string& dstPath) {
  // The order of the checks decides which code is returned when several things are wrong: source,
  // then destination, then an empty list.
  if (!srcFolder) return -2;
  std::wstring src = plat::FixSeparators(std::wstring(srcFolder));
  if (!StitchFolderExists(src)) return -2;
  if (!dstFile) return -3;
  dstPath = plat::FixSeparators(AnsiPath(dstFile));
  size_t slash = dstPath.rfind('/');
  // "pano.png" gives ".", "/pano.png" gives "/", and "/a/pano.png" gives "/a". The folder must
  // already exist; it is not created.
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : dstPath.substr(0, slash);
  if (!StitchFolderExists(plat::Utf8ToWide(folder))) return -3;
  files = StitchListFiles(src);
  if (files.empty()) return -4;
  return 0;
}

// The first picture fixes the cell size and the pixel type of the canvas. Later pictures must
// match the size, while a different type is converted.
int ConnectFolder(const wchar_t* srcFolder, wchar_t* dstFile) {
  std::vector<std::wstring> files;
  std::string dstPath;
  int rc = OpenFolder(srcFolder, dstFile, files, dstPath);
  if (rc != 0) return rc;
  cv::Mat first = cv::imread(AnsiPath(files[0].c_str()), cv::IMREAD_UNCHANGED);
  if (first.empty()) return -1;
  const int w = first.cols, h = first.rows;
  // Multiplied in 64 bits before the int product below, which could otherwise overflow with many
  // wide pictures.
  if (static_cast<int64_t>(w) * static_cast<int64_t>(files.size()) > INT_MAX) return -1;
  cv::Mat canvas = cv::Mat::zeros(h, w * static_cast<int>(files.size()), first.type());
  for (size_t k = 0; k < files.size(); ++k) {
    cv::Mat pic = cv::imread(AnsiPath(files[k].c_str()), cv::IMREAD_UNCHANGED);
    if (pic.empty() || pic.cols != w || pic.rows != h) return -1;
    if (pic.type() != canvas.type()) pic = ConvertToType(pic, canvas.type());
    // Picture k fills columns k * w up to (k + 1) * w - 1: with w 640, picture 2 covers 1280 to
    // 1919. The view must already have the picture's size and type for the copy to land in the
    // canvas, hence the two checks above.
    pic.copyTo(canvas(cv::Rect(static_cast<int>(k) * w, 0, w, h)));
  }
  return cv::imwrite(dstPath, canvas) ? 0 : -1;
}

int StitchFolder(const wchar_t* srcFolder, wchar_t* dstFile) {
  std::vector<std::wstring> files;
  std::string dstPath;
  int rc = OpenFolder(srcFolder, dstFile, files, dstPath);
  if (rc != 0) return rc;
  cv::Mat first = cv::imread(AnsiPath(files[0].c_str()), cv::IMREAD_GRAYSCALE);
  if (first.empty()) return -1;
  const int w = first.cols, h = first.rows;
  if (files.size() > static_cast<size_t>(INT_MAX)) return -1;
  CStitch stitch;
  int panoW = 0, panoH = 0;
  // A minimum overlap height of h makes the matcher compare full height only, so the pictures are
  // not shifted vertically. The overlap is at least 30 columns, so pictures narrower than that are
  // refused.
  if (!stitch.Initial(static_cast<int>(files.size()), w, h, 30, w, h, panoW, panoH)) return -1;
  for (const std::wstring& file : files) {
    cv::Mat pic = cv::imread(AnsiPath(file.c_str()), cv::IMREAD_GRAYSCALE);
    if (pic.empty() || pic.cols != w || pic.rows != h) return -1;
    // AddFrame expects rows packed w bytes apart; a clone has no padding.
    if (!pic.isContinuous()) pic = pic.clone();
    if (!stitch.AddFrame(pic.data)) return -1;
  }
  int width = 0, height = 0;
  unsigned char* pano = stitch.GetPano(width, height);
  // The row distance is the allocated width panoW, not the filled width. The buffer belongs to
  // `stitch`, so it is written before that object goes out of scope.
  return WriteGray(pano, width, height, panoW, dstPath) ? 0 : -1;
}

// Runs a folder operation; an exception becomes -1.
template <typename Fn>
int Guarded(const wchar_t* tag, Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    CLogger::Error(L"%s() line %d: %S", tag, __LINE__, e.what());
  } catch (...) {
    CLogger::Error(L"%s() line %d: unknown exception", tag, __LINE__);
  }
  return -1;
}

}  // namespace

CStitch::CStitch()
    : W_frame(0), H_frame(0), maxOverlapW(0), minOverlapW(0), minOverlapH(0), nframe(0), nAdded(0),
      panoBuf(nullptr), panoRows(nullptr), curWidth(0), curHeight(0), panoW(0), panoH(0) {}

CStitch::~CStitch() { UnInitial(); }

// Delegating to the default constructor first gives null buffers, so the UnInitial call inside the
// assignment has nothing stale to free.
CStitch::CStitch(const CStitch& other) : CStitch() { *this = other; }

CStitch& CStitch::operator=(const CStitch& other) {
  if (this == &other) return *this;
  unsigned char* buf = nullptr;
  unsigned char** rows = nullptr;
  if (other.panoBuf) {
    size_t size = static_cast<size_t>(other.panoW) * static_cast<size_t>(other.panoH);
    // The new buffers are allocated before the old ones are released, so a failed allocation
    // leaves this object's panorama in place.
    buf = new unsigned char[size ? size : 1];
    std::memcpy(buf, other.panoBuf, size);
    rows = new unsigned char*[other.panoH > 0 ? other.panoH : 1];
    // The row pointers are rebuilt for the new buffer; copied ones would point into the other
    // object's memory.
    for (int r = 0; r < other.panoH; ++r) rows[r] = buf + static_cast<size_t>(r) * other.panoW;
  }
  UnInitial();
  W_frame = other.W_frame;
  H_frame = other.H_frame;
  maxOverlapW = other.maxOverlapW;
  minOverlapW = other.minOverlapW;
  minOverlapH = other.minOverlapH;
  nframe = other.nframe;
  nAdded = other.nAdded;
  panoBuf = buf;
  panoRows = rows;
  curWidth = other.curWidth;
  curHeight = other.curHeight;
  panoW = other.panoW;
  panoH = other.panoH;
  return *this;
}

bool CStitch::Initial(int nframe_, int W_frame_, int H_frame_, int minOverlapW_, int maxOverlapW_,
                      int minOverlapH_, int& panoW_, int& panoH_) {
  const wchar_t* refusal = nullptr;
  if (nframe_ < 0) refusal = L"帧数 nframe应大于0";
  else if (W_frame_ < 0) refusal = L"单帧宽度 W_frame应大于0";
  else if (H_frame_ < 0) refusal = L"单帧高度 H_frame应大于0";
  else if (minOverlapW_ < 0 || minOverlapW_ > W_frame_) refusal = L"最小重叠区域宽度应大于0， 小于图像宽度";
  else if (maxOverlapW_ < 0 || maxOverlapW_ > W_frame_) refusal = L"最大重叠区域宽度应大于0， 小于图像宽度";
  else if (maxOverlapW_ < minOverlapW_) refusal = L"最大重叠区域宽度应大于最小重叠区域宽度";
  else if (minOverlapH_ < 0 || minOverlapH_ > H_frame_) refusal = L"最小重叠区域高度大于0，小于图像高度";
  if (refusal) {
    ConsoleLine(refusal);
    return false;
  }
  // The widest result, with every overlap at its minimum: 10 frames of 640 with 30 shared columns
  // need 6400 - 270 = 6130. Fun_Match never returns a smaller overlap, so curWidth cannot pass
  // this width.
  int64_t width = static_cast<int64_t>(nframe_) * W_frame_ - static_cast<int64_t>(minOverlapW_) * (nframe_ - 1);
  if (width > INT_MAX) return false;
  size_t size = static_cast<size_t>(width) * static_cast<size_t>(H_frame_);
  // Zero filled, so places no frame covers stay black. A size of 0 still gets one byte, because
  // AddFrame takes a null panoBuf to mean not initialised.
  unsigned char* buf = new (std::nothrow) unsigned char[size ? size : 1]();
  unsigned char** rows = new (std::nothrow) unsigned char*[H_frame_ > 0 ? H_frame_ : 1];
  if (!buf || !rows) {
    delete[] buf;
    delete[] rows;
    return false;
  }
  // Reached only when both allocations succeeded; a refused call keeps the earlier panorama and
  // its settings.
  UnInitial();
  nframe = nframe_;
  W_frame = W_frame_;
  H_frame = H_frame_;
  minOverlapW = minOverlapW_;
  maxOverlapW = maxOverlapW_;
  minOverlapH = minOverlapH_;
  nAdded = 0;
  panoW = static_cast<int>(width);
  panoH = H_frame_;
  panoW_ = panoW;
  panoH_ = panoH;
  panoBuf = buf;
  panoRows = rows;
  for (int r = 0; r < panoH; ++r) panoRows[r] = panoBuf + static_cast<size_t>(r) * panoW;
  curWidth = 0;
  // The height is fixed here and does not grow when frames lie higher or lower.
  curHeight = H_frame;
  return true;
}

bool CStitch::AddFrame(unsigned char* frame) {
  if (!frame) {
    ConsoleLine(L"图像帧" + std::to_wstring(nAdded) + L"的图像内容为空");
    return false;
  }
  if (!panoBuf || nAdded >= nframe) return false;
  // The first frame has nothing to be matched against and is copied to the left edge.
  if (nAdded == 0) {
    for (int r = 0; r < H_frame; ++r) std::memcpy(panoRows[r], frame + static_cast<size_t>(r) * W_frame, W_frame);
    curWidth = W_frame;
  } else {
    std::vector<unsigned char*> rows(H_frame > 0 ? H_frame : 1);
    for (int r = 0; r < H_frame; ++r) rows[r] = frame + static_cast<size_t>(r) * W_frame;
    int overlapW = 0, sharedRows = 0;
    bool lowerSense = true;
    // Matching comes first because it measures from curWidth, which Fun_Stitch moves on.
    Fun_Match(rows.data(), overlapW, sharedRows, lowerSense);
    Fun_Stitch(rows.data(), overlapW, sharedRows, lowerSense);
  }
  ++nAdded;
  return true;
}

// Exhaustive search on a grid of every fifth row and column. The sampled
// columns are first gathered into packed rows: one copy of the frame, and
// five of the panorama's right edge, one per column phase, so that the
// sum of each candidate is taken a row at a time by a SIMD kernel. These
// copies serve the search only: the frame is still blended and appended
// from its row pointers, never copied. The candidates are then compared in
// their original order over the exact sums, since the truncated `best`
// makes the choice depend on that order.
bool CStitch::Fun_Match(unsigned char** frameRows, int& overlapW, int& sharedRows, bool& lowerSense) {
  int64_t best = 255;
  overlapW = minOverlapW;
  sharedRows = minOverlapH;
  lowerSense = true;
  if (minOverlapW >= maxOverlapW || minOverlapH > H_frame) return true;

  // Widths below maxOverlapW take at most `samples` columns each.
  const int samples = (maxOverlapW + 4) / 5;
  const int step = samples + kRowSadSlack;
  std::vector<uint8_t> frame(static_cast<size_t>(H_frame) * step, 0);
  for (int r = 0; r < H_frame; ++r) {
    uint8_t* dst = frame.data() + static_cast<size_t>(r) * step;
    for (int j = 0; j < samples && 5 * j < W_frame; ++j) dst[j] = frameRows[r][5 * j];
  }
  // Phase q holds the panorama columns edge + q, edge + q + 5, ... below
  // curWidth, edge being the leftmost column any width reaches.
  const int edge = curWidth - maxOverlapW;
  const size_t phaseSize = static_cast<size_t>(H_frame) * step;
  std::vector<uint8_t> pano(5 * phaseSize, 0);
  for (int q = 0; q < 5; ++q) {
    for (int r = 0; r < H_frame; ++r) {
      uint8_t* dst = pano.data() + q * phaseSize + static_cast<size_t>(r) * step;
      const unsigned char* src = panoRows[r];
      for (int t = 0, c = edge + q; c < curWidth; ++t, c += 5) dst[t] = src[c];
    }
  }

  const RowsSadFn rowsSad = PickRowsSad();
  const ptrdiff_t rowStep = 5 * static_cast<ptrdiff_t>(step);
  for (int pass = 0; pass < 2; ++pass) {
    const bool lower = pass == 0;
    for (int w = minOverlapW; w < maxOverlapW; ++w) {
      // Column curWidth - w is sample (maxOverlapW - w) / 5 of its phase.
      const int q = (maxOverlapW - w) % 5;
      const uint8_t* panoPhase = pano.data() + q * phaseSize + (maxOverlapW - w) / 5;
      const int n = (w + 4) / 5;
      for (int h = minOverlapH; h <= H_frame; ++h) {
        // Lower: panorama rows from H - h against frame rows from 0;
        // upper: panorama rows from 0 against frame rows from H - h.
        const int panoRow = lower ? H_frame - h : 0;
        const int frameRow = lower ? 0 : H_frame - h;
        const int64_t sum = static_cast<int64_t>(
            rowsSad(panoPhase + static_cast<size_t>(panoRow) * step, rowStep,
                    frame.data() + static_cast<size_t>(frameRow) * step, rowStep, (h + 4) / 5, n));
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

// With 480 rows of which 400 are shared, the lower sense puts frame rows 0 to 399 on panorama rows
// 80 to 479, and the upper sense puts frame rows 80 to 479 on rows 0 to 399. Frame rows outside
// the shared part are dropped, and the new columns stay black there.
bool CStitch::Fun_Stitch(unsigned char** frameRows, int overlapW, int sharedRows, bool lowerSense) {
  for (int k = 0; k < sharedRows; ++k) {
    unsigned char* p = lowerSense ? panoRows[H_frame - sharedRows + k] : panoRows[k];
    const unsigned char* f = lowerSense ? frameRows[k] : frameRows[H_frame - sharedRows + k];
    unsigned char* blend = p + (curWidth - overlapW);
    for (int i = 0; i < overlapW; ++i) {
      // The frame's weight rises from left to right: over 4 columns it is 0, 0.25, 0.5, 0.75. At
      // column 1, panorama 100 and frame 200 give 125. This hides the seam.
      double b = static_cast<double>(i) / overlapW;
      blend[i] = static_cast<unsigned char>(static_cast<int>(b * f[i] + (1.0 - b) * blend[i]));
    }
    std::memcpy(p + curWidth, f + overlapW, W_frame - overlapW);
  }
  // Moved only after the loop, since each row is placed by the old width. A 640 wide frame with
  // 100 shared columns adds 540.
  curWidth += W_frame - overlapW;
  return true;
}

void CStitch::SavePano(char* path) {
  std::string file = path ? plat::FixSeparators(std::string(path)) : std::string();
  // Before the first frame curWidth is 0, so WriteGray refuses and the failure is logged.
  if (!WriteGray(panoBuf, curWidth, curHeight, panoW, file)) {
    CLogger::Error(L"%s() line %d: cannot write the panorama (%d x %d) to \"%s\"", L"CStitch::SavePano", __LINE__,
                   curWidth, curHeight, plat::Utf8ToWide(file).c_str());
  }
}

// The object keeps ownership: the pointer is valid until the next Initial, UnInitial or
// assignment, or until the object is destroyed. It is null before Initial.
unsigned char* CStitch::GetPano(int& width, int& height) {
  width = curWidth;
  height = curHeight;
  return panoBuf;
}

bool CStitch::GetSeletePano(int start, int count, unsigned char* destination) {
  if (start < 0) {
    ConsoleLine(L"起始位置应该大于0");
    return false;
  }
  // Added in 64 bits, so a large start and count cannot wrap round and pass the test.
  if (static_cast<int64_t>(start) + count > curWidth) {
    ConsoleLine(L"选中的区域超过全景图范围");
    return false;
  }
  if (count < 0 || (!destination && count > 0 && curHeight > 0)) return false;
  // The destination is packed, with rows `count` bytes apart rather than panoW.
  for (int r = 0; r < curHeight; ++r)
    std::memcpy(destination + static_cast<size_t>(r) * count, panoRows[r] + start, count);
  return true;
}

// Safe to repeat, because the pointers are null afterwards. The frame sizes are left as they were;
// the null panoBuf is what makes AddFrame refuse.
void CStitch::UnInitial() {
  delete[] panoBuf;
  delete[] panoRows;
  panoBuf = nullptr;
  panoRows = nullptr;
  nAdded = 0;
  curWidth = 0;
  curHeight = 0;
}

int CStitch::PicConnect(const wchar_t* srcFolder, wchar_t* dstFile) {
  return Guarded(L"CStitch::PicConnect", [&] { return ConnectFolder(srcFolder, dstFile); });
}

// Works on a stitcher of its own inside StitchFolder, so a panorama held by this object is not
// touched.
int CStitch::StitchImage(const wchar_t* srcFolder, wchar_t* dstFile) {
  return Guarded(L"CStitch::StitchImage", [&] { return StitchFolder(srcFolder, dstFile); });
}

KV_API int ConnectPic(const wchar_t* srcFolder, wchar_t* dstFile) {
  CStitch stitch;
  return stitch.PicConnect(srcFolder, dstFile);
}

KV_API int StitchPic(const wchar_t* srcFolder, wchar_t* dstFile) {
  CStitch stitch;
  return stitch.StitchImage(srcFolder, dstFile);
}
