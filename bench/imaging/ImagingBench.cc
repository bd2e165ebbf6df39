// Cost of one PDF report and of stitching a series of CCD-sized frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imaging/AlarmPDF.h"
#include "imaging/Stitch.h"
#include "platform/Text.h"
#include "tests/imaging/ImagingTestUtil.h"

namespace {

// Fills a fixed-size text field, whose length is deduced from the array. Longer text is cut to N -
// 1 UTF-16 units, which leaves room for the terminator.
template <size_t N>
void Set(char16_t (&field)[N], const std::wstring& text) {
  std::u16string u = plat::WideToUtf16(text);
  size_t n = std::min(u.size(), N - 1);
  std::copy(u.begin(), u.begin() + n, field);
  field[n] = 0;
}

void BM_AlarmPDF(benchmark::State& state) {
  TempDir dir;
  cv::Mat ir;
  cv::cvtColor(TexturedPicture(640, 480, 3), ir, cv::COLOR_GRAY2BGR);
  cv::imwrite(dir.file("IR1.jpg"), ir);
  cv::imwrite(dir.file("V1.jpg"), TexturedPicture(384, 288, 4));
  auto info = std::make_unique<AlarmReportInfo>();
  // Leaves the fields that are not set below at zero.
  std::memset(info.get(), 0, sizeof(AlarmReportInfo));
  Set(info->reportName, L"bench");
  Set(info->irImageFolder, dir.wpath() + L"/");
  Set(info->irImageName, L"IR1");
  Set(info->visibleImageFolder, dir.wpath() + L"/");
  Set(info->visibleImageName, L"V1");
  Set(info->deviceName, L"主变压器 1#");
  Set(info->diagnosis, L"接头温度偏高，建议复测。");
  Set(info->inspector, L"张三");
  const std::wstring folder = dir.wpath() + L"/";
  for (auto _ : state) {
    if (AlarmPDF(folder.c_str(), *info, nullptr, 0) != 0) {
      state.SkipWithError("report not written");
      break;
    }
  }
}
BENCHMARK(BM_AlarmPDF)->Unit(benchmark::kMillisecond);

// 10 frames of 384 x 288, each shifted by 60 to 120 columns, stitched with
// the folder operation's settings (overlaps 30 .. 383, full height).
void BM_Stitch10Frames(benchmark::State& state) {
  const int W = 384, H = 288, kFrames = 10;
  std::vector<int> offsets(1, 0);
  // The steps vary but repeat from run to run: 97, 73, 110 and so on, giving offsets 0, 97, 170,
  // 280. A step of 97 leaves an overlap of 384 - 97 = 287 columns.
  for (int k = 1; k < kFrames; ++k) offsets.push_back(offsets.back() + 60 + (k * 37) % 61);
  cv::Mat src = TexturedPicture(offsets.back() + W, H, 11);
  std::vector<cv::Mat> frames;
  // Cloned so that the rows lie next to each other. A plain view would keep the wide picture's row
  // stride, which AddFrame is not told, as it gets a bare data pointer.
  for (int x : offsets) frames.push_back(src(cv::Rect(x, 0, W, H)).clone());
  for (auto _ : state) {
    // Built anew in each iteration, so setting up is part of the measured cost.
    CStitch stitch;
    int panoW = 0, panoH = 0;
    stitch.Initial(kFrames, W, H, 30, W, H, panoW, panoH);
    for (cv::Mat& f : frames) stitch.AddFrame(f.data);
    int w = 0, h = 0;
    benchmark::DoNotOptimize(stitch.GetPano(w, h));
    // The source ends where the last frame ends, so the panorama has its width exactly if the
    // recovered offsets add up.
    if (w != src.cols) state.SkipWithError("overlaps not recovered");
  }
}
BENCHMARK(BM_Stitch10Frames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
