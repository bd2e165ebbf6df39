// Until remote maintenance is built: no command is carried out or answered,
// every datagram goes to the host's UDP callback.
#include "service/Maintenance.h"

#include "service/CNetService.h"

int OnUdpData(_PER_UDP_SOCKET_CONTEXT*, const char* data, int length, const sockaddr_in*, bool) {
  CNetService* svc = CNetService::Peek();
  if (!svc || !data || length < 0) return 0;
  if (NetUdpDataFn fn = svc->GetUdpDataFn()) fn(data, length);
  return 0;
}

bool SendUpdateFileList(_PER_SOCKET_CONTEXT*) { return false; }
