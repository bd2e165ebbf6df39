// Load and unload of the service library.
#include "platform/WinTypes.h"
