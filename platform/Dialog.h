// The system's save-file dialog. The process has no dialog of its own: a
// host that can show one (a desktop container, or a test) installs it with
// SetSaveFileDialog; without one every request is cancelled.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {

constexpr DWORD kOfnOverwritePrompt = 0x2;
constexpr DWORD kOfnPathMustExist = 0x800;
constexpr DWORD kOfnFileMustExist = 0x1000;
constexpr DWORD kOfnExplorer = 0x80000;

struct SaveFileRequest {
  HWND owner = 0;
  // Pairs of (shown name, patterns separated by ';').
  std::vector<std::pair<std::wstring, std::wstring>> filters;
  int filterIndex = 1;  // 1-based, the selected pair
  std::wstring initialName;
  std::wstring initialFolder;
  std::wstring title;
  std::wstring defaultExtension;  // without the dot; appended to a name without one
  DWORD flags = 0;
  size_t maxChars = 260;  // the chosen path with its terminator must fit
};

// The dialog: fills *path and returns true when the user confirmed.
typedef std::function<bool(const SaveFileRequest&, std::wstring* path)> SaveFileDialog;
void SetSaveFileDialog(SaveFileDialog dialog);  // empty: every request cancelled

// GetSaveFileNameW: runs the installed dialog on the calling thread. False
// when cancelled, or when the chosen path does not fit `maxChars`.
bool GetSaveFileName(const SaveFileRequest& request, std::wstring* path);

}  // namespace plat
