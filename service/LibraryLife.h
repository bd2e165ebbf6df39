// Load and unload of the service library, as plain functions: the library's
// constructor and destructor run them, tests call them directly. This is the
// library's root, the one part that links every other (kv_service_main).
#pragma once
#include "service/CNetService.h"
#include "service/ServiceFolders.h"

// Memory-depletion handler, codec library, the update and data folders
// under the application folder (MakeServiceFolders), the network service's
// handlers, and the pan-tilt correction's road through the service.
void KvServiceAttach();
// The network service's handlers that attach gives it: OnIocpNotify,
// OnIocpRecvPacket, OnIoSendDone, OnIoError, OnEngineTick, OnUdpData and
// OnTaskUpdate. A host that starts the service without attach gives them
// itself (CNetService::SetHandlers).
const CNetService::Handlers& ServiceHandlers();

// Frees the process-wide objects in their order: pan-tilt controller, USB IR
// channel record, CCD monitor, network service, packet hooks, codec library.
// Each step is skipped when its object was never made.
void KvServiceDetach();
