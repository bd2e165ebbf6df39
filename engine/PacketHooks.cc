#include "engine/PacketHooks.h"

#include <new>

std::atomic<PacketHooks*> PacketHooks::s_hooks{nullptr};

PacketHooks* PacketHooks::Make() {
  PacketHooks* made = new (std::nothrow) PacketHooks();
  if (!made) return nullptr;
  PacketHooks* expected = nullptr;
  if (!s_hooks.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;  // another thread made it first
    return expected;
  }
  return made;
}

PacketHooks* PacketHooks::Peek() { return s_hooks.load(std::memory_order_acquire); }

void PacketHooks::Free() { delete s_hooks.exchange(nullptr, std::memory_order_acq_rel); }
