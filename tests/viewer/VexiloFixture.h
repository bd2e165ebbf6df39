// A temporary registry with the control module registered, the recording
// service stand-in reset, and a hosted control.
#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/Module.h"
#include "platform/Registry.h"
#include "tests/viewer/FakeNet.h"
#include "viewer/host/ControlHost.h"

namespace vextest {

inline std::string MakeTempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "_XXXXXX";
  return mkdtemp(&t[0]);
}

// Runs one entry point of the module at VEXILO_PATH.
inline HRESULT RunEntry(const char* name) {
  HMODULE m = plat::LoadLibrary(VEXILO_PATH);
  if (!m) return CO_E_DLLNOTFOUND;
  auto fn = reinterpret_cast<DllRegisterServerFn>(plat::GetProcAddress(m, name));
  HRESULT hr = fn ? fn() : E_NOTIMPL;
  plat::FreeLibrary(m);
  return hr;
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("kvvexreg");
    plat::SetRegistryRoot(root_);
    fakenet::Reset();
  }
  void TearDown() override {
    plat::CoFreeUnusedLibraries();
    plat::SetRegistryRoot("");
    std::system(("rm -rf " + root_).c_str());
  }
  std::string root_;
};

}  // namespace vextest
