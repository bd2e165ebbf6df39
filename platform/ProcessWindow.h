// Message windows that other processes find by title: FindWindowW and
// PostMessageW between processes. A window is a Unix-domain datagram socket
// in the abstract namespace, named after the application folder and the
// title, so programs of one application folder meet and others do not.
// Each message is one datagram {msg, wParam, lParam}. Only processes of the
// same user are heard. The in-process windows (platform/Window.h) are a
// different thing and do not see these.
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

  // Opens the window `title` of the application folder (AppFolder()).
  // False when a window of that title is open already, or on failure.
  bool Create(const std::string& title);
  // Takes the next message, waiting up to `ms` (kInfinite = forever). The
  // message's hwnd is 0. False on time-out or when not open. Messages of
  // other users and malformed datagrams are dropped.
  bool Receive(WindowMessage* out, uint32_t ms);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when a window of this title is open in some process of this user
// and application folder.
bool FindProcessWindow(const std::string& title);
// Posts one message to that window without waiting for it to be taken.
// False when no such window is open or its queue is full.
bool PostProcessMessage(const std::string& title, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace plat
