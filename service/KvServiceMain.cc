// Load and unload of the service library.
//
// This object file is linked last, so its initialiser runs after every
// other static object of the library is constructed, and its destructor
// runs first, while they all still exist: at unload and at process exit.
// The library is linked not to be unmapped (-z nodelete): threads it cannot
// end at unload (a frame dispatcher the host left running) never run in
// unmapped code.
#include "service/LibraryLife.h"

namespace {

struct LibraryLoad {
  LibraryLoad() { KvServiceAttach(); }
  ~LibraryLoad() { KvServiceDetach(); }
};

LibraryLoad g_load;

}  // namespace
