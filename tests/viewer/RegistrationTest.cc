#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <vector>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/TypeLib.h"
#include "tests/viewer/VexiloFixture.h"
#include "viewer/VexiloIds.h"

namespace {

using vextest::RunEntry;

const std::wstring kCls = L"HKEY_CLASSES_ROOT\\CLSID\\" + plat::GuidToString(CLSID_Vexilo);
const std::wstring kPageCls = L"HKEY_CLASSES_ROOT\\CLSID\\" + plat::GuidToString(CLSID_VexiloPropPage);
const std::wstring kLib = L"HKEY_CLASSES_ROOT\\TypeLib\\" + plat::GuidToString(LIBID_VexiloLib);

class RegistrationTest : public vextest::RegistryFixture {
 protected:
  std::wstring Value(const std::wstring& key, const std::wstring& name = L"") {
    std::wstring v;
    return plat::RegQueryValue(key, name, &v) ? v : L"<none>";
  }
};

TEST_F(RegistrationTest, RegisterWritesClassesProgIdsAndTypeLibrary) {
  ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
  char resolved[4096];
  // The registered path is the resolved one, so the expected path must have its symbolic links
  // resolved too. realpath needs a buffer of PATH_MAX bytes, which is 4096 on Linux.
  ASSERT_NE(realpath(VEXILO_PATH, resolved), nullptr);
  const std::wstring module = plat::Utf8ToWide(resolved);

  EXPECT_EQ(Value(L"HKEY_CLASSES_ROOT\\VEXILO.VexiloCtrl.1\\CLSID"), plat::GuidToString(CLSID_Vexilo));
  EXPECT_EQ(Value(L"HKEY_CLASSES_ROOT\\VEXILO.VexiloCtrl.1"), L"Vexilo Control");
  EXPECT_EQ(Value(kCls), L"Vexilo Control");
  EXPECT_EQ(Value(kCls + L"\\ProgID"), L"VEXILO.VexiloCtrl.1");
  EXPECT_EQ(Value(kCls + L"\\InprocServer32"), module);
  EXPECT_EQ(Value(kCls + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  // The store holds the status bits as decimal text: 0x20191 is written as 131473.
  EXPECT_EQ(Value(kCls + L"\\MiscStatus\\1"), std::to_wstring(0x20191));
  // The value is the module path, a comma and the number of the bitmap resource.
  EXPECT_EQ(Value(kCls + L"\\ToolboxBitmap32"), module + L", 1");
  EXPECT_TRUE(plat::RegKeyExists(kCls + L"\\Control"));
  EXPECT_EQ(Value(kCls + L"\\TypeLib"), plat::GuidToString(LIBID_VexiloLib));
  EXPECT_EQ(Value(kCls + L"\\Version"), L"1.0");
  EXPECT_EQ(Value(kPageCls), L"Vexilo Property Page");
  EXPECT_EQ(Value(kPageCls + L"\\InprocServer32"), module);
  EXPECT_EQ(Value(kLib + L"\\1.0"), L"VexiloLib");
  // The key levels are version, language and platform; language 0 is the neutral one that
  // LoadRegTypeLib asks for below.
  EXPECT_EQ(Value(kLib + L"\\1.0\\0\\linux"), module);
  // 2 is LIBFLAG_FCONTROL as text; the same flag is checked again on the loaded library.
  EXPECT_EQ(Value(kLib + L"\\1.0\\FLAGS"), L"2");
  EXPECT_EQ(Value(L"HKEY_CLASSES_ROOT\\Interface\\" + plat::GuidToString(DIID__DVexilo)), L"_DVexilo");

  // The type library as a client reads it, found through the store.
  plat::LoadedTypeLib tl;
  ASSERT_EQ(plat::LoadRegTypeLib(LIBID_VexiloLib, 1, 0, 0, &tl), S_OK);
  EXPECT_EQ(std::wstring(tl.lib()->help), L"Vexilo ActiveX 控件模块");
  EXPECT_EQ(std::wstring(tl.lib()->helpFile), L"Vexilo.hlp");
  EXPECT_EQ(tl.lib()->flags, LIBFLAG_FCONTROL);
  const KvTypeInfo* disp = tl.FindType(DIID__DVexilo);
  ASSERT_NE(disp, nullptr);
  EXPECT_EQ(std::wstring(disp->help), L"Vexilo Control 的调度接口");
  const wchar_t* names[] = {L"AboutBox",  L"setServerIP", L"setServerPort", L"setMonitorIP", L"setMonitorPort",
                            L"connect",   L"startOp",     L"stopOP",        L"opLeft",       L"opRight",
                            L"opTop",     L"opDown",      L"opCCDNear",     L"opCCDFar",     L"opIRNear",
                            L"opIRFar",   L"opAuto",      L"photoCCD",      L"photoIR",      L"VexiloTest",
                            L"getErrorText", L"TaskUpdate", L"ocxVideoStop"};
  // Must stop the test on a mismatch, because the loop below indexes 23 members.
  ASSERT_EQ(disp->memberCount, 23);
  for (int i = 0; i < 23; ++i) {
    const KvTypeMember& m = disp->members[i];
    // The position in the table is the dispatch id, so the order of the names is part of the
    // contract. Only AboutBox at position 0 differs, with the standard id -552.
    EXPECT_EQ(m.id, i == 0 ? -552 : i);
    EXPECT_EQ(std::wstring(m.name), names[i]);
    EXPECT_EQ(std::wstring(m.help), std::wstring(L"方法") + names[i]);
    // AboutBox returns nothing, getErrorText at position 20 returns a string, and the others
    // return a 16-bit integer.
    EXPECT_EQ(m.result, i == 0 ? VT_EMPTY : i == 20 ? VT_BSTR : VT_I2) << plat::WideToUtf8(names[i]);
  }
  const KvTypeMember& connect = disp->members[5];
  ASSERT_EQ(connect.paramCount, 1);
  EXPECT_EQ(connect.params[0].vt, VT_BSTR);
  const KvTypeMember& task = disp->members[21];
  ASSERT_EQ(task.paramCount, 2);
  EXPECT_EQ(std::wstring(task.params[0].name), L"MonitorIP");
  EXPECT_EQ(task.params[1].vt, VT_I2);
  // Clients can see parameter names through the type library, so the spelling is compared exactly
  // as published.
  EXPECT_EQ(std::wstring(disp->members[1].params[0].name), L"SeverIP");
  const KvTypeInfo* events = tl.FindType(DIID__DVexiloEvents);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->memberCount, 0);
  const KvTypeInfo* cls = tl.FindType(L"Vexilo");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->flags, TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL);
  // Two interfaces are needed before the entries are read: the first is the dispatch interface,
  // the second the default event source.
  ASSERT_EQ(cls->implCount, 2);
  EXPECT_EQ(*cls->impls[0].iid, DIID__DVexilo);
  EXPECT_EQ(cls->impls[1].flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);

  // Unregistering removes it all; a second time finds no type library.
  EXPECT_EQ(RunEntry("DllUnregisterServer"), S_OK);
  EXPECT_FALSE(plat::RegKeyExists(kCls));
  EXPECT_FALSE(plat::RegKeyExists(kPageCls));
  EXPECT_FALSE(plat::RegKeyExists(L"HKEY_CLASSES_ROOT\\VEXILO.VexiloCtrl.1"));
  EXPECT_FALSE(plat::RegKeyExists(kLib));
  EXPECT_FALSE(plat::RegKeyExists(L"HKEY_CLASSES_ROOT\\Interface\\" + plat::GuidToString(DIID__DVexilo)));
  // The type library step runs first and finds nothing, so its code is returned and not the one
  // for the classes.
  EXPECT_EQ(RunEntry("DllUnregisterServer"), SELFREG_E_TYPELIB);
  EXPECT_EQ(plat::LoadRegTypeLib(LIBID_VexiloLib, 1, 0, 0, &tl), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(RegistrationTest, FailuresByStep) {
  // A file where a key folder belongs makes that step fail.
  struct Case {
    const char* blocked;  // under HKEY_CLASSES_ROOT; null: nothing blocked
    const char* entry;
    HRESULT expected;
    bool classesAfter;
    bool typeLibAfter;
  };
  // Blocking TypeLib or Interface fails the first step, so no class is written. Blocking CLSID
  // fails the second step, and the type library written before it stays: nothing is rolled back.
  const Case cases[] = {
      {nullptr, "DllRegisterServer", S_OK, true, true},
      {"TypeLib", "DllRegisterServer", SELFREG_E_TYPELIB, false, false},
      {"Interface", "DllRegisterServer", SELFREG_E_TYPELIB, false, false},
      {"CLSID", "DllRegisterServer", SELFREG_E_CLASS, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked ? c.blocked : "none");
    // Each case starts from an empty store; only the contents are deleted, since the root folder
    // itself stays in use.
    std::system(("rm -rf " + root_ + "/*").c_str());
    ASSERT_TRUE(plat::MakeDirs(root_ + "/HKEY_CLASSES_ROOT"));
    if (c.blocked) {
      // An ordinary file takes the name, so a folder for the key cannot be created there.
      ASSERT_TRUE(plat::WriteWholeFile(root_ + "/HKEY_CLASSES_ROOT/" + c.blocked, "x"));
    }
    EXPECT_EQ(RunEntry(c.entry), c.expected);
    EXPECT_EQ(plat::RegKeyExists(kCls + L"\\InprocServer32"), c.classesAfter);
    EXPECT_EQ(plat::RegKeyExists(kLib + L"\\1.0\\0\\linux"), c.typeLibAfter);
  }
}

TEST_F(RegistrationTest, FailedTypeLibraryRemovalLeavesClassesRegistered) {
  ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
  // Removing the library key by hand makes the first step of unregistering fail, so the classes
  // are never reached and the control stays registered.
  ASSERT_TRUE(plat::RegDeleteTree(kLib));
  EXPECT_EQ(RunEntry("DllUnregisterServer"), SELFREG_E_TYPELIB);
  EXPECT_TRUE(plat::RegKeyExists(kCls + L"\\InprocServer32"));
  EXPECT_TRUE(plat::RegKeyExists(kPageCls));
  EXPECT_TRUE(plat::RegKeyExists(L"HKEY_CLASSES_ROOT\\VEXILO.VexiloCtrl.1\\CLSID"));
}

// The registry removes a key by renaming its folder out of sight first. A
// rename of the folder named here fails as it does on a folder that cannot
// be changed; the module's registry calls come here too, since the test's
// symbols are exported, so neither rights nor the file system decide it.
std::string g_refusedRename;
extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  if (!g_refusedRename.empty() && g_refusedRename == from) {
    errno = EACCES;
    return -1;
  }
  return real(from, to);
}

TEST_F(RegistrationTest, FailedClassRemovalReportsTheClassCode) {
  ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
  g_refusedRename = root_ + "/HKEY_CLASSES_ROOT/CLSID/" + plat::WideToUtf8(plat::GuidToString(CLSID_Vexilo));
  const HRESULT hr = RunEntry("DllUnregisterServer");
  g_refusedRename.clear();
  EXPECT_EQ(hr, SELFREG_E_CLASS);
  EXPECT_FALSE(plat::RegKeyExists(kLib));  // the type library went first
  EXPECT_TRUE(plat::RegKeyExists(kCls));
}

TEST_F(RegistrationTest, ClassObjectsAndUnloading) {
  ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
  // Unknown class ids are refused by the module.
  HMODULE m = plat::LoadLibrary(VEXILO_PATH);
  ASSERT_NE(m, nullptr);
  auto getClass = reinterpret_cast<DllGetClassObjectFn>(plat::GetProcAddress(m, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(plat::GetProcAddress(m, "DllCanUnloadNow"));
  // The entry points are exported, the module's internals are not.
  for (const char* name : {"DllRegisterServer", "DllUnregisterServer", "KvGetTypeLib", "VexiloSetFnNotify"})
    EXPECT_NE(plat::GetProcAddress(m, name), nullptr) << name;
  // These are mangled C++ names. When one of the functions is renamed or its parameters change,
  // the name here must follow, or the lookup returns null without testing anything.
  for (const char* name : {"_Z16VexiloLoadStringi", "_ZN11CVexiloCtrl8MapSpeedEi", "_Z19VexiloObjectCreatedv"})
    EXPECT_EQ(plat::GetProcAddress(m, name), nullptr) << name;
  // Starts as a non-null value, so the null check proves that the refused call cleared the output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClass(IID_IDispatch, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(canUnload(), S_OK);

  // The property page is creatable too.
  IUnknown* page = nullptr;
  ASSERT_EQ(plat::CoCreateInstance(CLSID_VexiloPropPage, nullptr, IID_IUnknown, reinterpret_cast<void**>(&page)),
            S_OK);
  // A live property page alone is enough to keep the module loaded.
  EXPECT_EQ(canUnload(), S_FALSE);
  page->Release();
  EXPECT_EQ(canUnload(), S_OK);

  // A locked factory keeps the module.
  IClassFactory* f = nullptr;
  ASSERT_EQ(getClass(CLSID_Vexilo, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  // Any non-null outer object will do, since the factory must refuse aggregation; the factory
  // itself is at hand.
  IUnknown* outer = reinterpret_cast<IUnknown*>(f);
  EXPECT_EQ(f->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  f->LockServer(TRUE);
  EXPECT_EQ(canUnload(), S_FALSE);
  f->LockServer(FALSE);
  // The factory is still held here, so a reference to it does not keep the module loaded; only the
  // lock does.
  EXPECT_EQ(canUnload(), S_OK);
  f->Release();

  {
    // The module now has two holders: the host through the registration, and this test through m.
    // That is why canUnload can still be called after the release, although the server is no
    // longer listed as loaded.
    vexhost::ControlHost host;
    ASSERT_EQ(host.Create(kVexiloProgId), S_OK);
    EXPECT_TRUE(plat::IsServerLoaded(host.modulePath()));
    EXPECT_EQ(canUnload(), S_FALSE);
    plat::CoFreeUnusedLibraries();  // a live control keeps its module
    EXPECT_TRUE(plat::IsServerLoaded(host.modulePath()));
    // Shows that the module did register its callback, without which the null checks after
    // unloading would prove nothing.
    EXPECT_NE(fakenet::PacketCallback(), nullptr);
    host.Release();
    EXPECT_EQ(canUnload(), S_OK);
    EXPECT_FALSE(plat::IsServerLoaded(host.modulePath()));
  }
  // Drops the last reference, so the module's cleanup runs. A callback left behind would point
  // into unmapped code.
  plat::FreeLibrary(m);
  // Unloaded: the service keeps no callback into the module.
  EXPECT_EQ(fakenet::PacketCallback(), nullptr);
  EXPECT_EQ(fakenet::ModelCallback(), nullptr);
  EXPECT_EQ(fakenet::Notify(), nullptr);
}

TEST_F(RegistrationTest, CreationNeedsTheRegistration) {
  vexhost::ControlHost host;
  // Without registration the ProgID cannot be turned into a class id. Once it can, a bad module
  // path fails later with a different code.
  EXPECT_EQ(host.Create(kVexiloProgId), CO_E_CLASSSTRING);
  ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
  // A registered path that no longer loads.
  ASSERT_TRUE(plat::RegSetValue(kCls + L"\\InprocServer32", L"", L"/nonexistent/libVexilo.so"));
  EXPECT_EQ(host.Create(kVexiloProgId), CO_E_DLLNOTFOUND);
}

TEST_F(RegistrationTest, DispatchByNameAndAboutBox) {
  ASSERT_EQ(RunEntry("DllRegisterServer"), S_OK);
  vexhost::ControlHost host;
  ASSERT_EQ(host.Create(kVexiloProgId), S_OK);
  // connect by name with one string reaches the control (no address yet).
  vexhost::CallResult r = host.Call(L"connect", {vexhost::Arg(L"IRZ")});
  EXPECT_EQ(r.hr, S_OK);
  // The dispatch call succeeded and the method itself returned -1: call errors arrive in hr, the
  // control's own errors in value.
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(host.Call(L"getErrorText", {}).text, L"IP address is not set");
  // Names are matched without regard to case.
  EXPECT_EQ(host.Call(L"CONNECT", {vexhost::Arg(L"IRZ")}).value, -1);

  const OLECHAR* about[] = {L"AboutBox"};
  DISPID id = 0;
  ASSERT_EQ(host.dispatch()->GetIDsOfNames(IID_NULL, about, 1, 0, &id), S_OK);
  EXPECT_EQ(id, DISPID_ABOUTBOX);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The type library describes AboutBox and its id resolves, yet no method answers to it, so
  // invoking it must fail.
  EXPECT_EQ(host.dispatch()->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Ids without a method behind them are not found, whatever the arguments.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I2;
  arg.iVal = 1;
  DISPPARAMS one{&arg, nullptr, 1, 0};
  // 0 and 23 lie just outside the method ids 1 to 22. One argument is passed to show that the id
  // is judged before the argument count.
  for (DISPID bad : {DISPID_ABOUTBOX, 0, 23})
    EXPECT_EQ(host.dispatch()->Invoke(bad, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND)
        << bad;
  // Fails while the name is looked up, before anything is invoked.
  EXPECT_EQ(host.Call(L"noSuchMethod", {}).hr, DISP_E_UNKNOWNNAME);
  // Wrong argument count or type.
  EXPECT_EQ(host.Call(L"connect", {}).hr, DISP_E_BADPARAMCOUNT);
  // Arguments are not converted: a number is refused where a string is expected, and below the
  // text "1" is refused for the 16-bit second parameter.
  EXPECT_EQ(host.Call(L"connect", {vexhost::Arg(short{3})}).hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(host.Call(L"TaskUpdate", {vexhost::Arg(L"1.2.3.4"), vexhost::Arg(L"1")}).hr, DISP_E_TYPEMISMATCH);
}

}  // namespace
