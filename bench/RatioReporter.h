// Console reporter that also keeps every run's time per iteration and its
// counters by name, so a benchmark's main() can print side-by-side ratios of
// the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum Clock { kRealTime, kCpuTime };
  explicit RatioReporter(Clock clock = kRealTime) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = clock_ == kRealTime ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      for (const auto& c : r.counters) counters_[r.benchmark_name()][c.first] = c.second;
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
  // A counter of a run; false when the run or the counter is missing.
  bool Counter(const std::string& name, const std::string& counter, double* value) const {
    auto r = counters_.find(name);
    if (r == counters_.end()) return false;
    auto c = r->second.find(counter);
    if (c == r->second.end()) return false;
    *value = c->second;
    return true;
  }

 private:
  bool Time(const std::string& name, double* t) const {
    auto it = times_.find(name);
    if (it == times_.end()) return false;
    *t = it->second;
    return true;
  }

  Clock clock_;
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
};
