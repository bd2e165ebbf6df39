// The control module: its application object, the class factories of the
// control and the property page, their registration and the four exported
// entry points of an in-process server.
#include "viewer/VexiloModule.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/TypeLib.h"
#include "platform/Window.h"
#include "viewer/VexiloCtrl.h"
#include "viewer/VexiloIds.h"
#include "viewer/VexiloPropPage.h"

extern "C" const KvTypeLib* KvGetTypeLib(int resourceId);

namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
std::atomic<NetNotifyFn> g_hostNotify{nullptr};
std::atomic<bool> g_installed{false};

struct Tracked {
  HWND wnd;
  int connId;
};
plat::Mutex g_trackMu;
std::map<const CVexiloCtrl*, Tracked> g_tracked KV_GUARDED_BY(g_trackMu);

constexpr int kNotifyReconnected = 2029;

// Runs on the engine's housekeeping thread inside its reconnect-list lock:
// only posts; the controls act on their own thread.
void OnNetNotify(int code, intptr_t param1, intptr_t param2) {
  if (code == kNotifyReconnected) {
    plat::MutexLock g(g_trackMu);
    for (const auto& kv : g_tracked)
      if (kv.second.wnd && kv.second.connId != -1 && kv.second.connId == param1)
        plat::PostMessage(kv.second.wnd, kVexiloRelinkedMsg, static_cast<WPARAM>(param1), param2);
  }
  if (NetNotifyFn host = g_hostNotify.load()) host(code, param1, param2);
}

const std::wstring kRoot = L"HKEY_CLASSES_ROOT\\";

std::string ModulePath() { return plat::ModulePathOf(reinterpret_cast<const void*>(&VexiloObjectCreated)); }

// Removes a key when it is there; false only when an existing key stays.
bool RemoveKey(const std::wstring& key) { return !plat::RegKeyExists(key) || plat::RegDeleteTree(key); }

