// Message windows: process-local endpoints with a title and a message queue,
// standing in for hidden windows that receive posted messages. Thread safe.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace plat

namespace plat {

// Client size of a window: 0 x 0 until set. SetWindowSize sends nothing;
// false for an unknown window or a size outside 0 to 16384.
bool SetWindowSize(HWND hwnd, int width, int height);
bool GetClientSize(HWND hwnd, int* width, int* height);

}  // namespace plat
