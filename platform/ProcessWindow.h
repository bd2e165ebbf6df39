// Message windows that other processes find by title: FindWindowW and
// PostMessageW between processes. A window is a Unix-domain datagram socket
// in the folder ".kvwnd/" of the application folder (AppFolder()), named
// after the title, so programs of one application folder meet and others
// do not. Each message is one datagram {msg, wParam, lParam}.
//
// Only this user's windows are used: the folder must be a real folder that
// this user owns and nobody else may write, and the socket must be this
// user's; otherwise no window is found and nothing is posted. Only
// processes of the same user are heard. The in-process windows
// (platform/Window.h) are a different thing and do not see these.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Window.h"

namespace plat {

// The receiving side, owned by the program whose window it is. Thread safe
// for one receiving thread and any number of posters elsewhere.
class ProcessWindow {
 public:
  ProcessWindow() = default;
  ~ProcessWindow();  // closes
  ProcessWindow(const ProcessWindow&) = delete;
  ProcessWindow& operator=(const ProcessWindow&) = delete;

  // Opens the window `title` of the application folder (AppFolder(), which
  // must exist), making ".kvwnd/" (0700) when it is missing. False when a
  // window of that title is open already, when the folder is not this
  // user's alone, or on failure. A socket left by a window that ended
  // without Close is replaced.
  bool Create(const std::string& title);
  // Takes the next message, waiting up to `ms` (kInfinite = forever). The
  // message's hwnd is 0. False on time-out or when not open. Messages of
  // other users and malformed datagrams are dropped.
  bool Receive(WindowMessage* out, uint32_t ms);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int folder_ = -1;  // ".kvwnd/", held so that Close removes the socket there
  int lock_ = -1;    // "<name>.lock", locked while the window is open
  std::string name_;
};

// True when a window of this title is open in some process of this user
// and application folder.
bool FindProcessWindow(const std::string& title);
// Posts one message to that window without waiting for it to be taken.
// When the window's queue is full, waits up to kPostWaitMs for room. False
// when no such window is open or the queue stayed full.
constexpr uint32_t kPostWaitMs = 1000;
bool PostProcessMessage(const std::string& title, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace plat
