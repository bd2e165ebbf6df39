/*
 * Drives an ActiveX control from plain C++: it creates the control from the registry, gives it a
 * message window as container, and turns calls by name into IDispatch invocations. Create must
 * succeed before Activate, and Activate before the surface can be read. Scripts are parsed into a
 * list first, then run through the same Call path, with window messages pumped after each
 * successful call. Release undoes it all and leaves the host ready for another Create.
 */
#include "viewer/host/ControlHost.h"

#include <cwctype>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "platform/Window.h"

namespace vexhost {

ControlHost::~ControlHost() { Release(); }

HRESULT ControlHost::Create(const std::wstring& progId) {
  // One control per host: a second Create is refused until Release has cleared disp_.
  if (disp_) return E_UNEXPECTED;
  CLSID clsid;
  HRESULT hr = plat::CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr)) return hr;
  std::wstring path;
  // A failed lookup is not fatal here; without a stored path only SetNetNotify refuses to work.
  if (plat::RegQueryValue(L"HKEY_CLASSES_ROOT\\CLSID\\" + plat::GuidToString(clsid) + L"\\InprocServer32", L"", &path))
    modulePath_ = plat::WideToUtf8(path);
  hr = plat::CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp_));
  if (FAILED(hr)) return hr;
  hr = disp_->QueryInterface(IID_IKvOleControl, reinterpret_cast<void**>(&ctl_));
  if (FAILED(hr)) {
    // Dropping disp_ keeps the pair consistent: after this step disp_ and ctl_ are both set or
    // both null, so Create can be tried again.
    disp_->Release();
    disp_ = nullptr;
  }
  return hr;
}

HRESULT ControlHost::Activate(int width, int height) {
  if (!ctl_) return E_UNEXPECTED;
  // The container is made once and reused if Activate is called again.
  if (!container_) container_ = plat::CreateMessageWindow("VexiloContainer");
  HRESULT hr = ctl_->Activate(container_);
  if (FAILED(hr)) return hr;
  ctl_->GetWindow(&wnd_);
  return ctl_->SetExtent(width, height);
}

HRESULT ControlHost::Resize(int width, int height) { return ctl_ ? ctl_->SetExtent(width, height) : E_UNEXPECTED; }

void ControlHost::Release() {
  // Order matters: the control is deactivated while its container still exists, both references go
  // next, then the container, and idle modules are freed last, since a live object keeps its
  // module loaded. Every handle is reset, so a repeated call, such as the destructor's, finds
  // nothing left to drop.
  if (ctl_) {
    ctl_->Deactivate();
    ctl_->Release();
    ctl_ = nullptr;
  }
  if (disp_) {
    disp_->Release();
    disp_ = nullptr;
  }
  wnd_ = 0;
  if (container_) {
    plat::DestroyMessageWindow(container_);
    container_ = 0;
  }
  plat::CoFreeUnusedLibraries();
}

CallResult ControlHost::Call(const std::wstring& name, const std::vector<Arg>& args) {
  CallResult r;
  if (!disp_) {
    r.hr = E_UNEXPECTED;
    return r;
  }
  const OLECHAR* names[1] = {name.c_str()};
  DISPID id = DISPID_UNKNOWN;
  r.hr = disp_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(r.hr)) return r;
  // Arguments go last first.
  std::vector<VARIANT> v(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    VARIANT& x = v[args.size() - 1 - i];
    VariantInit(&x);
    if (args[i].isString) {
      x.vt = VT_BSTR;
      x.bstrVal = SysAllocString(args[i].text.c_str());
    } else {
      x.vt = VT_I2;
      x.iVal = args[i].value;
    }
  }
  DISPPARAMS dp{v.empty() ? nullptr : v.data(), nullptr, static_cast<UINT>(v.size()), 0};
  VARIANT result;
  VariantInit(&result);
  UINT argErr = 0;
  r.hr = disp_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argErr);
  // The caller of Invoke owns the arguments, so the strings allocated above are freed here whether
  // or not the call succeeded.
  for (VARIANT& x : v) VariantClear(&x);
  // A result of another type leaves value 0 and an empty text; only hr tells success.
  if (result.vt == VT_BSTR) {
    r.isString = true;
    r.text = result.bstrVal ? result.bstrVal : L"";
  } else if (result.vt == VT_I2) {
    r.value = result.iVal;
  }
  VariantClear(&result);
  return r;
}

