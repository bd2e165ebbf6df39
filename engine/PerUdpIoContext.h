// The I/O context of one datagram.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "engine/PerIoContext.h"

struct _PER_UDP_IO_CONTEXT {
  plat::Overlapped m_Overlapped;  // first
  plat::WsaBuf m_wsaBuf;
  char m_szBuffer[kIoBufferSize];
  uint32_t m_dwBytes;        // byte count of a receive
  sockaddr_in m_PeerAddr;    // sender of a receive, receiver of a send
  int m_nAddrLen;
  int m_OpType;              // 0 fresh, 2 send, 3 receive
  bool m_bInjected;          // an injected datagram, not a posted receive

  _PER_UDP_IO_CONTEXT() : m_dwBytes(0), m_PeerAddr() { Reset(); }

  // Fresh; the byte word and the peer address keep what they held.
  void Reset() {
    m_Overlapped = plat::Overlapped();
    m_wsaBuf.len = kIoBufferSize;
    m_wsaBuf.buf = m_szBuffer;
    memset(m_szBuffer, 0, sizeof(m_szBuffer));
    m_nAddrLen = sizeof(sockaddr_in);
    m_OpType = IoOpFresh;
    m_bInjected = false;
  }
  static _PER_UDP_IO_CONTEXT* FromOverlapped(plat::Overlapped* ov) {
    return reinterpret_cast<_PER_UDP_IO_CONTEXT*>(ov);
  }
};
