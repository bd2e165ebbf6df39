/*
 * Times H.264 encoding and decoding of 384-pixel-wide test pictures through CFFmpeg_H264, one
 * frame per iteration. Pictures are generated, and for decoding also encoded, before the timed
 * loop, so their cost stays out of the result. Resolution and code type are set on a codec object
 * before it is opened. The timed loops then cycle through the prepared frames for as long as the
 * library asks.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "kvtool/FFmpegH264.h"
#include "tests/kvtool/TestPictures.h"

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

}  // namespace

BENCHMARK_MAIN();
