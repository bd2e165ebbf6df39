// Hard close of an engine socket: linger 0, shutdown both ways, cancel what is
// pending (each operation completes with 995), close. Safe to call from any
// thread and more than once: only the caller that swaps the handle out closes.
#pragma once
#include <atomic>

#include "platform/Socket.h"

inline void HardCloseSocket(std::atomic<plat::SOCKET>& sock) {
  plat::SOCKET s = sock.exchange(plat::kInvalidSocket);
  if (s == plat::kInvalidSocket) return;
  plat::SetLinger(s, true, 0);
  plat::Shutdown(s, plat::SD_BOTH);
  plat::CancelIo(s);
  plat::CloseSocket(s);
}
