// Message windows: process-local endpoints with a title and a message queue,
// standing in for hidden windows that receive posted messages. Thread safe.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {

struct WindowMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

constexpr UINT kWmUser = 0x0400;  // WM_USER

// New window; the HWND comes from a counter, never 0 and never reused.
// `title` may be "".
HWND CreateMessageWindow(const std::string& title);
// Drops the window and its queue; waiters in GetWindowMessage() return false.
void DestroyMessageWindow(HWND hwnd);
// The oldest living window with exactly this title; 0 when none.
HWND FindWindowByTitle(const std::string& title);
// Queues a message (or runs the window's handler on the calling thread).
// False for an unknown window.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Takes the oldest message of `hwnd`, waiting up to `ms` (kInfinite =
// forever). False on time-out or when the window is unknown or destroyed.
bool GetWindowMessage(HWND hwnd, WindowMessage* out, uint32_t ms);
// When set, PostMessage() runs `handler` on the poster's thread instead of
// queueing. An empty function restores queueing. The handler must not
// destroy its own window.
void SetWindowHandler(HWND hwnd, std::function<void(const WindowMessage&)> handler);

// ---- Window procedures and the message pump ----
// A window with a procedure belongs to the thread that set it: that thread
// runs the procedure for every message it pumps. Posted messages stay queued
// until then (unless a handler above is set).
typedef std::function<LPARAM(HWND, UINT, WPARAM, LPARAM)> WindowProc;
constexpr UINT kWmSize = 0x0005;         // lParam: width low 16 bits, height high
constexpr UINT kWmKillFocus = 0x0008;
constexpr UINT kWmPaint = 0x000F;
constexpr UINT kWmMouseMove = 0x0200;
constexpr UINT kWmLButtonDown = 0x0201;
void SetWindowProc(HWND hwnd, WindowProc proc);
// Runs the window's procedure now, on the calling thread; 0 without one.
LPARAM SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs the procedures of the calling thread's windows for their queued
// messages, oldest first, waiting up to `ms` for the first one. The number of
// messages run.
int PumpWindowMessages(uint32_t ms);
// Readable descriptor that the pump's posters signal (for a main loop);
// reading it is left to PumpWindowMessages.
int WindowMessageFd();

// ---- Sizes and pixel surfaces ----
// Every window has a client size and a surface of that size: 4 bytes a pixel
// (blue, green, red, unused), rows from the top. A device context (HDC) names
// a surface: a window's own (GetWindowDC) or a free one (CreateSurfaceDC).
// New client size (0 x 0 until set; 0 to 16384 each, else false): the
// surface is reallocated and cleared to black. Sends nothing.
bool SetWindowSize(HWND hwnd, int width, int height);
bool GetClientSize(HWND hwnd, int* width, int* height);
HDC GetWindowDC(HWND hwnd);  // 0 for an unknown window
HDC CreateSurfaceDC(int width, int height);
void DeleteSurfaceDC(HDC dc);
// The window a context belongs to; 0 for a free surface or an unknown one.
HWND WindowFromDC(HDC dc);
// Runs `paint` on the surface under its lock. False for an unknown context.
bool PaintSurface(HDC dc, const std::function<void(uint8_t* bgrx, int width, int height)>& paint);
// Copies the surface out.
bool ReadSurface(HDC dc, std::vector<uint8_t>* bgrx, int* width, int* height);
// Counts paints of the surface (PaintSurface calls), for waiting on a change.
uint64_t SurfacePaintCount(HDC dc);

}  // namespace plat
