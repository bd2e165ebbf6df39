// The viewer control as the headless viewer uses it: made by its ProgID and
// driven by name through its dispatch interface, as a page script would.
#include <stdlib.h>

#include <string>

#include "platform/Com.h"
#include "platform/Module.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tools/kvhost/ViewerLink.h"
#include "viewer/host/ControlHost.h"

namespace kvhost {

namespace {

constexpr wchar_t kProgId[] = L"VEXILO.VexiloCtrl.1";

// The control's module: KV_VEXILO_MODULE, else the one built with this
// program.
std::string ModulePath() {
  const char* env = getenv("KV_VEXILO_MODULE");
  return env && *env ? env : KVHOST_VEXILO_MODULE;
}

// Registers the control's module as its installer would, when its ProgID is
// not registered yet.
bool EnsureRegistered(std::string* why) {
  CLSID clsid;
  if (SUCCEEDED(plat::CLSIDFromProgID(kProgId, &clsid))) return true;
  std::string path = ModulePath();
  HMODULE m = plat::LoadLibrary(path);
  if (!m) {
    *why = "viewer control " + path + " does not load: " + plat::LastModuleError();
    return false;
  }
  auto reg = reinterpret_cast<DllRegisterServerFn>(plat::GetProcAddress(m, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : E_FAIL;
  plat::FreeLibrary(m);
  if (FAILED(hr)) {
    *why = "viewer control " + path + " does not register: " + plat::Format("0x%08X", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

class ControlLink final : public ViewerLink {
 public:
  explicit ControlLink(const ViewerTarget& t) : t_(t) {}
  ~ControlLink() override {
    host_.Release();
    vexhost::SetSaveDialog(nullptr);
  }

  bool Create(std::string* why) {
    if (!EnsureRegistered(why)) return false;
    HRESULT hr = host_.Create(kProgId);
    if (SUCCEEDED(hr)) hr = host_.Activate(384, 288);
    if (FAILED(hr)) {
      *why = plat::Format("the viewer control cannot be made (0x%08X)", static_cast<unsigned>(hr));
      return false;
    }
    // The snapshot dialog answers with the path the viewer chose.
    vexhost::SetSaveDialog([this](const plat::SaveFileRequest&, std::wstring* path) {
      if (pendingPath_.empty()) return false;
      *path = pendingPath_;
      return true;
    });
    Call(L"setServerIP", {vexhost::Arg(plat::Utf8ToWide(t_.relay.ip))});
    Call(L"setServerPort", {vexhost::Arg(std::to_wstring(t_.relay.port))});
    Call(L"setMonitorIP", {vexhost::Arg(plat::Utf8ToWide(t_.station.ip))});
    Call(L"setMonitorPort", {vexhost::Arg(std::to_wstring(t_.station.port))});
    return true;
  }

  bool Connect(std::string* why) override {
    manual_ = false;
    vexhost::CallResult r = host_.Call(L"connect", {vexhost::Arg(t_.kind == "CCD" ? L"CCDZ" : L"IRZ")});
    if (SUCCEEDED(r.hr) && r.value == 1) return true;
    if (FAILED(r.hr))
      *why = plat::Format("connect failed (0x%08X)", static_cast<unsigned>(r.hr));
    else
      *why = "relay " + t_.relay.Text() + " unreachable (" + ErrorText() + ")";
    return false;
  }
  void Disconnect() override {
    Call(L"ocxVideoStop", {});
    manual_ = false;
  }
  bool PictureStarted() override {
    // startOp answers 1 only once the picture has started; it also opens the
    // manual control that the operations need.
    if (manual_) return true;
    manual_ = Call(L"startOp", {}) == 1;
    return manual_;
  }
  unsigned Pictures() override { return static_cast<unsigned>(host_.PaintCount()); }
  int Operate(const std::string& op, std::string* text) override {
    static const struct {
      const char* op;
      const wchar_t* method;
    } kOps[] = {{"left", L"opLeft"},    {"right", L"opRight"}, {"up", L"opTop"},  {"down", L"opDown"},
                {"near", L"opIRNear"},  {"far", L"opIRFar"},   {"auto", L"opAuto"}};
    for (const auto& o : kOps) {
      if (op != o.op) continue;
      PictureStarted();
      int rc = Call(o.method, {});
      if (rc != 1) *text = ErrorText();
      return rc;
    }
    *text = "unknown operation";
    return 0;
  }
  bool Snapshot(const std::string& path, std::string* text) override {
    pendingPath_ = plat::Utf8ToWide(path);
    int rc = Call(L"photoIR", {});
    pendingPath_.clear();
    if (rc != 1) {
      *text = ErrorText();
      return false;
    }
    // The control does not look at the save's result.
    if (!plat::FileExists(path)) {
      *text = "no picture saved";
      return false;
    }
    return true;
  }
  void Pump(int ms) override { host_.Pump(static_cast<uint32_t>(ms)); }

 private:
  int Call(const wchar_t* name, const std::vector<vexhost::Arg>& args) {
    vexhost::CallResult r = host_.Call(name, args);
    return SUCCEEDED(r.hr) ? r.value : -2;
  }
  std::string ErrorText() {
    vexhost::CallResult r = host_.Call(L"getErrorText", {});
    return plat::WideToUtf8(r.text);
  }

  ViewerTarget t_;
  vexhost::ControlHost host_;
  std::wstring pendingPath_;
  bool manual_ = false;
};

}  // namespace

std::unique_ptr<ViewerLink> MakeControlLink(const ViewerTarget& target, std::string* why) {
  std::unique_ptr<ControlLink> link(new ControlLink(target));
  if (!link->Create(why)) return nullptr;
  return std::unique_ptr<ViewerLink>(link.release());
}

}  // namespace kvhost
