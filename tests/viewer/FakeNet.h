// A recording stand-in for the service library's exports that the control
// calls. Linked into a test executable (exported dynamically), its
// definitions take the place of the service's for the control's module.
#pragma once
#include <string>
#include <vector>

#include "service/NetExports.h"

namespace fakenet {

void Reset();
// Every call so far, e.g. "PTZLeft(3,500,61)", "NetConnect(127.0.0.2,9908)".
std::vector<std::string> Calls();
// The calls since the last Take.
std::vector<std::string> Take();
// Result of the next NetConnect calls: the connection id, or -1 to fail.
void SetConnectResult(int connId);
int StartCount();
NetNotifyFn Notify();
NetRecvPacketFn PacketCallback();
NetRecvModelFn ModelCallback();

}  // namespace fakenet
