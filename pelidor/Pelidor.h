// Pelidor: display channels that decode, keep and save pictures, and the
// USB IR camera that feeds one of them.
//
// Every call is thread safe; a channel may be used from several threads at
// once. Calls take the channel handle first (but the two that make one) and
// return 0 for success and -1 for failure unless their comment says otherwise.
// Wide texts are only read during the call.
#pragma once
#include <cstdint>

#include "platform/WinTypes.h"

// Message posted to a channel's message window when its picture has started:
// wParam the channel handle, lParam 0.
constexpr UINT kPelidorChannelReadyMsg = 0x4AC;

// What a channel shows (MediaGetFrameType / MediaSetFrameType).
constexpr int kPelidorKindRawIr = 1;  // raw IR frames, false colour
constexpr int kPelidorKindIrPicture = 2;
constexpr int kPelidorKindCcdPicture = 4;
constexpr int kPelidorKindMultiView = 16;

// Raw-frame callback of the USB IR camera, run on the camera's thread for
// every raw frame: (channel, frame of frameBytes bytes = width x height
// 16-bit samples, the camera's per-frame value, frameBytes). The frame lives
// only during the call. A non-zero result is taken as "shown" and not used
// further.
typedef int (*PelidorAdDataFn)(int channel, const unsigned char* frame, float value, int frameBytes);

// Channel description filled by GetChannelInfo.
struct PelidorChannelInfo {
  int channel;
  int frameKind;
  int machineType;
  int width;  // picture size (GetChannelOriginalSize), 0 when none
  int height;
  int displayWidth;  // size given by ResizeChannel
  int displayHeight;
  int isCamera;  // 1 for a USB IR camera channel
  double fps;
  uint32_t pictureCount;  // pictures decoded so far
  wchar_t address[260];   // address text, cut to fit
};

// ---- Channels ----

// New channel. `kind` is its first FrameKind (above 0), `count` the depth of
// its frame queue (not below 0), `flags` kept as given. The handle (from a
// counter, never reused) or -1.
KV_API int CreateChannel(int kind, int count, int flags);
// New channel for an address text (see InitChannel); `index` and `flags` are
// kept as given. The handle or -1.
KV_API int CreateChannelByFile(int index, const wchar_t* address, int flags);
// Sets the channel's address. "ZEV:USB:<n>" opens the simulated USB IR camera
// (FrameKind 1, 384 x 288, about 25 frames a second), which shows the site
// from the simulated head's aim (PelidorSim.h); "CCD-..." makes a CCD
// picture channel (FrameKind 4).
KV_API int InitChannel(int channel, const wchar_t* address);
// Stops the channel's camera and drops the channel; no raw-frame callback of
// it runs after the return. Called on the camera's own thread (from inside
// its callback) it returns without waiting, and the camera ends after that
// callback.
KV_API int CloseChannel(int channel);
KV_API int SetChannelShowWnd(int channel, HWND wnd);
// Window that receives the channel's messages (kPelidorChannelReadyMsg).
KV_API int AddChannelMsgHandler(int channel, HWND wnd);
// Display size of the channel (its window's client area); width, height >= 0.
KV_API int ResizeChannel(int channel, int width, int height);
KV_API int DrawChannel(int channel);
// Paints the current picture into a device context (pointer-sized handle).
KV_API int DrawChannelToDC(int channel, uintptr_t dc);
// Size of the channel's pictures: the current picture's, or before the first
// one the size its kind or camera delivers. -1 leaves both untouched when the
// library knows none.
KV_API int GetChannelOriginalSize(int channel, int* width, int* height);
KV_API int GetChannelInfo(int channel, PelidorChannelInfo* info);
// Saves the current picture by the path's extension: .jpg/.jpeg, .bmp, .png,
// .gif (256 colours) or .qiv ("QIV1", u32 width, u32 height little-endian,
// then the 4-byte-per-pixel rows). -1 for another extension, no picture or a
// failed write.
KV_API int SnapChannel(int channel, const wchar_t* path);
// Sets the channel's overlay text, or removes it when `text` is null.
KV_API int SetChannelMsg(int channel, const wchar_t* text, int fontHeight, int fontWeight, DWORD colour, int position);

// ---- Frames ----

// One frame for the channel, decoded on the calling thread:
// - FrameKind 1: {u32 tick, u32 value} and width x height little-endian
//   16-bit samples, shown in false colour (minimum black, maximum white);
// - other kinds: a picture of 4 bytes a pixel, rows from the top.
// The size comes from the length: the channel's current size first, then the
// usual camera sizes (384 x 288, 384 x 576, 640 x 480, 320 x 240, ...), then
// rows of the current width. -1 when the frame fits none.
KV_API int MediaSetFrameData(int channel, const void* data, int length, DWORD timeStamp);
KV_API int MediaGetFrameType(int channel, int* kind);
// Sets the FrameKind. This and MediaSetMachineType start a new stream: the
// next picture posts kPelidorChannelReadyMsg again.
KV_API int MediaSetFrameType(int channel, int kind);
KV_API int MediaSetMachineType(int channel, int type);
// Display rate, above 0.
KV_API int MediaChannelSetFPS(int channel, double fps);
// From now on every decoded picture of the channel is copied into `buffer`
// (at most `size` bytes) before the call that decoded it returns. A null
// buffer or a size of 0 or less detaches; the detach waits for a copy in
// progress, so the buffer may be freed once it returns.
KV_API int SetChannelOrgRealRGBBuf(int channel, void* buffer, int size);
// With a null buffer: the byte size of the current picture (0 when none).
// Else the picture copied into `buffer` and its size returned; -1 when
// `size` cannot hold it.
KV_API int GetChannelOrgRGB(int channel, void* buffer, int size);

// ---- USB IR camera ----

// Camera action 1 to 4 (auto focus, focus near, focus far, shutter). -1 for a
// channel without camera or another action.
KV_API int MediaExecAction(int channel, int action);
// Raw-frame callback (null removes it). Waits for a callback in progress.
KV_API int MediaSetFnRecvAdCallBack(int channel, PelidorAdDataFn fn);
// Profiler option word; bit 0 shows the camera's picture (set for a new
// channel).
KV_API int MediaGetProfilerOption(int channel, int* option);
KV_API int MediaSetProfilerOption(int channel, int option);
// The data-bin file the camera uses, with its terminator, into `buffer` of
// `capacity` characters. -1 when the camera names none or it does not fit.
KV_API int USBGetDataBinFile(int channel, wchar_t* buffer, int capacity);
KV_API int SetChannelDataBin(int channel, const wchar_t* path);
KV_API int SetChannelLenAndAperture(int channel, int lens, int aperture);
