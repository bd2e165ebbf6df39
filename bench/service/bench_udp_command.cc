// The UDP hook on full 8192-byte datagrams built to be the worst for the
// command search: long digit and blank runs after a keyword, long target
// lists with and without their end, keywords over and over. Each run is one
// datagram handled by OnUdpData as the engine's worker hands it over (no
// maintenance host is set, so nothing is carried out and no host callback
// runs). Goal: every shape below 5 ms in a Release build. Counted in the
// thread's CPU time, which a loaded machine does not stretch: the mean and
// the slowest datagram of each shape, and at the end the slowest of all.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "service/Maintenance.h"
#include "service/MaintenanceTest.h"

namespace {

constexpr size_t kDatagram = 8192;

std::string Fill(std::string head, const std::string& unit, const std::string& tail = "") {
  while (head.size() + unit.size() + tail.size() <= kDatagram) head += unit;
  head += tail;
  head.resize(kDatagram, ' ');
  return head;
}

struct Shape {
  const char* name;
  std::string text;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"update, digits", Fill("qivupdate ", "1")},
      {"restart, digits", Fill("qivrestart ", "7")},
      {"getip, blanks then digits", Fill("qivgetip " + std::string(4000, ' ') + "from ", "1")},
      {"update, list without FROM", Fill("qivupdate ", "1.1.1.1;")},
      {"update, list of 1000 entries", Fill("qivupdate ", "1.1.1.1;", "FROM 127.0.0.1:1")},
      {"restart, list of digit runs", Fill("qivrestart ", "1111111111111111111;")},
      {"update, entries of ';'", Fill("qivupdate ", "1;")},
      {"update, list of ';' entries", Fill("qivupdate ", "1;", "FROM 127.0.0.1:1")},
      {"update, list of digit runs", Fill("qivupdate ", std::string(60, '1') + ";", "FROM 127.0.0.1:1")},
      {"keywords over and over", Fill("", "qivupdate 1.")},
      {"all keywords", Fill("", "qivupdate qivrestart qivgetip from 1.1.1.1:")},
      {"no keyword", Fill("", "1.1.1.1; from ")},
  };
  return shapes;
}

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double g_slowestMs = 0;
const char* g_slowest = "";

void BM_UdpCommand(benchmark::State& state) {
  const Shape& s = Shapes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.name);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000001);
  double worst = 0, total = 0;
  for (auto _ : state) {
    const double t0 = CpuMs();
    benchmark::DoNotOptimize(OnUdpData(nullptr, s.text.data(), static_cast<int>(s.text.size()), &from, false));
    const double spent = CpuMs() - t0;
    total += spent;
    worst = std::max(worst, spent);
  }
  state.counters["cpu_ms"] = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
  state.counters["worst_cpu_ms"] = worst;
  if (worst > g_slowestMs) {
    g_slowestMs = worst;
    g_slowest = s.name;
  }
}

void AllShapes(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < Shapes().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

BENCHMARK(BM_UdpCommand)->Apply(AllShapes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  SetStationAddressForTest("127.0.0.5");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("slowest datagram: %.3f ms of CPU (%s), goal below 5 ms\n", g_slowestMs, g_slowest);
  return 0;
}
