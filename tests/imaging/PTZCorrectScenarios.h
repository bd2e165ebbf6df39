// The scenarios that the correction meets on either road to the head:
// commands handed straight to a sink, or sent over a link to a station.
// Each road's test runs this one table; what differs is how the PTZStop call
// looks when it arrives.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "imaging/PTZCorrect.h"
#include "imaging/PTZCorrectTest.h"
#include "tests/imaging/PTZHeadSim.h"

struct PTZPlacement {
  PTZShift off;
  int step;  // pixels a move; 0: stuck
};

struct PTZScenario {
  const char* what;
  std::vector<PTZPlacement> heads;  // one channel each
  int endAtMatch;  // > 0: EndPTZCorrect from another thread as this match begins
};

inline std::vector<PTZScenario> SharedPTZScenarios() {
  return {
      {"off by a known offset: centred, then stopped", {{{17, -11}, 4}}, 0},
      {"already centred: only the stop", {{{3, -4}, 4}}, 0},
      {"two channels at once", {{{-14, 9}, 3}, {{22, -6}, 5}}, 0},
      {"a stuck head ends after 25 cycles without a stop", {{{0, 20}, 0}}, 0},
      {"ended mid-task: the cycle under way keeps its moves and step", {{{20, 20}, 0}}, 2},
  };
}

// What a head receives: a move per axis off by 5 pixels or more and a step
// a cycle, until it is centred (then `stop`), for at most `cycles` cycles.
inline std::vector<PTZSeen> ExpectedPTZCommands(PTZPlacement p, int cycles, PTZSeen stop) {
  std::vector<PTZSeen> out;
  auto abs = [](int v) { return v < 0 ? -v : v; };
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (abs(p.off.x) < 5 && abs(p.off.y) < 5) {
      out.push_back(stop);
      return out;
    }
    if (p.off.x != 0) {
      out.push_back(p.off.x > 0 ? kSeenRight : kSeenLeft);
      p.off.x += p.off.x > 0 ? -p.step : p.step;
    }
    if (p.off.y != 0) {
      out.push_back(p.off.y > 0 ? kSeenDown : kSeenUp);
      p.off.y += p.off.y > 0 ? -p.step : p.step;
    }
    out.push_back(kSeenStep);
  }
  return out;
}

// True once every correction task has ended (bounded).
inline bool WaitPTZTasksEnded() {
  for (int i = 0; i < 30000 && PTZCorrectTestTaskCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return PTZCorrectTestTaskCount() == 0;
}

// Runs before each match of the correction: waits until the head has taken
// the step of every cycle gone by (a station moves the head after the cycle's
// moves arrive), then ends the task at the scenario's match.
class PTZScenarioHook {
 public:
  static void Arm(PTZHeadSim* head, int endAtMatch) {
    std::lock_guard<std::mutex> g(mu_);
    head_ = head;
    endAtMatch_ = endAtMatch;
    cycles_.clear();
    PTZCorrectTestSetBeforeMatchHook(&BeforeMatch);
  }
  static void Disarm() { PTZCorrectTestSetBeforeMatchHook(nullptr); }

 private:
  static void BeforeMatch(int channel) {
    size_t gone = 0;
    PTZHeadSim* head = nullptr;
    bool end = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      gone = cycles_[channel]++;
      head = head_;
      end = endAtMatch_ > 0 && static_cast<int>(gone) + 1 == endAtMatch_;
    }
    head->WaitCount(channel, kSeenStep, gone);
    if (end) std::thread([channel] { EndPTZCorrect(channel); }).join();
  }

  static inline std::mutex mu_;
  static inline PTZHeadSim* head_ = nullptr;
  static inline int endAtMatch_ = 0;
  static inline std::map<int, size_t> cycles_;
};

// `road` gives head() (the simulated head), Link(channel) (the road to the
// channel's head), Stop() (the PTZStop call as the head receives it) and
// Start(channel) (the correction of the scene's reference area).
template <class Road>
void RunSharedPTZScenarios(Road& road) {
  PTZCorrectTestSetWaitMs(1);
  for (const PTZScenario& s : SharedPTZScenarios()) {
    SCOPED_TRACE(s.what);
    std::vector<std::unique_ptr<PTZChannel>> channels;
    for (const PTZPlacement& p : s.heads) {
      channels.push_back(std::make_unique<PTZChannel>());
      road.Link(*channels.back());
      road.head().Place(*channels.back(), p.off, p.step);
    }
    PTZScenarioHook::Arm(&road.head(), s.endAtMatch);
    for (const auto& ch : channels) {
      EXPECT_EQ(-1, road.Start(*ch));
      EXPECT_EQ(-1, GetPTZCorrectState(ch->handle()));
    }
    EXPECT_TRUE(WaitPTZTasksEnded());
    for (size_t i = 0; i < channels.size(); ++i) {
      const int h = channels[i]->handle();
      const std::vector<PTZSeen> want =
          ExpectedPTZCommands(s.heads[i], s.endAtMatch > 0 ? s.endAtMatch : 25, road.Stop());
      EXPECT_TRUE(road.head().WaitSeen(h, want.size()));
      road.Quiet();  // nothing more on its way
      EXPECT_EQ(want, road.head().Seen(h)) << "channel " << i;
      EXPECT_EQ(0, GetPTZCorrectState(h));
    }
    PTZScenarioHook::Disarm();
  }
}
