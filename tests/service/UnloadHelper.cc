// Loads the service library, starts a station with its dispatcher, sets the
// head moving for 5 s, unloads the library and ends at once.
//
// svc_unload <library> <serial port number>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

template <class F>
F Sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    std::fprintf(stderr, "missing %s\n", name);
    std::exit(5);
  }
  return reinterpret_cast<F>(p);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  Sym<int (*)(int)>(lib, "SetWorkMode")(1);
  Sym<void (*)(int)>(lib, "NetSetListenPort")(0);
  Sym<void (*)(int)>(lib, "NetSetUdpPort")(0);
  if (Sym<int (*)()>(lib, "NetStart")() != 0) return 4;
  Sym<int (*)()>(lib, "NetStartDispatch")();
  if (Sym<int (*)(int)>(lib, "OpenCtrlCom")(atoi(argv[2])) != 0) return 6;
  void* ptz = Sym<void* (*)()>(lib, "_ZN11CPTZControl11GetInstanceEv")();
  Sym<int (*)(void*, int, int, int, int)>(lib, "_ZN11CPTZControl10SendPTZCmdEiiii")(ptz, 12, 0, 5000, 16);
  // The host forgot NetStop and NetStopDispatch: their threads go on.
  dlclose(lib);
  usleep(100 * 1000);
  return 0;
}
