#include "engine/PerUdpSocketContext.h"

#include <sys/socket.h>

void _PER_UDP_SOCKET_CONTEXT::Close() {
  plat::SOCKET s = m_Socket.exchange(plat::kInvalidSocket);
  if (s == plat::kInvalidSocket) return;
  plat::SetLinger(s, true, 0);
  plat::Shutdown(s, SHUT_RDWR);
  plat::CancelIo(s);
  plat::CloseSocket(s);
}
