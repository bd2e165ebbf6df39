// ptzsim: a simulated pan-tilt head on a pseudo-terminal. Prints the slave's
// path, then every frame received, until interrupted or for the given seconds.
//   ptzsim [seconds]
// Point the host at it with KV_COM<n>=<path>.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tools/ptzsim/PtzSim.h"

namespace {
std::atomic<bool> g_quit{false};
void OnSignal(int) { g_quit = true; }
}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  ptzsim::SimHead head;
  if (!head.Open()) {
    std::perror("ptzsim: no pseudo-terminal");
    return 1;
  }
  std::printf("%s\n", head.SlavePath().c_str());
  std::fflush(stdout);
  head.SetFrameSink([](const ptzsim::Frame& f) {
    std::printf("%s\n", ptzsim::FormatFrame(f).c_str());
    std::fflush(stdout);
  });
  int64_t end = seconds > 0 ? ptzsim::NowMs() + seconds * 1000LL : 0;
  while (!g_quit && (end == 0 || ptzsim::NowMs() < end)) usleep(50 * 1000);
  head.SetFrameSink(nullptr);
  ptzsim::HeadState s = head.State();
  std::printf("pan %.1f tilt %.1f presets %zu bad %d\n", s.pan, s.tilt, s.presets.size(), s.badFrames);
  return 0;
}
