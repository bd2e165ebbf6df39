// Test hooks of Pelidor: read back what a channel received and drive the
// simulated USB IR camera by hand. Not for production callers.
#pragma once
#include <cstdint>

#include "platform/WinTypes.h"

struct PelidorTestChannelState {
  int frameKind;
  int machineType;
  double fps;
  int width;  // current picture, 0 x 0 when none
  int height;
  int displayWidth;
  int displayHeight;
  HWND showWnd;
  HWND msgWnd;
  int profilerOption;
  int lens;
  int aperture;
  int lastAction;  // last accepted MediaExecAction, 0 before
  uint32_t actionCount;
  uint32_t framesPushed;     // MediaSetFrameData calls with data, taken or not
  uint32_t picturesDecoded;  // pictures made from pushes and the camera
  uint32_t cameraFrames;     // raw frames the camera produced
  uint32_t drawCount;        // DrawChannel and DrawChannelToDC calls
  uint32_t readyPosts;       // kPelidorChannelReadyMsg messages posted
  int lastFrameLength;       // last MediaSetFrameData frame, -1 before
  DWORD lastFrameStamp;
  int hasOverlay;
  int overlayFontHeight;
  int overlayFontWeight;
  DWORD overlayColour;
  int overlayPosition;
  int cameraRunning;  // the camera's thread runs
};

// -1 for an unknown channel.
KV_API int PelidorTestGetState(int channel, PelidorTestChannelState* out);
// The last frame given to MediaSetFrameData: its length (-1 unknown channel
// or none yet); up to `capacity` bytes copied when `buffer` is not null.
KV_API int PelidorTestGetLastFrame(int channel, void* buffer, int capacity);
// The overlay text with terminator (cut to `capacity`); its length in
// characters, -1 when the channel has none.
KV_API int PelidorTestGetOverlayText(int channel, wchar_t* buffer, int capacity);
// Whether cameras opened from now on run their own frame thread (default 1).
// With 0, PelidorTestCameraStep makes each frame on the caller's thread.
KV_API void PelidorTestSetCameraAutoRun(int on);
// One camera frame now: callback, picture, copies. -1 without a camera.
KV_API int PelidorTestCameraStep(int channel);
// Data-bin file that cameras opened from now on name themselves (null: none,
// the default).
KV_API void PelidorTestSetCameraDataBin(const wchar_t* path);
// Makes `dc` a drawing target of width x height 4-byte pixels at `bgrx` for
// DrawChannelToDC (scaled to fit); a null buffer removes it.
KV_API void PelidorTestAttachDC(uintptr_t dc, void* bgrx, int width, int height);
// Channels open now.
KV_API int PelidorTestOpenChannelCount(void);
// Call log: from PelidorTestSetCallLog(1) (which empties it) until
// PelidorTestSetCallLog(0), every call of Pelidor.h in the order made, one
// line each ending in '\n': the name, then the arguments in parentheses,
// separated by commas; numbers in decimal (%g for a double), texts in double
// quotes, pointers as ptr or null. At most 100000 lines are kept.
KV_API void PelidorTestSetCallLog(int on);
// The log with terminator (cut to `capacity`); its length in characters.
KV_API int PelidorTestGetCallLog(wchar_t* buffer, int capacity);
// The next `count` CreateChannel calls fail (-1); 0 ends it.
KV_API void PelidorTestFailCreateChannel(int count);
