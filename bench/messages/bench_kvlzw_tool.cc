// The kvlzw tool against the system's compress, each as a whole process on
// the same 44 MB of thermal frames: wall time and the child's CPU time,
// both ways, for kvlzw writing one stream (as compress does) and one stream
// per frame. Ratios of this run are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"

#include "tests/messages/LzwTestUtil.h"

// Writes one set of thermal frames to disk on first use, then times child processes that work on
// it. Each benchmark hands a command line to RunTool, which starts one child per iteration through
// RunProcess and reads ChildCpuSeconds before and after it. The expand benchmarks make their own
// compressed input ahead of the timed loop, so they do not depend on the compress ones having run.
// main prints the speed ratios once the runs are over.
extern char** environ;

namespace {

constexpr int kFrames = 200;  // 44 MB

struct Files {
  std::string dir, frames, kvz, z;
  Files() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/kv_lzwtool_XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    frames = dir + "/frames";
    kvz = dir + "/frames.kvz";
    z = dir + "/frames.Z";
    std::ofstream f(frames, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      // Scenes rotate 0, 1, 2 while the second argument runs from 1 to 200: frame 0 is scene 0
      // with 1, frame 3 is scene 0 with 4.
      auto scene = static_cast<lzwtest::Scene>(i % 3);
      std::vector<uint8_t> frame = lzwtest::ThermalFrame(scene, static_cast<unsigned>(i + 1));
      f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
  ~Files() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Files& TheFiles() {
  static Files f;
  return f;
}

const std::string kSize = std::to_string(static_cast<long long>(kFrames) * lzwtest::kFrameBytes);
const std::string kFrame = std::to_string(lzwtest::kFrameBytes);

// Runs argv with stdin and stdout from/to the given files (empty: inherit);
// true on exit code 0.
bool RunProcess(std::vector<std::string> args, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers lead into args, the by-value copy, which lives until this function returns.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // RUSAGE_CHILDREN counts only children that were waited for; without this wait RunTool's CPU
  // difference would miss the process.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ChildCpuSeconds() {
  // The sum covers all children reaped so far, so callers subtract two readings. With 1.6 s user
  // and 0.5 s system: 1 + 0 + (600000 + 500000) / 1e6 = 2.1.
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void RunTool(benchmark::State& state, const std::vector<std::string>& args, const std::string& in,
             const std::string& out) {
  Files& f = TheFiles();
  (void)f;
  double cpu = 0;
  for (auto _ : state) {
    const double before = ChildCpuSeconds();
    if (!RunProcess(args, in, out)) {
      state.SkipWithError("the process failed (is ncompress installed?)");
      return;
    }
    cpu += ChildCpuSeconds() - before;
  }
  // Uncompressed size in both directions, so compress and expand rates share one scale.
  const double bytes = static_cast<double>(kFrames) * lzwtest::kFrameBytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["cpu_MB_per_s"] = cpu > 0 ? state.iterations() * bytes / cpu / 1e6 : 0;
}

// One stream over the whole file, as compress writes one.
void BM_KvlzwCompress(benchmark::State& state) {
  Files& f = TheFiles();
  RunTool(state, {KVLZW_PATH, "c", f.frames, f.kvz}, "", "");
}
// One stream per frame, as the frame sections carry them.
void BM_KvlzwCompressFramed(benchmark::State& state) {
  Files& f = TheFiles();
  RunTool(state, {KVLZW_PATH, "c", f.frames, f.kvz + ".framed", kFrame}, "", "");
}
void BM_SystemCompress(benchmark::State& state) {
  Files& f = TheFiles();
  RunTool(state, {"compress", "-c"}, f.frames, f.z);
}
void BM_KvlzwExpand(benchmark::State& state) {
  Files& f = TheFiles();
  if (!RunProcess({KVLZW_PATH, "c", f.frames, f.kvz}, "", "")) state.SkipWithError("no stream");
  RunTool(state, {KVLZW_PATH, "x", f.kvz, f.dir + "/out", kSize}, "", "");
}
void BM_KvlzwExpandFramed(benchmark::State& state) {
  Files& f = TheFiles();
  if (!RunProcess({KVLZW_PATH, "c", f.frames, f.kvz + ".framed", kFrame}, "", "")) state.SkipWithError("no stream");
  RunTool(state, {KVLZW_PATH, "x", f.kvz + ".framed", f.dir + "/out", kSize, kFrame}, "", "");
}
void BM_SystemExpand(benchmark::State& state) {
  Files& f = TheFiles();
  if (!RunProcess({"compress", "-c"}, f.frames, f.z)) state.SkipWithError("no stream (is ncompress installed?)");
  RunTool(state, {"compress", "-d", "-c"}, f.z, f.dir + "/out.Z");
}

BENCHMARK(BM_KvlzwCompress)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvlzwCompressFramed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemCompress)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvlzwExpand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvlzwExpandFramed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemExpand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  InitializeInterleaved(&argc, &argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nWhole-process speed against the system's compress (goal: 2 x or more each way):\n");
  printf("one stream, as compress writes:\n");
  reporter.PrintSpeedRatio("BM_KvlzwCompress/real_time", "BM_SystemCompress/real_time", "of compress, compressing");
  reporter.PrintSpeedRatio("BM_KvlzwExpand/real_time", "BM_SystemExpand/real_time", "of compress -d, expanding");
  printf("one stream per frame:\n");
  reporter.PrintSpeedRatio("BM_KvlzwCompressFramed/real_time", "BM_SystemCompress/real_time",
                           "of compress, compressing");
  reporter.PrintSpeedRatio("BM_KvlzwExpandFramed/real_time", "BM_SystemExpand/real_time",
                           "of compress -d, expanding");
  benchmark::Shutdown();
  return 0;
}
