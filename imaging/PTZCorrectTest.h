// Test hooks of the pan-tilt correction: where its commands go, how long it
// waits after a move, and scores fed in place of the matched ones. Not for
// production callers. Set them while no correction task runs.
#pragma once
#include <cstdint>

class RQPTZCtrlModel;

// Takes the correction threads' commands in place of the network road.
// Called on the correction threads.
class PTZCorrectCommandSink {
 public:
  virtual ~PTZCorrectCommandSink() = default;
  // A command for the connection bound to `channel`.
  virtual void SendModel(int channel, const RQPTZCtrlModel& model) = 0;
  // In place of PTZStop(channel).
  virtual void Stop(int channel) = 0;
};

// Null restores the network road. The sink must outlive every task.
void PTZCorrectTestSetSink(PTZCorrectCommandSink* sink);
// The wait after each move, 2000 ms by default.
void PTZCorrectTestSetWaitMs(uint32_t ms);
// FindPTZOffset uses hook(area number 1..3, matched score) as the area's
// score; null (the default) keeps the matched scores.
typedef float (*PTZScoreHook)(int area, float score);
void PTZCorrectTestSetScoreHook(PTZScoreHook hook);
PTZScoreHook PTZCorrectTestScoreHook();
// Called on the correction thread with the task's channel before each
// picture is matched; null (the default) calls nothing.
typedef void (*PTZBeforeMatchHook)(int channel);
void PTZCorrectTestSetBeforeMatchHook(PTZBeforeMatchHook hook);
// Tasks in the list now (running or ending).
int PTZCorrectTestTaskCount();
