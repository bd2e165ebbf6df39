// Type libraries as data: a module holds its library as constant records and
// hands them out through its exported function "KvGetTypeLib" (resource id
// in, library out, null for an unknown id). Registration writes the library
// into the registry stand-in under its module's path, as on Windows:
//   HKEY_CLASSES_ROOT\TypeLib\{lib}\<maj>.<min>            (default) name
//   HKEY_CLASSES_ROOT\TypeLib\{lib}\<maj>.<min>\<lcid>\linux  (default) path
//   HKEY_CLASSES_ROOT\TypeLib\{lib}\<maj>.<min>\FLAGS, HELPDIR
//   HKEY_CLASSES_ROOT\Interface\{iid}                      (default) name
//   HKEY_CLASSES_ROOT\Interface\{iid}\TypeLib               (default) {lib}, Version
#pragma once
#include <string>

#include "platform/Com.h"

enum : uint16_t { LIBFLAG_FCONTROL = 0x2 };
enum : uint16_t { TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FCONTROL = 0x20 };
enum TypeKindValue { TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };
// Implemented-interface flags of a class.
enum : uint16_t { IMPLTYPEFLAG_FDEFAULT = 0x1, IMPLTYPEFLAG_FSOURCE = 0x2 };

struct KvTypeParam {
  const wchar_t* name;  // may be null (unnamed)
  VARTYPE vt;
};

struct KvTypeMember {
  DISPID id;
  const wchar_t* name;
  const wchar_t* help;
  VARTYPE result;  // VT_EMPTY for none
  int paramCount;
  const KvTypeParam* params;
};

struct KvTypeImpl {
  const IID* iid;
  uint16_t flags;  // IMPLTYPEFLAG_*
};

struct KvTypeInfo {
  TypeKindValue kind;
  const GUID* guid;
  const wchar_t* name;
  const wchar_t* help;
  uint16_t flags;  // TYPEFLAG_*
  int memberCount;  // dispatch interfaces
  const KvTypeMember* members;
  int implCount;  // classes
  const KvTypeImpl* impls;
};

struct KvTypeLib {
  const GUID* libid;
  const wchar_t* name;
  uint16_t major, minor;
  LCID lcid;
  uint16_t flags;  // LIBFLAG_*
  const wchar_t* helpFile;
  const wchar_t* help;
  const wchar_t* importLib;  // the library it imports, e.g. "stdole2.tlb"
  int typeCount;
  const KvTypeInfo* types;
};

// Exported by a module that carries type libraries.
typedef const KvTypeLib* (*KvGetTypeLibFn)(int resourceId);

namespace plat {

// A library kept alive while it is used: it holds the module it came from.
class LoadedTypeLib {
 public:
  LoadedTypeLib() = default;
  ~LoadedTypeLib();
  LoadedTypeLib(LoadedTypeLib&& o) noexcept;
  LoadedTypeLib& operator=(LoadedTypeLib&& o) noexcept;
  LoadedTypeLib(const LoadedTypeLib&) = delete;
  LoadedTypeLib& operator=(const LoadedTypeLib&) = delete;

  const KvTypeLib* lib() const { return lib_; }
  const KvTypeInfo* FindType(const GUID& guid) const;
  const KvTypeInfo* FindType(const std::wstring& name) const;

 private:
  friend HRESULT LoadTypeLibFromModule(const std::string&, int, LoadedTypeLib*);
  void* module_ = nullptr;
  const KvTypeLib* lib_ = nullptr;
};

// Reads type library `resourceId` of the module at `path`.
HRESULT LoadTypeLibFromModule(const std::string& path, int resourceId, LoadedTypeLib* out);
// The registered library of that id and version, found through its path in
// the store. TYPE_E_LIBNOTREGISTERED when it is not registered.
HRESULT LoadRegTypeLib(const GUID& libid, uint16_t major, uint16_t minor, LCID lcid, LoadedTypeLib* out);
// Registers `lib` as coming from `modulePath`; `helpDir` may be empty (the
// module's folder is then noted). TYPE_E_REGISTRYACCESS when a key cannot
// be written; nothing of the library is left then.
HRESULT RegisterTypeLib(const KvTypeLib& lib, const std::string& modulePath, const std::string& helpDir);
// Removes the registration of that version and locale, and the interface
// keys of the library when no other version is left. TYPE_E_REGISTRYACCESS
// when it is not registered.
HRESULT UnRegisterTypeLib(const GUID& libid, uint16_t major, uint16_t minor, LCID lcid, const KvTypeLib* lib);

}  // namespace plat
