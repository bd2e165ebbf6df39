// Console reporter that also keeps every run's time per iteration and its
// counters by name, so a benchmark's main() can print side-by-side ratios of
// the same run. With --benchmark_repetitions=N each name has N runs; times
// and counters are then the median of all of them.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum Clock { kRealTime, kCpuTime };
  explicit RatioReporter(Clock clock = kRealTime) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_report_aggregates_only only the aggregates come:
      // the median one then stands for the runs.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = median ? r.run_name.str() : r.benchmark_name();
      auto& times = median ? medianTimes_ : times_;
      auto& counters = median ? medianCounters_ : counters_;
      times[name].push_back(clock_ == kRealTime ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime());
      for (const auto& c : r.counters) counters[name][c.first].push_back(c.second);
      if (median) runs_[name] = r.repetitions;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time of `name` over that of `base`, for the same work per iteration.
  void PrintTimeRatio(const std::string& name, const std::string& base, const char* what) const {
    double a, b;
    if (Time(name, &a) && Time(base, &b) && b > 0) printf("%-34s %6.2f x %s\n", name.c_str(), a / b, what);
  }
  // Speed of `name` against that of `base`: the inverse time ratio.
  void PrintSpeedRatio(const std::string& name, const std::string& base, const char* what) const {
    double a, b;
    if (Time(name, &a) && Time(base, &b) && a > 0) printf("%-34s %6.2f x %s\n", name.c_str(), b / a, what);
  }
  // Median time per iteration of `name`; false when it did not run.
  bool Time(const std::string& name, double* t) const {
    const auto& times = times_.count(name) ? times_ : medianTimes_;
    auto it = times.find(name);
    if (it == times.end()) return false;
    *t = Median(it->second);
    return true;
  }
  // Median of a counter of a run; false when the run or the counter is missing.
  bool Counter(const std::string& name, const std::string& counter, double* value) const {
    const auto& counters = counters_.count(name) ? counters_ : medianCounters_;
    auto r = counters.find(name);
    if (r == counters.end()) return false;
    auto c = r->second.find(counter);
    if (c == r->second.end()) return false;
    *value = Median(c->second);
    return true;
  }
  // How many runs of `name` the medians are taken over.
  size_t Runs(const std::string& name) const {
    auto it = times_.find(name);
    if (it != times_.end()) return it->second.size();
    auto m = runs_.find(name);
    return m == runs_.end() ? 0 : static_cast<size_t>(m->second);
  }

  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

 private:
  Clock clock_;
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
  // The median aggregates, when the runs themselves are not reported.
  std::map<std::string, std::vector<double>> medianTimes_;
  std::map<std::string, std::map<std::string, std::vector<double>>> medianCounters_;
  std::map<std::string, int64_t> runs_;
};

// benchmark::Initialize with the repetitions of all benchmarks taking turns
// in a random order, unless the command line sets the interleaving itself:
// a change in the machine's speed during the run then falls on both sides
// of a ratio rather than on one.
inline void InitializeInterleaved(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char interleaveOn[] = "--benchmark_enable_random_interleaving=true";
  args.assign(*argv, *argv + *argc);
  bool set = false;
  for (char* a : args) set |= strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
  if (!set) args.insert(args.begin() + 1, interleaveOn);
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  *argv = args.data();
  benchmark::Initialize(argc, *argv);
}
