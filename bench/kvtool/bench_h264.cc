#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "kvtool/FFmpegH264.h"
#include "messages/FrameBufferCodecs.h"
#include "tests/kvtool/H264FrozenEncoder.h"
#include "tests/kvtool/TestPictures.h"
#include "tests/messages/MultiViewCanvas.h"

namespace {

constexpr int kFrames = 16;

std::vector<std::vector<uint8_t>> Pictures(int w, int h, int type) {
  std::vector<std::vector<uint8_t>> v;
  for (int t = 0; t < kFrames; ++t) {
    auto p = kvtest::NaturalBgra(w, h, t);
    // The pictures are made as BGRA and converted when the encoder is to be fed YUY2, so both
    // input types show the same scenes.
    v.push_back(type == CFFmpeg_H264::kTypeYUY2 ? kvtest::BgraToYuy2(p, w, h) : p);
  }
  return v;
}

// args: height, code type, bit rate
void BM_Encode(benchmark::State& state) {
  const int w = 384, h = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  auto pics = Pictures(w, h, type);
  CFFmpeg_H264 enc;
  enc.SetResolution(w, h);
  enc.SetCodeType(type);
  if (!enc.OpenEncoder(static_cast<int>(state.range(2)))) state.SkipWithError("no encoder");
  std::vector<uint8_t> out(CFFmpeg_H264::kMaxFrameBytes);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // After the 16th picture the cycle returns to the first, which the encoder sees as a jump in
    // the scene.
    const auto& p = pics[i++ % pics.size()];
    int len = 0;
    enc.EnCode(p.data(), static_cast<int>(p.size()), out.data(), &len);
    // A call that yields no output adds nothing, yet its iteration still counts in the average.
    bytes += static_cast<size_t>(len > 0 ? len : 0);
  }
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const int w = 384, h = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  auto pics = Pictures(w, h, type);
  CFFmpeg_H264 enc;
  enc.SetResolution(w, h);
  enc.SetCodeType(type);
  enc.OpenEncoder(static_cast<int>(state.range(2)));
  // One group of pictures, a key frame then predicted frames, decoded over
  // and over: each pass starts again at its key frame.
  std::vector<std::vector<uint8_t>> stream;
  std::vector<uint8_t> out(CFFmpeg_H264::kMaxFrameBytes);
  for (int t = 0; t < 25; ++t) {
    // 25 frames from 16 pictures: frame 16 uses picture 0 again.
    const auto& p = pics[static_cast<size_t>(t) % pics.size()];
    int len = 0;
    enc.EnCode(p.data(), static_cast<int>(p.size()), out.data(), &len);
    // Copied, because the next call writes to the same output buffer.
    stream.emplace_back(out.begin(), out.begin() + (len > 0 ? len : 0));
  }
  CFFmpeg_H264 dec;
  dec.SetResolution(w, h);
  dec.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
  dec.SetReverse(false);
  dec.OpenDecoder(0);
  size_t i = 0;
  for (auto _ : state) {
    // The decoder keeps its state between iterations, so frames must go in stream order; the 26th
    // iteration starts again at frame 0.
    const auto& f = stream[i++ % stream.size()];
    BYTE* pic = nullptr;
    int picLen = 0;
    benchmark::DoNotOptimize(dec.DeCode(f.data(), static_cast<int>(f.size()), &pic, &picLen));
  }
}

