// The connection context: one per TCP socket, and the completion key of
// every completion on it.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "engine/CIOCPAnalyzer.h"
#include "engine/IoContextPool.h"
#include "messages/FrameHub.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"

enum ConnectionFlags : uint32_t { ConnAccepted = 1, ConnOutgoing = 2, ConnReconnect = 4 };

constexpr int kSerialNoLength = 30;

struct _PER_SOCKET_CONTEXT {
  _PER_SOCKET_CONTEXT();
  // Hard close, then the queue, hub, analyzer and pools go. Uses of frame
  // buffers still queued (or in flight) are given back here.
  ~_PER_SOCKET_CONTEXT();
  _PER_SOCKET_CONTEXT(const _PER_SOCKET_CONTEXT&) = delete;
  _PER_SOCKET_CONTEXT& operator=(const _PER_SOCKET_CONTEXT&) = delete;

  // A fresh I/O context with this connection's socket, or null. Pool lock.
  _PER_IO_CONTEXT* GetIoContext();

  // The send queue, under m_csSend, is reached only through these.
  // Appends at the back.
  void PushSend(_PER_IO_CONTEXT* io) KV_REQUIRES(m_csSend);
  // The oldest queued I/O context or null. Takes the send lock itself.
  _PER_IO_CONTEXT* PopSend();
  // Queued count. Takes the send lock.
  int QueuedCount();
  // The engine's queuing: the queued count, and the oldest queued frame
  // piece taken out of the queue (null when none; other pieces stay).
  size_t QueuedCountLocked() const KV_REQUIRES(m_csSend) { return m_SendQueue.size(); }
  _PER_IO_CONTEXT* TakeQueuedFrameLocked() KV_REQUIRES(m_csSend);
  // A disconnected link's drain (NotifyDisconnected): hands every queued I/O
  // context, oldest first, to `each`, then empties the queue. Takes the send
  // lock; returns how many there were.
  int DrainSendQueue(void (*each)(_PER_IO_CONTEXT* io));
  // A frame link: bounds the bytes its socket holds unsent to `frames`
  // frames of the running average size of those queued, so that a slow
  // peer's backlog waits in the queue. The bound is set again only when
  // that average moves by more than a quarter.
  void BoundUnsentFramesLocked(uint32_t frameBytes, uint32_t frames) KV_REQUIRES(m_csSend);
  // Hard close: linger {on, 0}, shutdown, cancel, close; socket invalid.
  // Does nothing when the socket is invalid already. Any thread.
  void Close();
  bool IsClosed() const { return m_Socket.load() == plat::kInvalidSocket; }
  // A closed connection with no I/O posted or in a worker's hands gives back
  // its body buffer and its pools' chunks; what is still queued goes as in
  // the destructor. The context itself stays for the 30 s rule. True once
  // done (also by an earlier call). Takes the send lock. `held`: the
  // pending completions that the caller itself still holds.
  bool ReleaseBuffers(int held = 0);

  // Dotted peer address and host-order port.
  std::string PeerIp() const;
  std::wstring PeerIpW() const;
  int PeerPort() const;

  std::atomic<plat::SOCKET> m_Socket;
  sockaddr_in m_ClientAddr;
  IoContextPool m_IoPool;
  FrameHub m_Hub;
  CIOCPAnalyzer m_Analyzer;
  char16_t m_SerialNo[kSerialNoLength] KV_GUARDED_BY(m_csSend);
  std::atomic<uint32_t> m_ConnParam;
  std::atomic<int32_t> m_nSendInFlight;  // 1 while a send is outstanding
  std::atomic<int32_t> m_nRecvPosted;    // 0 or 1
  std::atomic<uint32_t> m_dwLastActivity;
  int32_t m_nWarnings;                   // daemon only
  std::atomic<uint32_t> m_dwFlags;       // ConnectionFlags
  std::atomic<int32_t> m_nExceptions;
  std::atomic<int32_t> m_nUseCount;
  plat::CriticalSection m_csSend;
  // The I/O context of the send in flight, null when none.
  std::atomic<_PER_IO_CONTEXT*> m_pSendingIo;
  // Posted receives and sends whose completions a worker has not finished
  // with yet; a closed context is freed only at 0.
  std::atomic<int32_t> m_nPendingIo;
  std::atomic<bool> m_bBuffersReleased;

 private:
  // Gives back the uses of the queued frames and the one in flight, and
  // empties the queue.
  void DropQueuedFramesLocked() KV_REQUIRES(m_csSend);

  std::deque<_PER_IO_CONTEXT*> m_SendQueue KV_GUARDED_BY(m_csSend);
  uint32_t m_nFrameBytes KV_GUARDED_BY(m_csSend) = 0;        // average frame size
  uint32_t m_nNotSentLowWater KV_GUARDED_BY(m_csSend) = 0;   // bound set, 0 while none
};
