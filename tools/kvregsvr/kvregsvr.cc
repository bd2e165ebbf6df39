// kvregsvr: registers or unregisters an in-process component server in the
// registry stand-in, as regsvr32 does.
//   kvregsvr [-u] [-s] MODULE
// -u unregisters, -s prints nothing. The exit code is 0 on success, 3 when the
// module cannot be loaded, 4 when it lacks the entry point, 5 when the entry
// point fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Module.h"
#include "platform/Registry.h"

int main(int argc, char** argv) {
  bool unreg = false, silent = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-u") || !std::strcmp(argv[i], "/u"))
      unreg = true;
    else if (!std::strcmp(argv[i], "-s") || !std::strcmp(argv[i], "/s"))
      silent = true;
    else if (!path)
      path = argv[i];
    else
      path = nullptr, i = argc;
  }
  if (!path) {
    std::fprintf(stderr, "usage: kvregsvr [-u] [-s] MODULE\n");
    return 2;
  }
  char resolved[4096];
  std::string full = realpath(path, resolved) ? resolved : path;
  HMODULE m = plat::LoadLibrary(full);
  if (!m) {
    if (!silent) std::fprintf(stderr, "kvregsvr: cannot load %s: %s\n", full.c_str(), plat::LastModuleError().c_str());
    return 3;
  }
  const char* entry = unreg ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<DllRegisterServerFn>(plat::GetProcAddress(m, entry));
  if (!fn) {
    if (!silent) std::fprintf(stderr, "kvregsvr: %s has no %s\n", full.c_str(), entry);
    plat::FreeLibrary(m);
    return 4;
  }
  HRESULT hr = fn();
  plat::FreeLibrary(m);
  if (FAILED(hr)) {
    if (!silent)
      std::fprintf(stderr, "kvregsvr: %s in %s failed: 0x%08X\n", entry, full.c_str(), static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent) std::printf("%s in %s succeeded (registry %s)\n", entry, full.c_str(), plat::RegistryRoot().c_str());
  return 0;
}
