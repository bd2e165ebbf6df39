// Plain functions of the service library for the station's two cameras: the
// CCD capture with its view window, and the USB IR camera channel.
//
// Results: 0 success, -1 failure unless noted. Strings are read only during
// the call.
#pragma once
#include <cstdint>

#include "platform/WinTypes.h"

// Host's CCD frame callback: the whole captured frame as the driver delivered
// it (614400 bytes for a full 640 x 480 YUYV frame) and its length. Runs on
// the capture thread; the frame is valid only during the call.
typedef void (*CCDFrameFn)(const unsigned char* frame, int length);

// CCD capture.
KV_API void StartCCD();
KV_API void StopCCD();
// Moves (1 up, 2 down, 3 left, 4 right by `step` pixels) or saves (5) the
// view window. Always 0.
KV_API int CCDViewCorrect(int direction, int step);

// USB IR camera channel.
// The channel handle; 0 or less on failure.
KV_API int USBCreateChannel(HWND showWnd, HWND msgWnd);
KV_API void USBCloseChannel();
// -1 without a channel, else the imaging library's result.
KV_API int USBGetChannelInfo(void* info);
KV_API int USBGetDataBinPath(wchar_t* dst, int dstChars);
// Camera and lens actions by device type (1 IR, 2 CCD lens) and action.
KV_API int USBExecAction(int type, int action);
KV_API void USBSetFnRecvCCDYUV(CCDFrameFn fn);
KV_API void USBShowIR(int show);
KV_API double USBGetIRFPS();
KV_API double USBGetCCDFPS();

// Raw-frame callback the imaging library runs on its camera thread: (unused,
// frame, the camera's per-frame value, the frame's length). Returns the show
// flag.
KV_API int OnRecvAdData(int channel, const unsigned char* frame, float value, int frameBytes);
