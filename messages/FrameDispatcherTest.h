// Test seams of the frame dispatcher. Not for production callers.
#pragma once
#include <cstdint>
#include <functional>

class FrameDispatcher;

class FrameDispatcherTest {
 public:
  // Replaces the section-8 encoder call: gives the output length, or a
  // result below 0 as CFFmpeg_H264::EnCode does. Empty restores it.
  using EncodeFn = std::function<int(const uint8_t* in, int length, uint8_t* out)>;
  static void SetEncoder(FrameDispatcher& d, EncodeFn fn);
  // Runs on "SendThread" before each of its waits. Set it before Start.
  static void SetIdleHook(FrameDispatcher& d, std::function<void()> fn);
};
