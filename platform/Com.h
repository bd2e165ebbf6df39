// The small component subset the viewer control and its hosts use: GUIDs,
// result codes, IUnknown, IClassFactory, IDispatch with string and 16-bit
// integer arguments, caller-freed strings (BSTR), and the one interface
// through which a container activates a control, gives it a window, resizes
// it and has it paint into a foreign surface.
//
// Calling conventions follow the originals: arguments of Invoke arrive in
// reverse order in DISPPARAMS::rgvarg; an out string is the receiver's to
// free with SysFreeString; every interface handed out carries one reference.
#pragma once
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef uint32_t LCID;
typedef wchar_t OLECHAR;
typedef OLECHAR* BSTR;
typedef uint16_t VARTYPE;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801Du);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;
extern const IID IID_IKvOleControl;

// ---- Caller-freed strings ----
// A BSTR points at the characters; a 32-bit length sits in front of them and
// a zero after them. Null is the empty string.
BSTR SysAllocString(const OLECHAR* s);  // null gives null
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);  // s may be null: zeros
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);

// ---- Arguments ----
enum : VARTYPE { VT_EMPTY = 0, VT_I2 = 2, VT_I4 = 3, VT_BSTR = 8 };
constexpr WORD DISPATCH_METHOD = 1;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_ABOUTBOX = -552;

struct VARIANT {
  VARTYPE vt;
  union {
    int16_t iVal;
    int32_t lVal;
    BSTR bstrVal;
  };
};
void VariantInit(VARIANT* v);
// Frees a held string and empties the variant.
HRESULT VariantClear(VARIANT* v);

struct DISPPARAMS {
  VARIANT* rgvarg;  // last argument first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  BSTR bstrDescription;
  HRESULT scode;
};

// ---- Interfaces ----
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  // A new object; `outer` must be null (no aggregation).
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  // Names to dispatch ids. Unknown names give DISP_E_UNKNOWNNAME and
  // DISPID_UNKNOWN in their slot.
  virtual HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, UINT count, LCID lcid,
                                DISPID* ids) = 0;
  // Runs a member. A declared member without an implementation gives
  // DISP_E_MEMBERNOTFOUND. `result` may be null.
  virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, UINT* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

// In-place activation, reduced to what a container needs. All calls on the
// container's thread, which also pumps the messages of the control's window
// (PumpWindowMessages, platform/Window.h).
struct IKvOleControl : IUnknown {
  // Makes the control's window (reported by GetWindow) inside `container`.
  virtual HRESULT Activate(HWND container) = 0;
  virtual HRESULT GetWindow(HWND* wnd) = 0;
  // New client size of the control's window.
  virtual HRESULT SetExtent(int width, int height) = 0;
  // Paints the control into a surface that is not its own window's.
  virtual HRESULT Draw(HDC dc, int width, int height) = 0;
  // Destroys the control's window.
  virtual HRESULT Deactivate() = 0;

 protected:
  ~IKvOleControl() = default;
};

namespace plat {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::wstring GuidToString(const GUID& g);
// Accepts the form above, braces required, any case.
bool GuidFromString(const std::wstring& s, GUID* out);

}  // namespace plat
