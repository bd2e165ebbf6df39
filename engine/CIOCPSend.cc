// Sending: every TCP send goes through the connection's queue of 8192-byte
// I/O contexts, with one overlapped send in flight per connection.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/CIOCP.h"
#include "engine/IocpLog.h"
#include "kvtool/ConfigUtil.h"
#include "kvtool/IOFile.h"
#include "messages/FrameBuffer.h"
#include "messages/FrameHub.h"
#include "messages/IModel.h"
#include "platform/Tick.h"

namespace {
constexpr int kFirstModelPiece = kIoBufferSize - kPacketHeadSize;  // 8168
constexpr size_t kSendQueueLimit = 8;
constexpr size_t kFrameQueueLimit = 8;
constexpr int kFileBlockSize = 260;
constexpr int kFileKickInterval = 10;

// A link holds about a second of frames: a station sends at most 18 a
// second (one period each 55 ms); the queue holds up to 9 of them, and the
// kernel may hold the others unsent.
constexpr uint32_t kFramesPerSecond = 18;
constexpr uint32_t kKernelFrames = kFramesPerSecond - (kFrameQueueLimit + 1);
}  // namespace

// All or nothing: if a context cannot be had, those taken so far go back and out is left empty.
// The callers hold m_csSend from here until the pieces are pushed. A count of 0 succeeds with an
// empty list.
bool CIOCP::_TakeSendContexts(_PER_SOCKET_CONTEXT* conn, int count,
                              std::vector<_PER_IO_CONTEXT*>* out) {
  out->clear();
  for (int i = 0; i < count; ++i) {
    _PER_IO_CONTEXT* io = conn->GetIoContext();
    if (!io) {
      for (_PER_IO_CONTEXT* t : *out) conn->m_IoPool.Release(t);
      out->clear();
      return false;
    }
    io->m_OpType = IoOpSend;
    out->push_back(io);
  }
  return true;
}

// True means the packet was queued, not that it was sent. kSendQueueLimit is not consulted here,
// so a model is not dropped because of a full queue.
bool CIOCP::ASendModel(_PER_SOCKET_CONTEXT* conn, qiv::IModel* model) {
  if (!model || !conn || conn->IsClosed()) return false;
  const int bodySize = model->GetBodySize();
  if (bodySize < 0 || bodySize > static_cast<int>(kMaxPacketSize) - kPacketHeadSize) return false;
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = static_cast<uint16_t>(model->GetType());
  h.m_SourceId = CConfigUtil::GetInstance()->GetStationId();
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + bodySize);
  h.m_Tick = plat::GetTickCount();

  // The body first, so that a model that fails queues nothing.
  std::vector<char> body;
  if (bodySize > kFirstModelPiece) {
    body.assign(bodySize, 0);
    if (!model->Serialize(body.data(), bodySize)) return false;
  }
  // The first piece shares its buffer with the header, the others are all body. A body of 20000
  // bytes leaves 11832 after the first 8168, which rounds up to 2 more pieces: 3 in all, of 8192,
  // 8192 and 3640 bytes, or 20024 with the header.
  const int pieces =
      bodySize <= kFirstModelPiece ? 1 : 1 + (bodySize - kFirstModelPiece + kIoBufferSize - 1) / kIoBufferSize;

  {
    // One hold of the lock covers taking, filling and pushing, so the pieces of this packet stand
    // next to each other in the queue and no other sender's bytes land between them.
    plat::CsGuard g(conn->m_csSend);
    std::vector<_PER_IO_CONTEXT*> ios;
    if (!_TakeSendContexts(conn, pieces, &ios)) return false;
    memcpy(ios[0]->m_szBuffer, &h, kPacketHeadSize);
    if (bodySize <= 0) {
      ios[0]->m_wsaBuf.len = kPacketHeadSize;
    } else if (bodySize <= kFirstModelPiece) {
      if (!model->Serialize(ios[0]->m_szBuffer + kPacketHeadSize, bodySize)) {
        conn->m_IoPool.Release(ios[0]);
        return false;
      }
      ios[0]->m_wsaBuf.len = kPacketHeadSize + bodySize;
    } else {
      memcpy(ios[0]->m_szBuffer + kPacketHeadSize, body.data(), kFirstModelPiece);
      ios[0]->m_wsaBuf.len = kIoBufferSize;
      int off = kFirstModelPiece;
      for (int i = 1; i < pieces; ++i) {
        int n = std::min(kIoBufferSize, bodySize - off);
        memcpy(ios[i]->m_szBuffer, body.data() + off, n);
        ios[i]->m_wsaBuf.len = n;
        off += n;
      }
    }
    for (_PER_IO_CONTEXT* io : ios) conn->PushSend(io);
  }
  _PostSend(conn);
  return true;
}

