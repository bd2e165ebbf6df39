// The network service's engine: the per-cycle replay of a stored update
// command and the injection of text lines as datagrams.
#pragma once
#include "engine/CIOCP.h"

class CIOCPEx : public CIOCP {
 public:
  CIOCPEx() = default;
  // Stops the engine first, so that the daemon never runs OnDaemonTick on a
  // half-destroyed object.
  ~CIOCPEx() override;

  // Daemon thread, every cycle: more than 300 s after the last replay, reads
  // "KvCmd.txt" in lines of at most 199 characters, deletes it, then hands
  // each line to InjectUdpCommand. Without a UDP socket the file stays.
  void OnDaemonTick(uint32_t tick) override;

  // Hands one text line to the workers as if it had arrived on the UDP
  // socket from 224.0.106.99 at the UDP port. False for a length above 8192
  // or without a UDP socket. Any thread.
  bool InjectUdpCommand(const char* line, int length);
};
