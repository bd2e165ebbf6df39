// A simulated pan-tilt head behind display channels: it keeps, per channel,
// how far the head is off its reference aim, shows the scene moved by that
// much, and moves by a fixed step for each move command it receives. It
// records every command with what carried it.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "tests/imaging/PTZTestUtil.h"

// One command as the head received it.
struct PTZSeen {
  int command;  // PTZCtrlCommand; -1 for a PTZStop call of the correction
  int preset;
  int duration;
  int speed;
  bool operator==(const PTZSeen& o) const {
    return command == o.command && preset == o.preset && duration == o.duration && speed == o.speed;
  }
};
constexpr PTZSeen kSeenRight = {13, 0, 100, 16}, kSeenLeft = {12, 0, 100, 16}, kSeenDown = {11, 0, 100, 16},
                  kSeenUp = {10, 0, 100, 16}, kSeenStep = {0, 0, 0, 16};

inline std::ostream& operator<<(std::ostream& os, const PTZSeen& s) {
  return os << "{" << s.command << ", " << s.preset << ", " << s.duration << ", " << s.speed << "}";
}

class PTZHeadSim {
 public:
  explicit PTZHeadSim(const PTZScene& scene) : scene_(scene) {}

  // A head on `channel` that starts off by `off` and moves `step` pixels a
  // move (0: stuck).
  void Place(const PTZChannel& channel, PTZShift off, int step) {
    std::lock_guard<std::mutex> g(m_);
    Head& h = heads_[channel.handle()];
    h.off = off;
    h.step = step;
    channel.Show(scene_.Live(off));
  }
  // Runs `fn(n)` on the delivering thread as the head receives its n-th
  // command (from 1), before the picture changes.
  void OnCommand(std::function<void(int channel, int n)> fn) {
    std::lock_guard<std::mutex> g(m_);
    onCommand_ = std::move(fn);
  }

  // The head's side of the road; `stopCall` for PTZStop.
  void Receive(int channel, PTZSeen seen) {
    std::function<void(int, int)> fn;
    int n = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      Head& h = heads_[channel];
      h.seen.push_back(seen);
      n = static_cast<int>(h.seen.size());
      fn = onCommand_;
    }
    if (fn) fn(channel, n);
    std::vector<uint8_t> picture;
    {
      std::lock_guard<std::mutex> g(m_);
      Head& h = heads_[channel];
      // Turning right moves the scene left in the picture, and so on.
      if (seen.command == 13) h.off.x -= h.step;
      if (seen.command == 12) h.off.x += h.step;
      if (seen.command == 11) h.off.y -= h.step;
      if (seen.command == 10) h.off.y += h.step;
      if (h.step != 0 && seen.command >= 10) picture = scene_.Live(h.off);
    }
    if (!picture.empty()) MediaSetFrameData(channel, picture.data(), static_cast<int>(picture.size()), 0);
    cv_.notify_all();
  }

  std::vector<PTZSeen> Seen(int channel) {
    std::lock_guard<std::mutex> g(m_);
    return heads_[channel].seen;
  }
  PTZShift Off(int channel) {
    std::lock_guard<std::mutex> g(m_);
    return heads_[channel].off;
  }
  // Waits (bounded) until the channel's head has received `n` commands
  // equal to `seen`.
  bool WaitCount(int channel, const PTZSeen& seen, size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] {
      const std::vector<PTZSeen>& all = heads_[channel].seen;
      return static_cast<size_t>(std::count(all.begin(), all.end(), seen)) >= n;
    });
  }
  // Waits (bounded) until the channel's head has received `n` commands.
  bool WaitSeen(int channel, size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return heads_[channel].seen.size() >= n; });
  }

 private:
  struct Head {
    PTZShift off{0, 0};
    int step = 0;
    std::vector<PTZSeen> seen;
  };
  const PTZScene& scene_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, Head> heads_;
  std::function<void(int, int)> onCommand_;
};