bool CIOCP::ASend(_PER_SOCKET_CONTEXT* conn, const plat::WsaBuf* bufs) {
  if (!conn || conn->IsClosed()) return false;
  if (!bufs) return true;
  const uint64_t total = static_cast<uint64_t>(bufs[0].buf ? bufs[0].len : 0) +
                         (bufs[1].buf ? bufs[1].len : 0);
  const size_t needed = static_cast<size_t>((total + kIoBufferSize - 1) / kIoBufferSize);
  {
    plat::CsGuard g(conn->m_csSend);
    size_t queued = conn->QueuedCountLocked();
    if (queued + needed >= kSendQueueLimit) {
      IOCP_LOG_SHOW(Info, L"CIOCP::ASend", L"客户端 %s:%d 发送缓冲区已经满[size:%d, need: %d]！",
                    conn->PeerIpW().c_str(), conn->PeerPort(), static_cast<int>(queued),
                    static_cast<int>(needed));
      return true;
    }
    std::vector<_PER_IO_CONTEXT*> ios;
    if (!_TakeSendContexts(conn, static_cast<int>(needed), &ios)) return false;
    size_t slot = 0;
    uint32_t fill = 0;
    for (_PER_IO_CONTEXT* io : ios) io->m_wsaBuf.len = 0;
    for (int b = 0; b < 2; ++b) {
      const char* src = bufs[b].buf;
      uint32_t left = src ? bufs[b].len : 0;
      while (left > 0) {
        uint32_t n = std::min<uint32_t>(left, kIoBufferSize - fill);
        memcpy(ios[slot]->m_szBuffer + fill, src, n);
        src += n;
        left -= n;
        fill += n;
        ios[slot]->m_wsaBuf.len = fill;
        if (fill == static_cast<uint32_t>(kIoBufferSize)) {
          ++slot;
          fill = 0;
        }
      }
    }
    // `needed` pieces hold the bytes exactly, each one full but the last.
    for (_PER_IO_CONTEXT* io : ios) conn->PushSend(io);
  }
  _PostSend(conn);
  return true;
}

bool CIOCP::ASendRaw(_PER_SOCKET_CONTEXT* conn, const char* data, uint32_t length) {
  if (!conn || conn->IsClosed()) return false;
  if (!data || length == 0) return true;
  const size_t needed = (static_cast<size_t>(length) + kIoBufferSize - 1) / kIoBufferSize;
  {
    plat::CsGuard g(conn->m_csSend);
    if (conn->QueuedCountLocked() + needed >= kSendQueueLimit) return true;  // silently refused
    if (!_QueueRawPieces(conn, data, length)) return false;
  }
  _PostSend(conn);
  return true;
}

bool CIOCP::ASendToClient(_PER_SOCKET_CONTEXT* client, const PacketHeader* header, const char* body,
                          int bodyLength) {
  PacketHeader copy;
  memcpy(&copy, header, kPacketHeadSize);
  std::vector<_PER_SOCKET_CONTEXT*> targets;
  {
    plat::CsGuard g(m_csConnList);
    for (_PER_SOCKET_CONTEXT* c : m_ConnList)
      if (c->m_Hub.HasLiveClient(client)) targets.push_back(c);
  }
  plat::WsaBuf bufs[2];
  bufs[0].len = kPacketHeadSize;
  bufs[0].buf = reinterpret_cast<char*>(&copy);
  bufs[1].len = bodyLength > 0 ? static_cast<uint32_t>(bodyLength) : 0;
  bufs[1].buf = const_cast<char*>(body);
  // Targets stay allocated at least 30 s after a close: queue without the lock.
  for (_PER_SOCKET_CONTEXT* c : targets) ASend(c, bufs);
  return true;
}

bool CIOCP::ASendFrame(_PER_SOCKET_CONTEXT* conn, FrameBuffer* frame) {
  if (!frame) return false;
  if (!conn || conn->IsClosed()) {
    frame->ReleaseUse();
    return false;
  }
  {
    plat::CsGuard g(conn->m_csSend);
    _PER_IO_CONTEXT* io = nullptr;
    if (conn->QueuedCountLocked() > kFrameQueueLimit) {
      // Drop the oldest queued frame; pieces of models and files stay.
      io = conn->TakeQueuedFrameLocked();
      IocpSendDoneFn fn = m_fnSendDone.load();
      if (io && fn) fn(conn, io, 0);
    }
    if (!io) io = conn->GetIoContext();
    if (!io) {
      frame->ReleaseUse();
      return false;
    }
    io->m_OpType = IoOpSend;
    io->m_Socket = conn->m_Socket.load();
    io->m_BufKind = IoBufFrame;
    io->m_pFrameBuffer = frame;
    io->m_wsaBuf.buf = io->m_szBuffer;
    io->m_wsaBuf.len = frame->TotalSize();
    frame->m_QueueTick.store(plat::GetTickCount());
    conn->PushSend(io);
    conn->BoundUnsentFramesLocked(frame->TotalSize(), kKernelFrames);
  }
  _PostSend(conn);
  return true;
}

