// Pan-tilt correction: a task per display channel matches the channel's live
// picture against areas of a reference picture and steers the head, in short
// timed steps, until the best area lies where it lies in the reference.
//
// The exports are thread safe. Each task runs on a thread of its own; the
// task list has one lock, never held while matching, sending or waiting.
#pragma once
#include "platform/WinTypes.h"

// One area of the reference picture, in pixels from the top-left corner:
// columns [x1, x2), rows between y1 and y2 (either order; the smaller is the
// top). For PTZCorrect a y2 of 0 or less marks the area as not used.
struct MatchArea {
  int x1;
  int y1;
  int x2;
  int y2;
};

// Starts a correction task for `channel` unless it has one. A null path or
// one of 260 or more characters starts nothing. -1 while the channel's task
// runs, else 0 (a state, not a failure).
KV_API int PTZCorrect(const wchar_t* referencePath, MatchArea area1, MatchArea area2, MatchArea area3,
                      int channel);
// Asks the channel's task to end after the cycle it is in (without
// PTZStop). Always 0.
KV_API int EndPTZCorrect(int channel);
// -1 while the channel's task runs, 0 when it has ended or none exists.
KV_API int GetPTZCorrectState(int channel);
// Where each of `count` areas lies in the channel's live picture. `found`
// (may be null) receives the rectangles, their row bounds in the order of
// the caller's areas, which are left unchanged. 0 when every area was
// matched, -1 otherwise (nothing written).
KV_API int GetAreaPoint(const wchar_t* referencePath, const MatchArea* areas, int channel, MatchArea* found,
                        int count);

// Where the correction threads' commands go: a pan-tilt model for the link
// bound to a channel, and the channel's stop. The library's root gives the
// network road at attach; with none, commands go nowhere. The road must
// outlive every task; set it while none runs.
class RQPTZCtrlModel;
struct PTZCorrectRoad {
  void (*sendModel)(int channel, RQPTZCtrlModel& model);
  void (*stop)(int channel);
};
void SetPTZCorrectRoad(const PTZCorrectRoad* road);

// Ends every correction thread, as EndPTZCorrect would, but with its waits
// cut short: the cycle in progress sends no further move (its stop still
// goes out) and ends. Returns once every thread has been joined and the list
// is empty; PTZCorrect starts nothing meanwhile. For the library's unload,
// before the network service goes. Not from a correction thread.
void EndAllPTZCorrect();
