/*
 * Feeds stored text lines into the UDP receive path by posting each as a completed receive, so
 * that the workers treat it like an arrived datagram.
 */
#include "engine/CIOCPEx.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Path.h"
#include "platform/Tick.h"

namespace {
constexpr int32_t kReplayIntervalMs = 300000;
constexpr int kReplayLineChars = 200;  // 199 characters and the terminator
}  // namespace

CIOCPEx::~CIOCPEx() { Stop(); }

void CIOCPEx::OnDaemonTick(uint32_t tick) {
  if (plat::TickElapsed(tick, m_dwLastReplayTick.load()) <= kReplayIntervalMs) return;
  // Stored before the checks below, so a missing socket or file also means waiting another 300 s.
  m_dwLastReplayTick.store(tick);
  if (!m_pUdpContext.load()) return;
  std::string path = plat::AppFolder() + "KvCmd.txt";
  FILE* f = fopen(path.c_str(), "rte");
  if (!f) return;
  std::vector<std::string> lines;
  // A longer line is split: 250 characters, newline included, go out as 199 and 51.
  char line[kReplayLineChars];
  while (fgets(line, sizeof(line), f)) lines.emplace_back(line);
  fclose(f);
  // Deleted before the lines go out: a failure they cause writes the file anew.
  remove(path.c_str());
  for (const std::string& l : lines) InjectUdpCommand(l.data(), static_cast<int>(l.size()));
}

bool CIOCPEx::InjectUdpCommand(const char* line, int length) {
  _PER_UDP_SOCKET_CONTEXT* udp = m_pUdpContext.load();
  if (length > kIoBufferSize || length < 0 || !udp || !m_pIOCP) return false;
  _PER_UDP_IO_CONTEXT* io = udp->GetIoContext();
  if (!io) return false;
  io->m_PeerAddr = sockaddr_in();
  io->m_PeerAddr.sin_family = AF_INET;
  io->m_PeerAddr.sin_port = htons(static_cast<uint16_t>(m_nUdpPort));
  io->m_PeerAddr.sin_addr.s_addr = inet_addr("224.0.106.99");
  if (length > 0) memcpy(io->m_szBuffer, line, length);
  io->m_wsaBuf.len = static_cast<uint32_t>(length);
  io->m_OpType = IoOpRecv;
  io->m_bInjected = true;
  // Once posted, io belongs to the worker that takes the completion; after a failed post no worker
  // will see it, so it is released here.
  if (!m_pIOCP->Post(static_cast<uint32_t>(length), reinterpret_cast<uintptr_t>(udp), &io->m_Overlapped)) {
    udp->m_IoPool.ReleaseUdp(io);
    return false;
  }
  return true;
}
