// The engine calls the station's frame dispatcher makes, for whoever gives
// the dispatcher its engine (FrameDispatcher::AttachEngine).
#pragma once
#include "messages/FrameDispatcher.h"

// Closed test: _PER_SOCKET_CONTEXT::IsClosed; send: CIOCP::ASendFrame; log:
// CIOCP::_ShowMessage with the text as it stands.
const FrameDispatcher::EngineCalls& DispatcherEngineCalls();
