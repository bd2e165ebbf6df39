/*
 * Closes the UDP socket through the same helper TCP connections use.
 */
#include "engine/PerUdpSocketContext.h"

#include "engine/HardClose.h"

void _PER_UDP_SOCKET_CONTEXT::Close() {
  HardCloseSocket(m_Socket);
}
