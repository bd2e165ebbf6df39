// Shared modules and in-process component servers.
//
// A component server exports the plain functions
//   HRESULT DllGetClassObject(const CLSID&, const IID&, void**)
//   HRESULT DllCanUnloadNow()
//   HRESULT DllRegisterServer() / DllUnregisterServer()
// and registers "HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32" with its path
// and "HKEY_CLASSES_ROOT\<ProgID>\CLSID" with its class id.
#pragma once
#include <string>

#include "platform/Com.h"

typedef void* HMODULE;

typedef HRESULT (*DllGetClassObjectFn)(const CLSID& clsid, const IID& iid, void** out);
typedef HRESULT (*DllCanUnloadNowFn)();
typedef HRESULT (*DllRegisterServerFn)();

namespace plat {

// dlopen, dlsym, dlclose. LoadLibrary gives null on failure (LastModuleError
// has the loader's text).
HMODULE LoadLibrary(const std::string& path);
void* GetProcAddress(HMODULE module, const char* name);
void FreeLibrary(HMODULE module);
std::string LastModuleError();
// Path of the module that holds `address` (a function or object of it);
// "" when unknown.
std::string ModulePathOf(const void* address);

// Component creation through the registry. The server module is loaded on
// first use and kept until CoFreeUnusedLibraries finds it idle.
HRESULT CLSIDFromProgID(const std::wstring& progId, CLSID* clsid);
HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** out);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out);
// Unloads every loaded server whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
// Whether the server module at `path` is loaded by the creation functions.
bool IsServerLoaded(const std::string& path);

}  // namespace plat