// The class library's control registration.
bool RegisterControlClass(const CLSID& clsid, const wchar_t* progId, int typeNameId, int bitmapId, DWORD misc,
                          const GUID& libid, uint16_t major, uint16_t minor) {
  const std::wstring cls = plat::GuidToString(clsid);
  const std::wstring key = kRoot + L"CLSID\\" + cls;
  const std::wstring path = plat::Utf8ToWide(ModulePath());
  const wchar_t* name = VexiloLoadString(typeNameId);
  return plat::RegSetValue(kRoot + progId, L"", name) && plat::RegSetValue(kRoot + progId + L"\\CLSID", L"", cls) &&
         plat::RegSetValue(key, L"", name) && plat::RegSetValue(key + L"\\ProgID", L"", progId) &&
         plat::RegSetValue(key + L"\\InprocServer32", L"", path) &&
         plat::RegSetValue(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
         plat::RegSetValue(key + L"\\ToolboxBitmap32", L"", path + L", " + std::to_wstring(bitmapId)) &&
         plat::RegSetValue(key + L"\\MiscStatus", L"", L"0") &&
         plat::RegSetValue(key + L"\\MiscStatus\\1", L"", std::to_wstring(misc)) &&
         plat::RegCreateKey(key + L"\\Control") && plat::RegSetValue(key + L"\\TypeLib", L"", plat::GuidToString(libid)) &&
         plat::RegSetValue(key + L"\\Version", L"", std::to_wstring(major) + L"." + std::to_wstring(minor));
}

// The class library's property-page registration.
bool RegisterPropertyPageClass(const CLSID& clsid, int typeNameId) {
  const std::wstring key = kRoot + L"CLSID\\" + plat::GuidToString(clsid);
  return plat::RegSetValue(key, L"", VexiloLoadString(typeNameId)) &&
         plat::RegSetValue(key + L"\\InprocServer32", L"", plat::Utf8ToWide(ModulePath())) &&
         plat::RegSetValue(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
}

// COleObjectFactory, reduced: one class id, one kind of object, its registration.
class CVexiloFactoryBase : public IClassFactory {
 public:
  CVexiloFactoryBase(const CLSID& clsid, const wchar_t* progId);
  virtual ~CVexiloFactoryBase() = default;
  const CLSID& ClassId() const { return clsid_; }
  const wchar_t* ProgId() const { return progId_; }
  virtual bool UpdateRegistry(bool reg) = 0;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Static objects: references are not counted.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++g_locks;
    else if (g_locks > 0)
      --g_locks;
    return S_OK;
  }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* obj = nullptr;
    try {
      obj = Create();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = obj->QueryInterface(iid, out);
    obj->Release();
    return hr;
  }

 protected:
  virtual IUnknown* Create() = 0;

 private:
  CLSID clsid_;
  const wchar_t* progId_;
};

// The list of factories, in construction order.
std::vector<CVexiloFactoryBase*>& Factories() {
  static std::vector<CVexiloFactoryBase*> list;
  return list;
}

CVexiloFactoryBase::CVexiloFactoryBase(const CLSID& clsid, const wchar_t* progId) : clsid_(clsid), progId_(progId) {
  Factories().push_back(this);
}

// The module's application object: initialisation and exit only run the base's.
class CVexiloApp {
 public:
  CVexiloApp() {
    // The service library cannot be loaded a second time into a process (its
    // message descriptors register once): keep it when this module unloads.
    ::dlopen("libKvService.so", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
  ~CVexiloApp() {
    // Nothing of the service may call into an unloaded module.
    if (g_installed.exchange(false)) {
      NetSetFnRecvPacketCallBack(nullptr);
      NetSetFnRecvModelCallBack(nullptr);
      NetSetFnNotiy(g_hostNotify.load());
    }
  }
};

}  // namespace

// Factories of the two classes; declared after the application object, so
// built after it.
class CVexiloCtrlFactory final : public CVexiloFactoryBase {
 public:
  CVexiloCtrlFactory() : CVexiloFactoryBase(CLSID_Vexilo, kVexiloProgId) {}
  bool UpdateRegistry(bool reg) override {
    if (reg)
      return RegisterControlClass(CLSID_Vexilo, kVexiloProgId, IDS_VEXILO, IDB_VEXILO, kVexiloMiscStatus,
                                  LIBID_VexiloLib, kVexiloLibMajor, kVexiloLibMinor);
    return RemoveKey(kRoot + L"CLSID\\" + plat::GuidToString(CLSID_Vexilo)) && RemoveKey(kRoot + kVexiloProgId);
  }

 protected:
  IUnknown* Create() override { return static_cast<IDispatch*>(new CVexiloCtrl); }
};

class CVexiloPropPageFactory final : public CVexiloFactoryBase {
 public:
  CVexiloPropPageFactory() : CVexiloFactoryBase(CLSID_VexiloPropPage, kVexiloPageProgId) {}
  bool UpdateRegistry(bool reg) override {
    if (reg) return RegisterPropertyPageClass(CLSID_VexiloPropPage, IDS_VEXILO_PPG);
    return RemoveKey(kRoot + L"CLSID\\" + plat::GuidToString(CLSID_VexiloPropPage));
  }

 protected:
  IUnknown* Create() override { return new CVexiloPropPage; }
};

namespace {
CVexiloApp theApp;
CVexiloCtrlFactory theCtrlFactory;
CVexiloPropPageFactory thePageFactory;
}  // namespace

// ---- Module state ----

void VexiloObjectCreated() { ++g_objects; }
void VexiloObjectDestroyed() { --g_objects; }

void VexiloTrackControl(const CVexiloCtrl* ctrl, HWND wnd, int connId) {
  plat::MutexLock g(g_trackMu);
  g_tracked[ctrl] = Tracked{wnd, connId};
}

void VexiloUntrackControl(const CVexiloCtrl* ctrl) {
  plat::MutexLock g(g_trackMu);
  g_tracked.erase(ctrl);
}

void VexiloInstallNotify() {
  g_installed = true;
  NetSetFnNotiy(OnNetNotify);
}

extern "C" KV_EXPORT void VexiloSetFnNotify(NetNotifyFn fn) { g_hostNotify = fn; }

// ---- Exported entry points ----

extern "C" KV_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (CVexiloFactoryBase* f : Factories())
    if (f->ClassId() == clsid) return f->QueryInterface(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" KV_EXPORT HRESULT DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

extern "C" KV_EXPORT HRESULT DllRegisterServer() {
  const KvTypeLib* lib = KvGetTypeLib(IDR_TYPELIB);
  if (!lib || FAILED(plat::RegisterTypeLib(*lib, ModulePath(), ""))) return SELFREG_E_TYPELIB;
  for (CVexiloFactoryBase* f : Factories())
    if (!f->UpdateRegistry(true)) return SELFREG_E_CLASS;
  return S_OK;
}

extern "C" KV_EXPORT HRESULT DllUnregisterServer() {
  if (FAILED(plat::UnRegisterTypeLib(LIBID_VexiloLib, kVexiloLibMajor, kVexiloLibMinor, 0,
                                     KvGetTypeLib(IDR_TYPELIB))))
    return SELFREG_E_TYPELIB;
  for (CVexiloFactoryBase* f : Factories())
    if (!f->UpdateRegistry(false)) return SELFREG_E_CLASS;
  return S_OK;
}
