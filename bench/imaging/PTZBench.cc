// Cost of the pan-tilt correction's matching on a 384 x 288 picture with
// three areas, next to bare cv::matchTemplate calls on the same areas in the
// same run. Times are the whole process's CPU; ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench/RatioReporter.h"
#include "imaging/PTZMatch.h"
#include "tests/imaging/PTZTestUtil.h"

namespace {

const MatchArea kAreas[3] = {kPTZArea1, kPTZArea2, kPTZArea3};

cv::Rect RectOf(const MatchArea& a) { return cv::Rect(a.x1, std::min(a.y1, a.y2), a.x2 - a.x1, std::abs(a.y2 - a.y1)); }

// The scene seen moved by (9, -7): the reference file, its decoded picture,
// the live picture in a display channel and as a 3-channel picture.
struct Fixture {
  PTZScene scene;
  PTZChannel channel;
  cv::Mat reference;
  cv::Mat live;
  Fixture() {
    channel.Show(scene.Live(PTZShift{9, -7}));
    ReadPTZPictures(scene.reference(), channel.handle(), reference, live);
  }
};
Fixture& Shared() {
  static Fixture* f = new Fixture;
  return *f;
}

// Baseline: the three score maps and nothing else.
void BM_BareMatchTemplate(benchmark::State& state) {
  Fixture& f = Shared();
  cv::Mat scores[3];
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) cv::matchTemplate(f.live, f.reference(RectOf(kAreas[i])), scores[i], cv::TM_CCOEFF_NORMED);
    benchmark::DoNotOptimize(scores[2].data);
  }
}
BENCHMARK(BM_BareMatchTemplate)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The matching alone: maps, column-major scans, order, dead zone.
void BM_MatchAreas(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    int dx = 0, dy = 0;
    if (!FindOffsetInPictures(f.reference, f.live, kAreas, dx, dy) || dx != 9 || dy != -7) {
      state.SkipWithError("offset not found");
      break;
    }
  }
}
BENCHMARK(BM_MatchAreas)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole FindPTZOffset: reference file loaded, live picture fetched and
// copied, then matched.
void BM_FindPTZOffset(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    int dx = 0, dy = 0;
    if (!FindPTZOffset(f.scene.reference(), f.channel.handle(), kAreas, dx, dy) || dx != 9 || dy != -7) {
      state.SkipWithError("offset not found");
      break;
    }
  }
}
BENCHMARK(BM_FindPTZOffset)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  InitializeInterleaved(&argc, &argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(RatioReporter::kCpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nProcess CPU time against bare cv::matchTemplate of the same areas (goal for the matching: 1.2 or less):\n");
  reporter.PrintTimeRatio("BM_MatchAreas/process_time", "BM_BareMatchTemplate/process_time", "the bare calls");
  reporter.PrintTimeRatio("BM_FindPTZOffset/process_time", "BM_BareMatchTemplate/process_time", "the bare calls");
  benchmark::Shutdown();
  return 0;
}
