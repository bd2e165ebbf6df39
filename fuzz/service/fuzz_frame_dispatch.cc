// Feeds the packet dispatch with frame packet bodies received on a station
// link: the section table walk, the decoding into the relay's channels and
// the relay to three viewers that the running engine accepted on loopback.
//
// Input: the body of one frame packet (message 0x8106).
//
// Checks: every packet a viewer receives is a frame packet with no section
// or exactly section 9 at its place, within the packet limits; a viewer
// that does not want section 9 receives nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "kvtool/FFmpegH264.h"
#include "pelidor/Pelidor.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/LibraryLife.h"
#include "service/PacketDispatch.h"
#include "tests/service/PacketBytes.h"

namespace {

struct Viewer {
  int fd = -1;
  uint32_t connParam = 0;
  _PER_SOCKET_CONTEXT* ctx = nullptr;
  std::string pending;  // bytes of a packet not complete yet
};

struct Rig {
  CNetService* svc = nullptr;
  _PER_SOCKET_CONTEXT* link = nullptr;
  std::vector<Viewer> viewers;
  std::thread drain;
};

using pkttest::GetU32;
using pkttest::Packet;

// One packet relayed to a viewer, checked.
void CheckRelayed(const Viewer& v, const std::string& p) {
  PacketHeader h;
  memcpy(&h, p.data(), sizeof(h));
  if (h.m_Tag != kPacketTag || h.m_Type != 0x8106) abort();
  if (!(v.connParam & kConnParamMultiView)) abort();
  const char* body = p.data() + kPacketHeadSize;
  const size_t bodyLen = p.size() - kPacketHeadSize;
  if (bodyLen < 5) abort();
  const uint8_t n = static_cast<uint8_t>(body[4]);
  if (n == 0) {
    if (bodyLen != 5) abort();
    return;
  }
  if (n != 1 || bodyLen < 14) abort();
  if (static_cast<uint8_t>(body[5]) != 9 || GetU32(body + 6) != 10) abort();
  if (memcmp(body + 10, "\x09\0\0\0", 4) != 0) abort();
}

void DrainMain(Rig* rig) {
  std::vector<pollfd> fds;
  for (Viewer& v : rig->viewers) fds.push_back(pollfd{v.fd, POLLIN, 0});
  char buf[65536];
  for (;;) {
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Viewer& v = rig->viewers[i];
      ssize_t r = recv(v.fd, buf, sizeof(buf), 0);
      if (r <= 0) abort();  // the relay never drops a viewer here
      v.pending.append(buf, static_cast<size_t>(r));
      while (v.pending.size() >= static_cast<size_t>(kPacketHeadSize)) {
        const uint32_t total = GetU32(v.pending.data() + 8);
        if (total < kMinPacketSize || total > kMaxPacketSize) abort();
        if (v.pending.size() < total) break;
        CheckRelayed(v, v.pending.substr(0, total));
        v.pending.erase(0, total);
      }
    }
  }
}

int ListenPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int ConnectViewer(int port, uint32_t connParam) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
  // RQSocketParamModel: flag bytes 0-4 carry bits 0, 2, 1, 3, 4.
  std::string flags(16, '\0');
  const int bitOfByte[5] = {0, 2, 1, 3, 4};
  for (int i = 0; i < 5; ++i) flags[i] = (connParam >> bitOfByte[i]) & 1 ? 1 : 0;
  std::string p = Packet(0x0025, flags);
  if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size())) abort();
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Rig* MakeRig() {
  Rig* rig = new Rig();
  CFFmpeg_H264::LoadFFmpegLib();
  CNetService::SetHandlers(&ServiceHandlers());
  rig->svc = CNetService::GetInstance();
  CIOCPEx& engine = rig->svc->Engine();
  engine.SetDaemonAutoCycle(false);  // no watch may cut a quiet viewer
  engine.SetUdpPort(0);
  int port = 0;
  for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
    int p = ListenPort();
    engine.SetListenPort(p);
    if (rig->svc->Start()) port = p;
    else rig->svc->Stop();
  }
  if (port == 0) abort();

  for (uint32_t param : {0x10u, 0x10u, 0x08u, 0x1Fu}) {
    Viewer v;
    v.connParam = param;
    v.fd = ConnectViewer(port, param);
    const int local = LocalPort(v.fd);
    for (int i = 0; i < 5000 && v.ctx == nullptr; ++i) {
      engine.ForEachConnection([&](_PER_SOCKET_CONTEXT* c) {
        if (c->PeerPort() == local && c->m_ConnParam.load() == param) v.ctx = c;
      });
      if (v.ctx == nullptr) plat::Sleep(1);
    }
    if (v.ctx == nullptr) abort();
    rig->viewers.push_back(v);
  }

  // The station link: a context of its own, with the relay's channels.
  rig->link = new _PER_SOCKET_CONTEXT();
  rig->link->m_Socket.store(plat::TcpSocket());
  rig->link->m_dwFlags.store(ConnOutgoing | ConnReconnect);
  rig->link->m_ClientAddr = plat::MakeAddr("127.0.0.1", 9902);
  for (int kind : {kFrameKindRawIR, kFrameKindIR, kFrameKindCCD}) {
    int ch = CreateChannel(kind, 1, 0);
    rig->svc->BindChannelToConn(ch, static_cast<int>(rig->link->m_Socket.load()));
  }
  rig->drain = std::thread(DrainMain, rig);
  rig->drain.detach();
  return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = MakeRig();
  if (size > kMaxPacketSize - kPacketHeadSize) return 0;
  for (Viewer& v : rig->viewers)
    if (!rig->link->m_Hub.HasLiveClient(v.ctx)) rig->link->m_Hub.AddClient(v.ctx, ConnId(v.ctx));
  std::vector<char> body(data, data + size);  // on the heap, exactly as long as the packet says
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = 0x8106;
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + size);
  h.m_Tick = plat::GetTickCount();
  OnIocpRecvPacket(rig->link, &h, body.data(), static_cast<int>(body.size()));
  return 0;
}
