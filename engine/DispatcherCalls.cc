#include "engine/DispatcherCalls.h"

#include "engine/CIOCP.h"

namespace {

bool IsClosedCall(_PER_SOCKET_CONTEXT* conn) { return conn->IsClosed(); }

void SendFrameCall(CIOCP* engine, _PER_SOCKET_CONTEXT* conn, FrameBuffer* slot) {
  engine->ASendFrame(conn, slot);
}

void ShowMessageCall(CIOCP* engine, const wchar_t* text) { engine->_ShowMessage(L"%s", text); }

const FrameDispatcher::EngineCalls kCalls{IsClosedCall, SendFrameCall, ShowMessageCall};

}  // namespace

const FrameDispatcher::EngineCalls& DispatcherEngineCalls() { return kCalls; }