bool CIOCP::ASendFile(_PER_SOCKET_CONTEXT* conn, const char* block260, const wchar_t* path) {
  CIOFile file;
  if (!conn || !path || !file.Open(path, "rb")) return true;
  int64_t size = file.Size();
  if (size <= 0) return true;
  const int64_t pieces = (size + kIoBufferSize - 1) / kIoBufferSize + (block260 ? 1 : 0);
  if (pieces > INT32_MAX) return false;
  bool whole = true;
  {
    plat::CsGuard g(conn->m_csSend);
    // Every piece is taken and filled before the first is queued: a file
    // that cannot go out whole queues nothing.
    std::vector<_PER_IO_CONTEXT*> ios;
    whole = _TakeSendContexts(conn, static_cast<int>(pieces), &ios);
    size_t i = 0;
    if (whole && block260) {
      memcpy(ios[0]->m_szBuffer, block260, kFileBlockSize);
      ios[0]->m_wsaBuf.len = kFileBlockSize;
      i = 1;
    }
    int64_t done = 0;
    for (; whole && i < ios.size(); ++i) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(kIoBufferSize, size - done));
      const size_t n = file.Read(ios[i]->m_szBuffer, 1, want);
      if (n != want) {
        whole = false;  // the file ended early or a read failed
        break;
      }
      ios[i]->m_wsaBuf.len = static_cast<uint32_t>(n);
      done += static_cast<int64_t>(n);
    }
    if (!whole) {
      for (_PER_IO_CONTEXT* io : ios) conn->m_IoPool.Release(io);
    } else {
      for (_PER_IO_CONTEXT* io : ios) {
        conn->PushSend(io);
        if (conn->QueuedCountLocked() % kFileKickInterval == 0) _PostSend(conn);
      }
    }
  }
  file.Close();
  if (!whole) return false;
  _PostSend(conn);
  return true;
}

bool CIOCP::QueueRawLocked(_PER_SOCKET_CONTEXT* conn, const char* data, size_t length) {
  if (!conn || conn->IsClosed()) return false;
  if (!data || length == 0) return true;
  return _QueueRawPieces(conn, data, length);
}

bool CIOCP::_QueueRawPieces(_PER_SOCKET_CONTEXT* conn, const char* data, size_t length) {
  const size_t needed = (length + kIoBufferSize - 1) / kIoBufferSize;
  std::vector<_PER_IO_CONTEXT*> ios;
  if (needed > static_cast<size_t>(INT32_MAX) || !_TakeSendContexts(conn, static_cast<int>(needed), &ios))
    return false;
  size_t off = 0;
  for (_PER_IO_CONTEXT* io : ios) {
    size_t n = std::min<size_t>(length - off, kIoBufferSize);
    memcpy(io->m_szBuffer, data + off, n);
    io->m_wsaBuf.len = static_cast<uint32_t>(n);
    off += n;
    conn->PushSend(io);
  }
  return true;
}

int CIOCP::DropQueuedFramesLocked(_PER_SOCKET_CONTEXT* conn) {
  if (!conn) return 0;
  int dropped = 0;
  while (_PER_IO_CONTEXT* io = conn->TakeQueuedFrameLocked()) {
    if (IocpSendDoneFn fn = m_fnSendDone.load()) fn(conn, io, 0);
    conn->m_IoPool.Release(io);
    ++dropped;
  }
  return dropped;
}

