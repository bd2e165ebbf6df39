// The I/O context of one overlapped TCP operation.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/CompletionPort.h"

class FrameBuffer;

constexpr int kIoBufferSize = 8192;

enum IoOpType { IoOpFresh = 0, IoOpAccept = 1, IoOpSend = 2, IoOpRecv = 3 };
enum IoBufKind { IoBufOwn = 0, IoBufFrame = 2 };

struct _PER_IO_CONTEXT {
  plat::Overlapped m_Overlapped;  // first: the completion's pointer is the context
  plat::SOCKET m_Socket;          // the connection's, or the accept socket
  plat::WsaBuf m_wsaBuf;
  int m_OpType;
  int m_BufKind;
  FrameBuffer* m_pFrameBuffer;  // kind IoBufFrame only
  // Accepts on the listening socket: 0 posted, -1 idle (posting failed),
  // -2 being handled by a worker.
  int m_AcceptPhase;
  char m_szBuffer[kIoBufferSize];

  _PER_IO_CONTEXT() { Reset(); }
  ~_PER_IO_CONTEXT() { m_Socket = plat::kInvalidSocket; }

  // Fresh: overlapped and buffer zeroed, socket invalid, {8192, own buffer}.
  void Reset() {
    m_Overlapped = plat::Overlapped();
    m_Socket = plat::kInvalidSocket;
    ResetBuffer();
    m_OpType = IoOpFresh;
    m_BufKind = IoBufOwn;
    m_pFrameBuffer = nullptr;
    m_AcceptPhase = 0;
    memset(m_szBuffer, 0, sizeof(m_szBuffer));
  }
  void ResetBuffer() {
    m_wsaBuf.len = kIoBufferSize;
    m_wsaBuf.buf = m_szBuffer;
  }
  static _PER_IO_CONTEXT* FromOverlapped(plat::Overlapped* ov) {
    return reinterpret_cast<_PER_IO_CONTEXT*>(ov);
  }
};
