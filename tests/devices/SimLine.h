// Helpers for tests that talk to the simulated head.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/ptzsim/PtzSim.h"

namespace devtest {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const Bytes& b) {
  std::string s;
  char h[4];
  for (uint8_t x : b) {
    std::snprintf(h, sizeof h, "%02X ", x);
    s += h;
  }
  return s;
}

inline std::vector<Bytes> BytesOf(const std::vector<ptzsim::Frame>& frames) {
  std::vector<Bytes> out;
  for (const ptzsim::Frame& f : frames) out.push_back(f.bytes);
  return out;
}

inline std::vector<std::string> HexOf(const std::vector<ptzsim::Frame>& frames) {
  std::vector<std::string> out;
  for (const ptzsim::Frame& f : frames) out.push_back(Hex(f.bytes));
  return out;
}

inline std::vector<std::string> HexOf(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const Bytes& b : frames) out.push_back(Hex(b));
  return out;
}

// Set preset 0x77 of the head: a frame no test sends otherwise.
inline const Bytes& Marker() {
  static const Bytes m = {0xFF, 0x02, 0x00, 0x03, 0x00, 0x77, 0x7C};
  return m;
}

// Sends the marker with `send` and returns the frames logged before it.
// Since the line keeps the order of writes, these are all the frames that
// were written before the marker and since the log was last cleared.
inline std::vector<std::string> UpToMarker(ptzsim::SimHead& sim, const std::function<void()>& send) {
  auto markers = [&sim](std::vector<ptzsim::Frame>* frames) {
    *frames = sim.Frames();
    size_t n = 0;
    for (const ptzsim::Frame& f : *frames) n += f.bytes == Marker();
    return n;
  };
  std::vector<ptzsim::Frame> frames;
  size_t before = markers(&frames);
  send();
  for (int i = 0; i < 200; ++i) {
    if (markers(&frames) > before) {
      while (!frames.empty() && frames.back().bytes != Marker()) frames.pop_back();
      frames.pop_back();
      return HexOf(frames);
    }
    usleep(5 * 1000);
  }
  return {"marker not seen"};
}

}  // namespace devtest