// m_nSendInFlight works as a gate with the values 0 and 1. Whoever moves it to 1 may pop and post
// one piece; _DoSend sets it back and calls here again, which drains the queue.
void CIOCP::_PostSend(_PER_SOCKET_CONTEXT* conn) {
  for (;;) {
    // Taken only from 0: a caller that merely counted itself in and out
    // could make the holder's retry below give up as well, leaving the
    // queued piece unsent.
    int32_t idle = 0;
    if (!conn->m_nSendInFlight.compare_exchange_strong(idle, 1))
      return;  // a send is in flight; its completion starts the next
    _PER_IO_CONTEXT* io = conn->PopSend();
    if (!io) {
      conn->m_nSendInFlight.fetch_sub(1);
      // Something queued between the pop and the clearing waits for no one.
      if (conn->QueuedCount() == 0) return;
      continue;
    }
    // Counted before the post, since the completion can run on another thread before PostSend has
    // even returned.
    m_nSendsInFlight.fetch_add(1);
    conn->m_pSendingIo.store(io);
    conn->m_nPendingIo.fetch_add(1);
    io->m_Overlapped = plat::Overlapped();
    int r;
    if (io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) {
      const FrameGather* g = io->m_pFrameBuffer->Gather();
      int count = io->m_pFrameBuffer->GatherCount();
      plat::WsaBuf bufs[1 + kFrameSectionCount];
      if (count > 1 + kFrameSectionCount) count = 1 + kFrameSectionCount;
      for (int i = 0; i < count; ++i) {
        bufs[i].len = g[i].len;
        bufs[i].buf = reinterpret_cast<char*>(g[i].buf);
      }
      r = plat::PostSend(io->m_Socket, bufs, static_cast<uint32_t>(count), &io->m_Overlapped);
    } else {
      r = plat::PostSend(io->m_Socket, &io->m_wsaBuf, 1, &io->m_Overlapped);
    }
    // From here io belongs to the completion in _DoSend and may already be reused, so it is not
    // touched again.
    if (r == 0) return;
    uint32_t err = plat::GetLastSocketError();
    // The post was refused, so the counts are undone here instead of in _DoSend, and the callback
    // learns of the loss with 0 bytes before io is released. The error was saved first because
    // later calls may overwrite it.
    conn->m_nPendingIo.fetch_sub(1);
    m_nSendsInFlight.fetch_sub(1);
    _PER_IO_CONTEXT* expected = io;
    conn->m_pSendingIo.compare_exchange_strong(expected, nullptr);
    conn->m_nSendInFlight.fetch_sub(1);
    if (IocpSendDoneFn fn = m_fnSendDone.load()) fn(conn, io, 0);
    conn->m_IoPool.Release(io);
    _HandleError(conn, err);
    _CloseConnection(conn);
    return;
  }
}

// rec, if given, notes how far the completion has got, so that _FinishSendResume can carry on from
// there if this call is cut short.
void CIOCP::_DoSend(_PER_IO_CONTEXT* io, _PER_SOCKET_CONTEXT* conn, uint32_t bytes,
                    WorkerResumeRecord* rec) {
  if (!io || !conn) return;
  if (rec) {
    rec->pContext = conn;
    rec->pIoContext = io;
    rec->step = WorkerResumeRecord::kSendCompleting;
  }
  const bool shortSend = bytes != io->m_wsaBuf.len;
  if (shortSend) {
    IOCP_LOG_SHOW(Error, L"CIOCP::_DoSend", L"客户端 %s:%d 数据包未发送完成[total size:%d, send size: %d]！",
                  conn->PeerIpW().c_str(), conn->PeerPort(), static_cast<int>(io->m_wsaBuf.len),
                  static_cast<int>(bytes));
  }
  _PER_IO_CONTEXT* expected = io;
  conn->m_pSendingIo.compare_exchange_strong(expected, nullptr);
  // The gate is opened before _PostSend below; left at 1, that call would return at once and the
  // queue would stand still.
  conn->m_nSendInFlight.fetch_sub(1);
  m_nSendsInFlight.fetch_sub(1);
  m_nByteCount.fetch_add(static_cast<int32_t>(bytes));
  if (rec) rec->step = WorkerResumeRecord::kSendNextStarted;
  // The next piece is posted before the callback for this one, so a slow callback does not hold up
  // the connection.
  if (shortSend)
    _CloseConnection(conn);  // a torn stream is not continued
  else
    _PostSend(conn);
  if (bytes > io->m_wsaBuf.len) bytes = io->m_wsaBuf.len;
  if (rec) rec->step = WorkerResumeRecord::kSendCallback;
  if (IocpSendDoneFn fn = m_fnSendDone.load()) fn(conn, io, static_cast<int>(bytes));
  if (rec) rec->step = WorkerResumeRecord::kSendReleased;
  conn->m_IoPool.Release(io);
  if (rec) rec->step = WorkerResumeRecord::kNone;
}

void CIOCP::_FinishSendResume(WorkerResumeRecord* rec) {
  _PER_SOCKET_CONTEXT* conn = rec->pContext;
  _PER_IO_CONTEXT* io = rec->pIoContext;
  if (!conn || !io) return;
  if (rec->step == WorkerResumeRecord::kSendCompleting) {
    _PER_IO_CONTEXT* expected = io;
    // m_pSendingIo still naming io shows that _DoSend has not taken the counts down yet; without
    // this test a second subtraction could push them below 0.
    if (conn->m_pSendingIo.compare_exchange_strong(expected, nullptr)) {
      conn->m_nSendInFlight.fetch_sub(1);
      m_nSendsInFlight.fetch_sub(1);
    }
    if (!conn->IsClosed()) _PostSend(conn);
  }
  IocpSendDoneFn done = m_fnSendDone.load();
  // At kSendCallback the callback has already been entered, so it is not called twice for the same
  // io.
  if (rec->step != WorkerResumeRecord::kSendCallback && done) done(conn, io, 0);
  conn->m_IoPool.Release(io);
}
