// Hosting the viewer control, shared by the desktop container (kvviewer) and
// the sample host's headless viewer.
//
//   vexhost::ControlHost host;                       // on the control's thread
//   if (FAILED(host.Create(L"VEXILO.VexiloCtrl.1"))) ...  // through the registry
//   host.Activate(384, 288);                          // window and surface
//   host.Call(L"setServerIP", {vexhost::Arg(L"127.0.0.2")});
//   host.Call(L"connect", {vexhost::Arg(L"IRZ")});
//   while (...) host.Pump(50);                        // runs the window's messages
//   host.ReadSurface(&pixels, &w, &h);                // what the control shows
//
// A script runs calls as a page script would: `RunScript(L"setServerPort(\"9908\");
// TaskUpdate(\"127.0.0.3\", 1)")`: strings in double quotes, integers bare (16-bit).
// The save dialog of the control's snapshots is replaceable with
// SetSaveDialog (platform/Dialog.h); without one every snapshot is cancelled.
//
// NOT thread safe: every call on the thread that created the control, which
// is the control's one thread and must pump (Pump) regularly.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Dialog.h"

namespace vexhost {

// One argument of a call by name: a string or a 16-bit integer.
struct Arg {
  explicit Arg(std::wstring s) : isString(true), text(std::move(s)) {}
  explicit Arg(const wchar_t* s) : isString(true), text(s ? s : L"") {}
  explicit Arg(short v) : isString(false), value(v) {}
  bool isString;
  std::wstring text;
  short value = 0;
};

// The result of a call: the HRESULT of the dispatch call and the member's value.
struct CallResult {
  HRESULT hr = E_FAIL;
  bool isString = false;
  short value = 0;
  std::wstring text;
};

class ControlHost {
 public:
  ControlHost() = default;
  ~ControlHost();  // Release()
  ControlHost(const ControlHost&) = delete;
  ControlHost& operator=(const ControlHost&) = delete;

  // Creates the control by ProgID: ProgID to class id, class id to module in
  // the registry, the module loaded and asked for its class factory.
  HRESULT Create(const std::wstring& progId);
  // Gives the control its window and client size.
  HRESULT Activate(int width, int height);
  HRESULT Resize(int width, int height);
  // Destroys the window, drops the control (its destructor runs when this
  // was the last reference) and unloads idle modules.
  void Release();

  // Names to dispatch ids and invocation.
  CallResult Call(const std::wstring& name, const std::vector<Arg>& args);
  // Runs every call of `script` in order; stops at the first call that
  // cannot be parsed or dispatched (its text in *error). `onResult` sees
  // every call with its result.
  bool RunScript(const std::wstring& script, std::wstring* error,
                 const std::function<void(const std::wstring& name, const CallResult&)>& onResult = nullptr);

  // Runs the messages of the control's window, waiting up to `ms` for the
  // first; the number run.
  int Pump(uint32_t ms);
  // Pumps until `done` is true or `ms` have passed; the last `done`.
  bool PumpUntil(const std::function<bool()>& done, uint32_t ms);

  // What the control's window shows, 4 bytes a pixel (blue, green, red,
  // unused), rows from the top; and how often it was painted.
  bool ReadSurface(std::vector<uint8_t>* bgrx, int* width, int* height) const;
  uint64_t PaintCount() const;
  // Has the control paint into a surface that is not its window's.
  HRESULT DrawInto(HDC dc, int width, int height);

  // Passes the service's notifications to `fn` while the control's module
  // is loaded (the module chains them). Use this, not NetSetFnNotiy, while a
  // control lives: that would replace the control's own callback, and the
  // control would no longer follow a re-made relay link.
  bool SetNetNotify(void (*fn)(int code, intptr_t param1, intptr_t param2));

  IDispatch* dispatch() const { return disp_; }
  HWND window() const { return wnd_; }
  const std::string& modulePath() const { return modulePath_; }

 private:
  IDispatch* disp_ = nullptr;
  IKvOleControl* ctl_ = nullptr;
  HWND container_ = 0;
  HWND wnd_ = 0;
  std::string modulePath_;
};

// Parses one script into calls; false with the reason on a syntax error.
struct ScriptCall {
  std::wstring name;
  std::vector<Arg> args;
};
bool ParseScript(const std::wstring& script, std::vector<ScriptCall>* calls, std::wstring* error);

// The name a save dialog returns: `path` with ".<extension>" appended when
// its file name has no extension (a leading dot does not count).
std::string WithDefaultExtension(const std::string& path, const std::wstring& extension);

// The save dialog of snapshots; empty restores "always cancelled".
inline void SetSaveDialog(plat::SaveFileDialog dialog) { plat::SetSaveFileDialog(std::move(dialog)); }

}  // namespace vexhost
