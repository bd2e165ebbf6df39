// The engine's one UDP socket and its pool of datagram contexts.
#pragma once
#include <atomic>

#include "engine/IoContextPool.h"
#include "platform/Socket.h"

struct _PER_UDP_SOCKET_CONTEXT {
  _PER_UDP_SOCKET_CONTEXT() : m_Socket(plat::kInvalidSocket) {}
  ~_PER_UDP_SOCKET_CONTEXT() { Close(); }  // then the pools
  _PER_UDP_SOCKET_CONTEXT(const _PER_UDP_SOCKET_CONTEXT&) = delete;
  _PER_UDP_SOCKET_CONTEXT& operator=(const _PER_UDP_SOCKET_CONTEXT&) = delete;

  // A fresh datagram context or null. Pool lock.
  _PER_UDP_IO_CONTEXT* GetIoContext() { return m_IoPool.GetUdp(); }
  // Hard close of the socket; nothing when it is invalid already.
  void Close();
  bool IsClosed() const { return m_Socket.load() == plat::kInvalidSocket; }

  std::atomic<plat::SOCKET> m_Socket;
  IoContextPool m_IoPool;
};