BENCHMARK(BM_Encode)->ArgNames({"h", "type", "rate"})->Args({288, 0, 0})->Args({576, 32, 8192000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->ArgNames({"h", "type", "rate"})->Args({288, 0, 0})->Args({576, 32, 8192000})
    ->Unit(benchmark::kMillisecond);

// The relay's section-9 encoding of one station link: a 384 x 576 canvas
// (the IR view of a real-sized thermal frame above the CCD view) per frame,
// as the relay's multi-view encoder does it and as the frozen one did.
// Counters: the cores it takes at 18 frames a second, the mean PSNR of the
// decoded pictures and the mean frame size.
constexpr int kCanvasFrames = 25;

const std::vector<std::vector<uint8_t>>& Canvases() {
  static const std::vector<std::vector<uint8_t>> v = [] {
    std::vector<std::vector<uint8_t>> c;
    for (int t = 0; t < kCanvasFrames; ++t) c.push_back(lzwtest::MultiViewCanvas(t));
    return c;
  }();
  return v;
}

template <typename Encode>
void Section9(benchmark::State& state, Encode encode) {
  const auto& canvases = Canvases();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(encode(canvases[i++ % canvases.size()]).size());
  // Quality and size over one group of pictures, outside the timing.
  CFFmpeg_H264 dec;
  dec.SetResolution(384, 576);
  dec.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
  dec.OpenDecoder(8192000);
  double psnr = 0, bytes = 0;
  int decoded = 0;
  for (int t = 0; t < kCanvasFrames; ++t) {
    const std::vector<uint8_t>& canvas = canvases[static_cast<size_t>(t)];
    std::vector<uint8_t> frame = encode(canvas);
    bytes += static_cast<double>(frame.size());
    BYTE* pic = nullptr;
    int len = 0;
    if (!frame.empty() && dec.DeCode(frame.data(), static_cast<int>(frame.size()), &pic, &len)) {
      psnr += kvtest::PsnrBgr(canvas.data(), pic, 384 * 576);
      ++decoded;
    }
  }
  state.counters["cores_at_18fps"] =
      benchmark::Counter(1.0 / 18, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["psnr_dB"] = decoded ? psnr / decoded : 0;
  state.counters["bytes_per_frame"] = bytes / kCanvasFrames;
}

void Section9WithPreset(benchmark::State& state, const char* preset) {
  CFFmpeg_H264 enc;
  enc.SetResolution(384, 576);
  enc.SetCodeType(CFFmpeg_H264::kTypeBGRA);
  enc.SetPreset(preset);
  if (!enc.OpenEncoder(8192000)) state.SkipWithError("no encoder");
  std::vector<uint8_t> out(CFFmpeg_H264::kMaxFrameBytes);
  Section9(state, [&](const std::vector<uint8_t>& canvas) {
    int len = 0;
    enc.EnCode(canvas.data(), static_cast<int>(canvas.size()), out.data(), &len);
    return std::vector<uint8_t>(out.begin(), out.begin() + (len > 0 ? len : 0));
  });
}
// The relay's preset, and the others it was chosen from.
void BM_Section9Encode(benchmark::State& state) { Section9WithPreset(state, kMultiViewPreset); }
BENCHMARK(BM_Section9Encode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

const char* const kPresets[] = {"ultrafast", "superfast", "veryfast"};
void BM_Section9EncodePreset(benchmark::State& state) {
  state.SetLabel(kPresets[state.range(0)]);
  Section9WithPreset(state, kPresets[state.range(0)]);
}
BENCHMARK(BM_Section9EncodePreset)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Section9EncodeFrozen(benchmark::State& state) {
  h264test::FrozenBgraEncoder enc(384, 576, 8192000);
  if (!enc.Ok()) state.SkipWithError("no encoder");
  Section9(state, [&](const std::vector<uint8_t>& canvas) { return enc.Encode(canvas.data()); });
}
BENCHMARK(BM_Section9EncodeFrozen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  CFFmpeg_H264::LoadFFmpegLib();
  InitializeInterleaved(&argc, &argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(RatioReporter::kCpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nSection 9 per station link at 18 fps (goal: 0.05 cores or less, PSNR at most 1 dB below the frozen):\n");
  for (const char* name : {"BM_Section9Encode/process_time", "BM_Section9EncodeFrozen/process_time"}) {
    double cores = 0, psnr = 0;
    if (reporter.Counter(name, "cores_at_18fps", &cores) && reporter.Counter(name, "psnr_dB", &psnr))
      printf("%-40s %6.4f cores %6.2f dB\n", name, cores, psnr);
  }
  reporter.PrintTimeRatio("BM_Section9Encode/process_time", "BM_Section9EncodeFrozen/process_time",
                          "of the frozen encoder's CPU");
  benchmark::Shutdown();
  CFFmpeg_H264::FreeFFmpegLib();
  return 0;
}
