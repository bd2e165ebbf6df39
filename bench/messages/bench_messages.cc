// Codec speed on a 384 x 288 16-bit thermal frame, and one dispatcher
// period (LZW, H.264 and the packet) end to end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "kvtool/FFmpegH264.h"
#include "messages/CLZW.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "platform/Tick.h"
#include "tests/kvtool/TestPictures.h"
#include "tests/messages/LzwFrozenDecoder.h"
#include "tests/messages/LzwFrozenEncoder.h"
#include "tests/messages/LzwTestUtil.h"

namespace {

// Holds three synthetic frames, built once on the first call and shared by the benchmarks, which
// fetch them before their timed loops. The two LZW benchmarks reuse one codec and preallocated
// buffers, so the loop holds little but the codec call. The dispatcher benchmark keeps one
// FrameDispatcher through all iterations, between loading and freeing the FFmpeg library.
const std::vector<uint8_t>& Frame(lzwtest::Scene scene) {
  // The order must follow the numeric values of Scene, because the cast below is the index.
  static std::vector<uint8_t> frames[3] = {lzwtest::ThermalFrame(lzwtest::Scene::Gradient),
                                           lzwtest::ThermalFrame(lzwtest::Scene::Noise, 2),
                                           lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, 3)};
  return frames[static_cast<int>(scene)];
}

void BM_LzwCompress(benchmark::State& state) {
  const auto& frame = Frame(static_cast<lzwtest::Scene>(state.range(0)));
  std::vector<uint8_t> out(frame.size());
  CLZW codec;
  int len = 0;
  for (auto _ : state) {
    codec.Compress(frame.data(), static_cast<int>(frame.size()), out.data(), static_cast<int>(out.size()), len);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
  // Size after compression in percent, from the last iteration: 110592 bytes out of 221184 give
  // 50.
  state.counters["ratio_pct"] = 100.0 * len / frame.size();
}
BENCHMARK(BM_LzwCompress)->Arg(0)->Arg(1)->Arg(2)->ArgName("scene");

// The compressor as it was before its dictionary was rebuilt: the baseline.
void BM_LzwCompressFrozen(benchmark::State& state) {
  const auto& frame = Frame(static_cast<lzwtest::Scene>(state.range(0)));
  std::vector<uint8_t> out(frame.size());
  lzwtest::FrozenLzwEncoder codec;
  int len = 0;
  for (auto _ : state) {
    codec.Compress(frame.data(), static_cast<int>(frame.size()), out.data(), static_cast<int>(out.size()), len);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_LzwCompressFrozen)->Arg(0)->Arg(1)->Arg(2)->ArgName("scene");

void BM_LzwExpand(benchmark::State& state) {
  const auto& frame = Frame(static_cast<lzwtest::Scene>(state.range(0)));
  // The stream gets twice the frame plus 16 bytes, since a scene may grow under LZW; the output
  // needs exactly one frame.
  std::vector<uint8_t> stream(2 * frame.size() + 16), out(frame.size());
  CLZW codec;
  int len = 0;
  codec.Compress(frame.data(), static_cast<int>(frame.size()), stream.data(), static_cast<int>(stream.size()), len);
  int produced = 0;
  for (auto _ : state) {
    codec.Expand(stream.data(), len, out.data(), static_cast<int>(out.size()), produced);
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_LzwExpand)->Arg(0)->Arg(1)->Arg(2)->ArgName("scene");

// The expander as it was before its refill and copies were widened.
void BM_LzwExpandFrozen(benchmark::State& state) {
  const auto& frame = Frame(static_cast<lzwtest::Scene>(state.range(0)));
  std::vector<uint8_t> stream(2 * frame.size() + 16), out(frame.size());
  CLZW codec;
  int len = 0;
  codec.Compress(frame.data(), static_cast<int>(frame.size()), stream.data(), static_cast<int>(stream.size()), len);
  lzwtest::FrozenLzwDecoder frozen;
  int produced = 0;
  for (auto _ : state) {
    frozen.Expand(stream.data(), len, out.data(), static_cast<int>(out.size()), produced);
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_LzwExpandFrozen)->Arg(0)->Arg(1)->Arg(2)->ArgName("scene");

// One period as the station runs it: both deliveries, the tick that moves
// the writer on, the start of the next period and the sending thread's share.
void BM_DispatcherPeriod(benchmark::State& state) {
  CFFmpeg_H264::LoadFFmpegLib();
  SetCcdSourceRunning(true);
  SetUsbIrSourceRunning(true);
  {
    // The inner block destroys the dispatcher before the sources are switched off and the library
    // is freed.
    FrameDispatcher d;
    const auto& ir = Frame(lzwtest::Scene::HotSpots);
    std::vector<std::vector<uint8_t>> windows;
    // Converted ahead of the loop so that making the pictures is not timed.
    for (int t = 0; t < 8; ++t) windows.push_back(kvtest::BgraToYuy2(kvtest::NaturalBgra(384, 288, t), 384, 288));
    // Starts the first period; later ones are started by the OnTimer that ends each iteration.
    d.OnTimer();
    int t = 0;
    for (auto _ : state) {
      d.PushAdFrame(ir.data(), static_cast<int>(ir.size()), 1.0f);
      // Cycles through the eight windows: iteration 8 takes window 0 again.
      const auto& w = windows[t++ % windows.size()];
      d.PushCcdFrame(w.data(), static_cast<int>(w.size()));
      d.OnTimer();
      d.SendPeriod();
      plat::AdvanceTick(60);
      d.OnTimer();
    }
    state.counters["frames"] = static_cast<double>(d.GetHub().Set().FrameNumber());
  }
  SetCcdSourceRunning(false);
  SetUsbIrSourceRunning(false);
  CFFmpeg_H264::FreeFFmpegLib();
}
BENCHMARK(BM_DispatcherPeriod)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  InitializeInterleaved(&argc, &argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(RatioReporter::kCpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nLZW compress against the frozen compressor, same frame (goal: 1.5 x or more):\n");
  for (const char* scene : {"0", "1", "2"}) {
    reporter.PrintSpeedRatio(std::string("BM_LzwCompress/scene:") + scene,
                             std::string("BM_LzwCompressFrozen/scene:") + scene, "of the frozen compressor");
  }
  printf("LZW expand against the frozen expander, same stream (goal: 1 GB/s or more each):\n");
  for (const char* scene : {"0", "1", "2"}) {
    reporter.PrintSpeedRatio(std::string("BM_LzwExpand/scene:") + scene,
                             std::string("BM_LzwExpandFrozen/scene:") + scene, "of the frozen expander");
  }
  benchmark::Shutdown();
  return 0;
}
