// Load and unload of the service library. The library is linked not to be
// unmapped (-z nodelete): threads it cannot end at unload (a frame
// dispatcher the host left running) never run in unmapped code, and the
// detach steps run at process exit.
#include "platform/WinTypes.h"
#include "service/LibraryLife.h"

__attribute__((constructor)) static void KvServiceLoad() { KvServiceAttach(); }

__attribute__((destructor)) static void KvServiceUnload() { KvServiceDetach(); }
