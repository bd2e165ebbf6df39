// The process-wide pair of packet handlers.
#pragma once
#include <netinet/in.h>

#include <atomic>

#include "engine/PacketHeader.h"

struct _PER_SOCKET_CONTEXT;
struct _PER_UDP_SOCKET_CONTEXT;

// Slot 0: one complete packet. Header and body point into the connection's
// analyzer and are valid only during the call.
typedef void (*PacketHandlerFn)(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header,
                                const char* body, int bodyLength);
// Slot 1: one datagram (its bytes are followed by a zero byte unless it
// fills 8192), its sender, and whether it was injected rather than received.
typedef int (*UdpHandlerFn)(_PER_UDP_SOCKET_CONTEXT* udp, const char* data, int length,
                            const sockaddr_in* from, bool injected);

class PacketHooks {
 public:
  // The record, made with both slots empty on first use. Thread safe; null
  // only when it cannot be allocated.
  static PacketHooks* Get() {
    PacketHooks* p = s_hooks.load(std::memory_order_acquire);
    return p ? p : Make();
  }
  // The record if it exists, else null.
  static PacketHooks* Peek();
  // Frees the record (library unload). No handler may run any more.
  static void Free();

  void SetPacketHandler(PacketHandlerFn fn) { m_PacketHandler.store(fn); }
  PacketHandlerFn GetPacketHandler() const { return m_PacketHandler.load(); }
  void SetUdpHandler(UdpHandlerFn fn) { m_UdpHandler.store(fn); }
  UdpHandlerFn GetUdpHandler() const { return m_UdpHandler.load(); }

 private:
  PacketHooks() = default;
  static PacketHooks* Make();
  static std::atomic<PacketHooks*> s_hooks;
  std::atomic<PacketHandlerFn> m_PacketHandler{nullptr};
  std::atomic<UdpHandlerFn> m_UdpHandler{nullptr};
};
