/*
 * Builds one heap record on first use without a lock and publishes it through an atomic pointer;
 * after Free, the next Get makes a new, empty one.
 */
#include "engine/PacketHooks.h"

#include <new>

namespace {
std::atomic<PacketHooks*> g_hooks{nullptr};
}

PacketHooks* PacketHooks::Get() {
  PacketHooks* p = g_hooks.load(std::memory_order_acquire);
  if (p) return p;
  PacketHooks* made = new (std::nothrow) PacketHooks();
  if (!made) return nullptr;
  PacketHooks* expected = nullptr;
  if (!g_hooks.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;  // another thread made it first
    // The failed exchange has stored the winner's pointer in expected.
    return expected;
  }
  return made;
}

PacketHooks* PacketHooks::Peek() { return g_hooks.load(std::memory_order_acquire); }

void PacketHooks::Free() { delete g_hooks.exchange(nullptr, std::memory_order_acq_rel); }
