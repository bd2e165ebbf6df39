// A temporary registry for the control module, with the recording service
// stand-in reset (unless VEXTEST_REAL_SERVICE: the real service is used).
#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pelidor/PelidorTest.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#ifndef VEXTEST_REAL_SERVICE
#include "tests/viewer/FakeNet.h"
#endif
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

// A control's display channel: the one whose show window is the control's;
// -1 when none is.
inline int ChannelOf(const vexhost::ControlHost& host) {
  for (int ch = 1; ch < 100000; ++ch) {
    PelidorTestChannelState s;
    if (PelidorTestGetState(ch, &s) == 0 && s.showWnd == host.window()) return ch;
  }
  return -1;
}

// The sanitizers' settings for a GTK program that the test starts, while this
// lives: no leak check (GTK and fontconfig keep their caches to the end), and
// no race reports from uninstrumented libraries (GLib's locks are futexes of
// its own, which the thread sanitizer cannot see).
class GtkChildEnv {
 public:
  GtkChildEnv() : asan_(Get("ASAN_OPTIONS")), tsan_(Get("TSAN_OPTIONS")) {
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    setenv("TSAN_OPTIONS", (tsan_ + ":ignore_noninstrumented_modules=1").c_str(), 1);
  }
  ~GtkChildEnv() {
    setenv("ASAN_OPTIONS", asan_.c_str(), 1);
    setenv("TSAN_OPTIONS", tsan_.c_str(), 1);
  }
  GtkChildEnv(const GtkChildEnv&) = delete;
  GtkChildEnv& operator=(const GtkChildEnv&) = delete;

 private:
  static std::string Get(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
  }
  std::string asan_, tsan_;
};

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("kvvexreg");
    plat::SetRegistryRoot(root_);
#ifndef VEXTEST_REAL_SERVICE
    fakenet::Reset();
#endif
  }
  void TearDown() override {
    plat::CoFreeUnusedLibraries();
    plat::SetRegistryRoot("");
    std::system(("rm -rf " + root_).c_str());
  }
  std::string root_;
};

}  // namespace vextest
