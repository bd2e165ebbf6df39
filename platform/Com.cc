/*
 * Provides a small COM runtime on Linux: counted strings, GUID text, shared modules as in-process
 * servers, and type library registration. Creating an object looks its class up in the registry,
 * loads the module named there, asks it for a class factory and lets the factory build the object.
 * Loaded servers sit in one mutex-guarded table until CoFreeUnusedLibraries finds them idle. Type
 * libraries take their own module reference, held by LoadedTypeLib, and are found through registry
 * keys that RegisterTypeLib writes and UnRegisterTypeLib removes.
 */
#include "platform/Com.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/TypeLib.h"

// A bytewise compare is enough because the GUID layout of 4, 2, 2 and 8 bytes has no padding.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IKvOleControl = {0x6B1D2E40, 0x3C5A, 0x4F0B, {0x9E, 0x21, 0x7A, 0x44, 0x0C, 0x5D, 0x81, 0x13}};

// ---- Strings ----

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // The cap keeps the byte length within the 32-bit length word: 2^28 characters of 4 bytes are
  // 2^30 bytes.
  if (len > (1u << 28)) return nullptr;
  char* block = static_cast<char*>(std::malloc(sizeof(uint32_t) * 2 + (len + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  // Two words in front keep the characters aligned; the second holds the length.
  uint32_t* head = reinterpret_cast<uint32_t*>(block);
  head[0] = 0;
  // Stored in bytes, without the terminator: "abc" with 4-byte characters stores 12, and
  // SysStringLen divides back to 3. Embedded zeros therefore count as characters.
  head[1] = len * static_cast<uint32_t>(sizeof(OLECHAR));
  BSTR b = reinterpret_cast<BSTR>(block + sizeof(uint32_t) * 2);
  if (s)
    std::wmemcpy(b, s, len);
  else
    std::wmemset(b, 0, len);
  b[len] = 0;
  return b;
}

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  return SysAllocStringLen(s, static_cast<UINT>(std::wcslen(s)));
}

void SysFreeString(BSTR s) {
  // The block starts two words before the characters, so a BSTR must be freed here and not with
  // free().
  if (s) std::free(reinterpret_cast<char*>(s) - sizeof(uint32_t) * 2);
}

UINT SysStringLen(BSTR s) {
  if (!s) return 0;
  return reinterpret_cast<const uint32_t*>(s)[-1] / sizeof(OLECHAR);
}

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // The string is freed before the variant is zeroed; a second clear then finds VT_EMPTY and frees
  // nothing.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

namespace plat {

std::wstring GuidToString(const GUID& g) {
  // The text is 38 characters plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return Utf8ToWide(buf);
}

bool GuidFromString(const std::wstring& s, GUID* out) {
  // 32 digits, 4 hyphens and 2 braces make 38. Checking the length first keeps every fixed
  // position below within the string.
  if (s.size() != 38 || s[0] != L'{' || s[37] != L'}') return false;
  auto hex = [&](size_t pos, int digits, uint64_t* v) {
    *v = 0;
    for (int i = 0; i < digits; ++i) {
      wchar_t c = s[pos + i];
      int d = (c >= L'0' && c <= L'9') ? c - L'0' : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                                                   : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                                                              : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  if (s[9] != L'-' || s[14] != L'-' || s[19] != L'-' || s[24] != L'-') return false;
  uint64_t a, b, c, d;
  if (!hex(1, 8, &a) || !hex(10, 4, &b) || !hex(15, 4, &c)) return false;
  // Parsed into a local, so `out` stays untouched when a later digit is bad.
  GUID g;
  g.Data1 = static_cast<uint32_t>(a);
  g.Data2 = static_cast<uint16_t>(b);
  g.Data3 = static_cast<uint16_t>(c);
  // Text offsets of the last eight bytes; the jump from 22 to 25 steps over the hyphen at 24.
  const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, &d)) return false;
    g.Data4[i] = static_cast<uint8_t>(d);
  }
  *out = g;
  return true;
}

// ---- Modules ----

HMODULE LoadLibrary(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* GetProcAddress(HMODULE module, const char* name) { return module ? ::dlsym(module, name) : nullptr; }

void FreeLibrary(HMODULE module) {
  if (module) ::dlclose(module);
}

std::string LastModuleError() {
  // dlerror clears the message as it returns it, so a second call in a row gives "".
  const char* e = ::dlerror();
  return e ? e : "";
}

std::string ModulePathOf(const void* address) {
  Dl_info info;
  if (!::dladdr(address, &info) || !info.dli_fname) return "";
  char resolved[4096];
  // The loader may report a relative or linked path; it is made absolute where possible and
  // returned as reported otherwise.
  if (::realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

namespace {

struct Server {
  HMODULE module = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
};

// `mu` guards `byPath`, whose entries each own one module reference. The key is the path text from
// the registry, so two spellings of one file make two entries.
struct Servers {
  std::mutex mu;
  std::map<std::string, Server> byPath;
};

Servers& S() {
  // Never destroyed, so calls made during process exit still find a valid table.
  static Servers* s = new Servers;
  return *s;
}

const wchar_t kClassesRoot[] = L"HKEY_CLASSES_ROOT\\";

}  // namespace

HRESULT CLSIDFromProgID(const std::wstring& progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  std::wstring text;
  // An unknown name, an empty name and a malformed CLSID text all give CO_E_CLASSSTRING.
  if (progId.empty() || !RegQueryValue(kClassesRoot + progId + L"\\CLSID", L"", &text)) return CO_E_CLASSSTRING;
  return GuidFromString(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::wstring wpath;
  if (!RegQueryValue(kClassesRoot + std::wstring(L"CLSID\\") + GuidToString(clsid) + L"\\InprocServer32", L"",
                     &wpath) ||
      wpath.empty())
    return REGDB_E_CLASSNOTREG;
  const std::string path = WideToUtf8(wpath);
  Servers& s = S();
  // Held through the server's own DllGetClassObject, so CoFreeUnusedLibraries cannot unload the
  // module during the call. That entry point must not call back into a function that takes this
  // lock.
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.byPath.find(path);
  if (it == s.byPath.end()) {
    Server srv;
    srv.module = LoadLibrary(path);
    if (!srv.module) return CO_E_DLLNOTFOUND;
    srv.getClassObject = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(srv.module, "DllGetClassObject"));
    srv.canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(srv.module, "DllCanUnloadNow"));
    // DllGetClassObject is required; DllCanUnloadNow may be missing. The module is entered in the
    // table only after this check, so a failed load leaves no entry.
    if (!srv.getClassObject) {
      FreeLibrary(srv.module);
      return CO_E_ERRORINDLL;
    }
    it = s.byPath.emplace(path, srv).first;
  }
  return it->second.getClassObject(clsid, iid, out);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory is needed only for this call and is released whether or not the creation worked.
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  Servers& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto it = s.byPath.begin(); it != s.byPath.end();) {
    // A server without DllCanUnloadNow cannot say that it is idle and stays loaded. Objects it
    // still has in use must make it answer something other than S_OK, or their code would be
    // unmapped.
    if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
      FreeLibrary(it->second.module);
      it = s.byPath.erase(it);
    } else {
      ++it;
    }
  }
}

bool IsServerLoaded(const std::string& path) {
  Servers& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // Counts only servers loaded by CoGetClassObject; modules opened through LoadLibrary or as type
  // libraries are not in the table.
  return s.byPath.count(path) != 0;
}

// ---- Type libraries ----

LoadedTypeLib::~LoadedTypeLib() { FreeLibrary(module_); }

LoadedTypeLib::LoadedTypeLib(LoadedTypeLib&& o) noexcept : module_(o.module_), lib_(o.lib_) {
  // The source is emptied so that its destructor does not drop the reference just taken over.
  o.module_ = nullptr;
  o.lib_ = nullptr;
}

LoadedTypeLib& LoadedTypeLib::operator=(LoadedTypeLib&& o) noexcept {
  if (this != &o) {
    // The old module is released first; the self-assignment test above keeps this from releasing
    // the one being moved.
    FreeLibrary(module_);
    module_ = o.module_;
    lib_ = o.lib_;
    o.module_ = nullptr;
    o.lib_ = nullptr;
  }
  return *this;
}

const KvTypeInfo* LoadedTypeLib::FindType(const GUID& guid) const {
  if (!lib_) return nullptr;
  for (int i = 0; i < lib_->typeCount; ++i)
    if (*lib_->types[i].guid == guid) return &lib_->types[i];
  return nullptr;
}

const KvTypeInfo* LoadedTypeLib::FindType(const std::wstring& name) const {
  if (!lib_) return nullptr;
  for (int i = 0; i < lib_->typeCount; ++i)
    if (name == lib_->types[i].name) return &lib_->types[i];
  return nullptr;
}

HRESULT LoadTypeLibFromModule(const std::string& path, int resourceId, LoadedTypeLib* out) {
  if (!out) return E_POINTER;
  HMODULE m = LoadLibrary(path);
  if (!m) return TYPE_E_CANTLOADLIBRARY;
  auto fn = reinterpret_cast<KvGetTypeLibFn>(GetProcAddress(m, "KvGetTypeLib"));
  // A module without the export and one that has no library under `resourceId` end the same way,
  // with the module reference given back.
  const KvTypeLib* lib = fn ? fn(resourceId) : nullptr;
  if (!lib) {
    FreeLibrary(m);
    return TYPE_E_CANTLOADLIBRARY;
  }
  // From here the local owns the module. The move releases whatever `out` held before, so `out`
  // changes only on success.
  LoadedTypeLib l;
  l.module_ = m;
  l.lib_ = lib;
  *out = std::move(l);
  return S_OK;
}

namespace {

std::wstring VersionText(uint16_t major, uint16_t minor) {
  return std::to_wstring(major) + L"." + std::to_wstring(minor);
}

std::wstring HexText(unsigned v) {
  wchar_t buf[16];
  // Language ids are written in hexadecimal without padding: 1033 becomes "409". Registering,
  // loading and unregistering must all build the key this way.
  std::swprintf(buf, 16, L"%x", v);
  return buf;
}

std::wstring LibKey(const GUID& libid) { return kClassesRoot + std::wstring(L"TypeLib\\") + GuidToString(libid); }

}  // namespace

HRESULT LoadRegTypeLib(const GUID& libid, uint16_t major, uint16_t minor, LCID lcid, LoadedTypeLib* out) {
  std::wstring path;
  // Needs an exact match of version and language. Version 1.2 with lcid 1033 is read from
  // "1.2\409\linux" below the library's key; no newer version or neutral language is tried.
  if (!RegQueryValue(LibKey(libid) + L"\\" + VersionText(major, minor) + L"\\" + HexText(lcid) + L"\\linux", L"",
                     &path))
    return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLibFromModule(WideToUtf8(path), 1, out);
}

HRESULT RegisterTypeLib(const KvTypeLib& lib, const std::string& modulePath, const std::string& helpDir) {
  const std::wstring libKey = LibKey(*lib.libid);
  const std::wstring verKey = libKey + L"\\" + VersionText(lib.major, lib.minor);
  std::string dir = helpDir;
  if (dir.empty()) {
    // Without a help directory the module's own is used: "/opt/x/lib.so" gives "/opt/x".
    size_t slash = modulePath.rfind('/');
    dir = slash == std::string::npos ? "" : modulePath.substr(0, slash);
  }
  // The chain stops at the first failed write, and the loop below is then skipped.
  bool ok = RegSetValue(verKey, L"", lib.name) &&
            RegSetValue(verKey + L"\\" + HexText(lib.lcid) + L"\\linux", L"", Utf8ToWide(modulePath)) &&
            RegSetValue(verKey + L"\\FLAGS", L"", std::to_wstring(lib.flags)) &&
            RegSetValue(verKey + L"\\HELPDIR", L"", Utf8ToWide(dir));
  for (int i = 0; ok && i < lib.typeCount; ++i) {
    const KvTypeInfo& t = lib.types[i];
    // Only dispatch interfaces get Interface keys; the rollback and UnRegisterTypeLib use the same
    // test.
    if (t.kind != TKIND_DISPATCH) continue;
    const std::wstring ifKey = kClassesRoot + std::wstring(L"Interface\\") + GuidToString(*t.guid);
    ok = RegSetValue(ifKey, L"", t.name) && RegSetValue(ifKey + L"\\TypeLib", L"", GuidToString(*lib.libid)) &&
         RegSetValue(ifKey + L"\\TypeLib", L"Version", VersionText(lib.major, lib.minor)) &&
         RegSetValue(ifKey + L"\\ProxyStubClsid32", L"", L"{00020420-0000-0000-C000-000000000046}");
  }
  if (!ok) {
    // Leave nothing half written.
    RegDeleteTree(verKey);
    // The library key is shared by its versions and goes only when none is left.
    if (RegEnumKeys(libKey).empty()) RegDeleteTree(libKey);
    for (int i = 0; i < lib.typeCount; ++i)
      if (lib.types[i].kind == TKIND_DISPATCH)
        RegDeleteTree(kClassesRoot + std::wstring(L"Interface\\") + GuidToString(*lib.types[i].guid));
    return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

HRESULT UnRegisterTypeLib(const GUID& libid, uint16_t major, uint16_t minor, LCID lcid, const KvTypeLib* lib) {
  const std::wstring libKey = LibKey(libid);
  const std::wstring verKey = libKey + L"\\" + VersionText(major, minor);
  // The language key must exist, but the whole version key is deleted, with any other languages
  // under it.
  if (!RegKeyExists(verKey + L"\\" + HexText(lcid)) || !RegDeleteTree(verKey)) return TYPE_E_REGISTRYACCESS;
  // Interface keys are not kept per version, so they stay until the last version is gone. With a
  // null `lib` they are left in place, as their GUIDs are not known here.
  if (RegEnumKeys(libKey).empty()) {
    RegDeleteTree(libKey);
    for (int i = 0; lib && i < lib->typeCount; ++i)
      if (lib->types[i].kind == TKIND_DISPATCH)
        RegDeleteTree(kClassesRoot + std::wstring(L"Interface\\") + GuidToString(*lib->types[i].guid));
  }
  return S_OK;
}

}  // namespace plat