bool ParseScript(const std::wstring& s, std::vector<ScriptCall>* calls, std::wstring* error) {
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (std::iswspace(s[i]) || s[i] == L';')) ++i;
  };
  auto fail = [&](const std::wstring& why) {
    if (error) *error = why + L" at " + std::to_wstring(i);
    return false;
  };
  for (skip(); i < s.size(); skip()) {
    ScriptCall c;
    while (i < s.size() && (std::iswalnum(s[i]) || s[i] == L'_')) c.name.push_back(s[i++]);
    if (c.name.empty()) return fail(L"name expected");
    while (i < s.size() && std::iswspace(s[i])) ++i;
    if (i >= s.size() || s[i] != L'(') return fail(L"'(' expected");
    ++i;
    for (;;) {
      while (i < s.size() && std::iswspace(s[i])) ++i;
      // A closing bracket is accepted here only before the first argument, so "f()" parses but
      // "f(1,)" fails with "argument expected".
      if (i < s.size() && s[i] == L')' && c.args.empty()) break;
      if (i < s.size() && s[i] == L'"') {
        std::wstring text;
        for (++i; i < s.size() && s[i] != L'"'; ++i) {
          // A backslash makes the next character literal: \" gives a quote and \n gives a plain n.
          if (s[i] == L'\\' && i + 1 < s.size()) ++i;
          text.push_back(s[i]);
        }
        if (i >= s.size()) return fail(L"unterminated string");
        ++i;
        c.args.emplace_back(text);
      } else {
        size_t start = i;
        if (i < s.size() && s[i] == L'-') ++i;
        while (i < s.size() && std::iswdigit(s[i])) ++i;
        // Rejects both no digits at all and a lone minus sign.
        if (i == start || (i == start + 1 && s[start] == L'-')) return fail(L"argument expected");
        long v = std::wcstol(s.substr(start, i - start).c_str(), nullptr, 10);
        // wcstol saturates on overflow, so even a very long digit run falls outside the range and
        // is refused.
        if (v < -32768 || v > 32767) return fail(L"integer out of range");
        c.args.emplace_back(static_cast<short>(v));
      }
      while (i < s.size() && std::iswspace(s[i])) ++i;
      if (i < s.size() && s[i] == L',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == L')') break;
      return fail(L"',' or ')' expected");
    }
    ++i;  // ')'
    calls->push_back(std::move(c));
  }
  return true;
}

bool ControlHost::RunScript(const std::wstring& script, std::wstring* error,
                            const std::function<void(const std::wstring&, const CallResult&)>& onResult) {
  std::vector<ScriptCall> calls;
  // The whole script is parsed before anything runs, so a syntax error in the last call means none
  // was made.
  if (!ParseScript(script, &calls, error)) return false;
  for (const ScriptCall& c : calls) {
    CallResult r = Call(c.name, c.args);
    if (onResult) onResult(c.name, r);
    // Only dispatch failures stop the script; a method's own return value goes to onResult and is
    // not judged.
    if (FAILED(r.hr)) {
      if (error) *error = c.name + L": dispatch error " + std::to_wstring(static_cast<uint32_t>(r.hr));
      return false;
    }
    Pump(0);
  }
  return true;
}

int ControlHost::Pump(uint32_t ms) { return plat::PumpWindowMessages(ms); }

bool ControlHost::PumpUntil(const std::function<bool()>& done, uint32_t ms) {
  const uint32_t start = plat::GetTickCount();
  while (!done()) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32.
    const uint32_t spent = plat::GetTickCount() - start;
    // Asks once more, so a condition met during the last pump still counts.
    if (spent >= ms) return done();
    // Waits at most 20 ms at a time, so done is asked again even when no message arrives.
    Pump(std::min<uint32_t>(ms - spent, 20));
  }
  return true;
}

bool ControlHost::ReadSurface(std::vector<uint8_t>* bgrx, int* width, int* height) const {
  return wnd_ && plat::ReadSurface(plat::GetWindowDC(wnd_), bgrx, width, height);
}

uint64_t ControlHost::PaintCount() const { return wnd_ ? plat::SurfacePaintCount(plat::GetWindowDC(wnd_)) : 0; }

HRESULT ControlHost::DrawInto(HDC dc, int width, int height) {
  return ctl_ ? ctl_->Draw(dc, width, height) : E_UNEXPECTED;
}

bool ControlHost::SetNetNotify(void (*fn)(int, intptr_t, intptr_t)) {
  if (modulePath_.empty()) return false;
  // This load only borrows the module to find the export and is balanced by FreeLibrary below;
  // afterwards the pointer is just compared with null.
  HMODULE m = plat::LoadLibrary(modulePath_);
  if (!m) return false;
  typedef void (*SetFn)(void (*)(int, intptr_t, intptr_t));
  auto set = reinterpret_cast<SetFn>(plat::GetProcAddress(m, "VexiloSetFnNotify"));
  if (set) set(fn);
  plat::FreeLibrary(m);
  return set != nullptr;
}

std::string WithDefaultExtension(const std::string& path, const std::wstring& extension) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // The dot must come after the first character of the file name: with extension "bmp",
  // "/a.b/shot" and "/a/.shot" both get ".bmp", while "/a/shot.png" stays as it is.
  if (extension.empty() || (dot != std::string::npos && dot > name)) return path;
  return path + "." + plat::WideToUtf8(extension);
}

}  // namespace vexhost
