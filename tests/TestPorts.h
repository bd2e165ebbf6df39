// Ports for tests that start servers on loopback.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace testports {

// True when `port` binds now (any address), for TCP or for UDP.
inline bool Bindable(int port, bool tcp) {
  int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A port that binds now, taken below the kernel's ephemeral range, so that
// no outgoing connection of a parallel run takes it before the test binds
// it again (a port of the ephemeral range may be any client's next one).
// `both`: free for TCP and for UDP (a station takes both). 0 when none is.
inline int FreePort(bool tcp = true, bool both = false) {
  static std::atomic<uint32_t> seed{static_cast<uint32_t>(getpid()) * 2654435761u};
  for (int attempt = 0; attempt < 400; ++attempt) {
    uint32_t x = seed.fetch_add(0x9E3779B9u) * 2246822519u;
    int port = 20000 + static_cast<int>((x >> 8) % 12000);
    if (Bindable(port, tcp) && (!both || Bindable(port, !tcp))) return port;
  }
  return 0;
}

}  // namespace testports
