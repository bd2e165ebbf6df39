// Test seams of the socket layer. Not for production callers.
#pragma once
#include "platform/Socket.h"

namespace plat {

// Handles run through [first, first + count) from now on; count 0 gives
// back the whole range.
void SetSocketHandleRangeForTest(SOCKET first, int count);

}  // namespace plat
