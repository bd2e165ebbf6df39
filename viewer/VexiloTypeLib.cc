// The type library VexiloLib and the string resources, as data of the module.
#include <iterator>

#include "platform/TypeLib.h"
#include "viewer/VexiloIds.h"

namespace {

const KvTypeParam kSeverIP[] = {{L"SeverIP", VT_BSTR}};
const KvTypeParam kSeverPort[] = {{L"SeverPort", VT_BSTR}};
const KvTypeParam kMonitorIP[] = {{L"MonitorIP", VT_BSTR}};
const KvTypeParam kMonitorPort[] = {{L"MonitorPort", VT_BSTR}};
const KvTypeParam kCameraType[] = {{L"CameraType", VT_BSTR}};
const KvTypeParam kTask[] = {{L"MonitorIP", VT_BSTR}, {L"TaskType", VT_I2}};

// An empty wide literal before #name joins with it into one wide string, so KV_METHOD(1,
// setServerIP, VT_I2, kSeverIP) yields id 1, L"setServerIP", its description, VT_I2, a count of 1
// and the list. The last argument must be a real array: std::size would not compile on a pointer.
#define KV_METHOD(id, name, result, params) \
  {id, L"" #name, L"方法" #name, result, static_cast<int>(std::size(params)), params}
// Methods without parameters need their own form because std::size cannot measure nullptr.
#define KV_METHOD0(id, name, result) {id, L"" #name, L"方法" #name, result, 0, nullptr}

// Apart from AboutBox, ids run from 1 to 22 without gaps. A method's parameter count follows from
// its array, so adding a parameter means editing only that array.
const KvTypeMember kDVexiloMembers[] = {
    KV_METHOD0(DISPID_ABOUTBOX, AboutBox, VT_EMPTY),
    KV_METHOD(1, setServerIP, VT_I2, kSeverIP),
    KV_METHOD(2, setServerPort, VT_I2, kSeverPort),
    KV_METHOD(3, setMonitorIP, VT_I2, kMonitorIP),
    KV_METHOD(4, setMonitorPort, VT_I2, kMonitorPort),
    KV_METHOD(5, connect, VT_I2, kCameraType),
    KV_METHOD0(6, startOp, VT_I2),
    KV_METHOD0(7, stopOP, VT_I2),
    KV_METHOD0(8, opLeft, VT_I2),
    KV_METHOD0(9, opRight, VT_I2),
    KV_METHOD0(10, opTop, VT_I2),
    KV_METHOD0(11, opDown, VT_I2),
    KV_METHOD0(12, opCCDNear, VT_I2),
    KV_METHOD0(13, opCCDFar, VT_I2),
    KV_METHOD0(14, opIRNear, VT_I2),
    KV_METHOD0(15, opIRFar, VT_I2),
    KV_METHOD0(16, opAuto, VT_I2),
    KV_METHOD0(17, photoCCD, VT_I2),
    KV_METHOD0(18, photoIR, VT_I2),
    KV_METHOD0(19, VexiloTest, VT_I2),
    KV_METHOD0(20, getErrorText, VT_BSTR),
    KV_METHOD(21, TaskUpdate, VT_I2, kTask),
    KV_METHOD0(22, ocxVideoStop, VT_I2),
};
#undef KV_METHOD
#undef KV_METHOD0

// Both interfaces are defaults, one for each direction: the first takes calls into the control,
// while IMPLTYPEFLAG_FSOURCE marks the second as one the control calls out through.
const KvTypeImpl kVexiloImpls[] = {
    {&DIID__DVexilo, IMPLTYPEFLAG_FDEFAULT},
    {&DIID__DVexiloEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};

// The event interface has no members, hence its zero count and null list. Only the coclass lists
// implemented interfaces.
const KvTypeInfo kTypes[] = {
    {TKIND_DISPATCH, &DIID__DVexilo, L"_DVexilo", L"Vexilo Control 的调度接口", 0,
     static_cast<int>(std::size(kDVexiloMembers)), kDVexiloMembers, 0, nullptr},
    {TKIND_DISPATCH, &DIID__DVexiloEvents, L"_DVexiloEvents", L"Vexilo Control 的事件接口", 0, 0, nullptr, 0,
     nullptr},
    {TKIND_COCLASS, &CLSID_Vexilo, L"Vexilo", L"Vexilo Control", TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL, 0, nullptr,
     static_cast<int>(std::size(kVexiloImpls)), kVexiloImpls},
};

const KvTypeLib kVexiloLib = {&LIBID_VexiloLib,
                              L"VexiloLib",
                              kVexiloLibMajor,
                              kVexiloLibMinor,
                              0,
                              LIBFLAG_FCONTROL,
                              L"Vexilo.hlp",
                              L"Vexilo ActiveX 控件模块",
                              L"stdole2.tlb",
                              static_cast<int>(std::size(kTypes)),
                              kTypes};

}  // namespace

// The module's type libraries by resource id.
extern "C" KV_EXPORT const KvTypeLib* KvGetTypeLib(int resourceId) {
  // Callers get a pointer to constant data inside the module; it must not be freed and is valid
  // only while the module stays loaded.
  return resourceId == IDR_TYPELIB ? &kVexiloLib : nullptr;
}

const wchar_t* VexiloLoadString(int id) {
  // An unknown id gives an empty string, not null, so a caller can use the result unchecked.
  switch (id) {
    case IDS_VEXILO:
      return L"Vexilo Control";
    case IDS_VEXILO_PPG:
      return L"Vexilo Property Page";
    case IDS_VEXILO_PPG_CAPTION:
      return L"常规";
    default:
      return L"";
  }
}
