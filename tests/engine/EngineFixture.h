// An engine on loopback with recording callbacks, for the engine tests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CIOCPEx.h"
#include "engine/CIOCPTest.h"
#include "engine/PacketHooks.h"
#include "messages/FrameBuffer.h"
#include "platform/Path.h"
#include "tests/engine/EngineTestUtil.h"

namespace enginetest {

struct Notice {
  int code;
  intptr_t p1;
  intptr_t p2;
};

// What the callbacks saw. One engine at a time per process.
struct Recorder {
  std::mutex m;
  std::vector<Notice> notices;
  std::vector<std::wstring> messages;
  std::vector<Notice> ioErrors;  // code, conn, bytes
  std::atomic<int> sendDone{0};
  std::atomic<int> sendDoneZero{0};
  std::atomic<_PER_SOCKET_CONTEXT*> lastConnected{nullptr};
  // Result of NotifyReconnectRequest; null handler gives 0.
  int (*reconnect)(ReconnectRecord*) = nullptr;

  void Clear() {
    std::lock_guard<std::mutex> g(m);
    notices.clear();
    messages.clear();
    ioErrors.clear();
    sendDone = 0;
    sendDoneZero = 0;
    lastConnected = nullptr;
  }
  int CountNotice(int code) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& x : notices)
      if (x.code == code) ++n;
    return n;
  }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> g(m);
    return notices;
  }
  int CountMessage(const std::wstring& part) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& x : messages)
      if (x.find(part) != std::wstring::npos) ++n;
    return n;
  }
};

inline Recorder& Rec() {
  static Recorder r;
  return r;
}

inline int OnNotify(int code, intptr_t p1, intptr_t p2) {
  Recorder& r = Rec();
  if (code == NotifyMessage) {
    std::lock_guard<std::mutex> g(r.m);
    r.messages.push_back(reinterpret_cast<const wchar_t*>(p1));
    return 0;
  }
  if (code == NotifyConnected) r.lastConnected = reinterpret_cast<_PER_SOCKET_CONTEXT*>(p2);
  if (code == NotifyDisconnected) {
    // As the network service does: the closed link's queue is drained.
    _PER_SOCKET_CONTEXT* c = reinterpret_cast<_PER_SOCKET_CONTEXT*>(p2);
    plat::CsGuard g(c->m_csSend);
    while (_PER_IO_CONTEXT* io = c->PopSend()) {
      if (io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) io->m_pFrameBuffer->ReleaseUse();
      io->m_pFrameBuffer = nullptr;
      c->m_IoPool.Release(io);
    }
  }
  {
    std::lock_guard<std::mutex> g(r.m);
    r.notices.push_back(Notice{code, p1, p2});
  }
  if (code == NotifyReconnectRequest && r.reconnect) return r.reconnect(reinterpret_cast<ReconnectRecord*>(p2));
  return 0;
}

// As the network service does: a frame's use goes back with its send.
inline void OnSendDone(_PER_SOCKET_CONTEXT*, _PER_IO_CONTEXT* io, int bytes) {
  Rec().sendDone++;
  if (bytes == 0) Rec().sendDoneZero++;
  if (io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) {
    io->m_pFrameBuffer->ReleaseUse();
    io->m_pFrameBuffer = nullptr;
  }
}

inline int OnIoError(int code, _PER_SOCKET_CONTEXT* conn, _PER_IO_CONTEXT* io, int bytes) {
  {
    std::lock_guard<std::mutex> g(Rec().m);
    Rec().ioErrors.push_back(Notice{code, reinterpret_cast<intptr_t>(conn), bytes});
  }
  if (code == NotifyIoFailed && io->m_OpType == IoOpSend && io->m_BufKind == IoBufFrame && io->m_pFrameBuffer) {
    io->m_pFrameBuffer->ReleaseUse();
    io->m_pFrameBuffer = nullptr;
  }
  return 0;
}

// Scale of the loads: smaller under the sanitizers, or by KV_ENGINE_TEST_SCALE
// (percent).
inline int Scaled(int full, int sanitized) {
  const char* env = getenv("KV_ENGINE_TEST_SCALE");
  if (env) return std::max(1, full * atoi(env) / 100);
  return Sanitized() ? sanitized : full;
}

// The engine with its inner steps open to the tests.
class TestCIOCP : public CIOCPEx {
 public:
  ~TestCIOCP() override { Stop(); }  // before the daemon could see a base's vtable
  using CIOCP::_HandleError;
  using CIOCP::_PendingIoDone;
  using CIOCP::_PostSend;
};

// Holds a link's send queue: no send starts while the word is set.
// Waits for the sends in flight to finish first.
inline void HoldSends(_PER_SOCKET_CONTEXT* c) {
  WaitFor([c] {
    int32_t idle = 0;
    return c->QueuedCount() == 0 && c->m_nSendInFlight.compare_exchange_strong(idle, 1);
  });
}
// Counts as I/O in hand meanwhile, as a completing send does: otherwise the
// last completion of a link closed under the hold could drop the queue
// between the release and the start, and nothing would be sent or closed.
inline void ReleaseSends(TestCIOCP* e, _PER_SOCKET_CONTEXT* c) {
  c->m_nPendingIo.fetch_add(1);
  c->m_nSendInFlight.store(0);
  e->_PostSend(c);
  e->_PendingIoDone(c);
}
// Each queued piece is taken out and put back at the end, in order.
inline std::vector<uint32_t> QueuedLengths(_PER_SOCKET_CONTEXT* c) {
  plat::CsGuard g(c->m_csSend);
  std::vector<uint32_t> v;
  for (size_t n = c->QueuedCountLocked(); n > 0; --n) {
    _PER_IO_CONTEXT* io = c->PopSend();
    v.push_back(io->m_wsaBuf.len);
    c->PushSend(io);
  }
  return v;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rec().Clear();
    folder_ = std::string("/tmp/kv_engine_test_") + std::to_string(getpid()) + "/";
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);  // a leftover of an earlier run with the same pid
    plat::MakeDirs(folder_);
    plat::SetAppFolder(folder_);
    engine_.reset(new TestCIOCP());
    engine_->SetNotifyCallback(OnNotify);
    engine_->SetSendDoneCallback(OnSendDone);
    engine_->SetIoErrorCallback(OnIoError);
    engine_->SetListenPort(0);
    engine_->SetUdpPort(0);
  }
  void TearDown() override {
    engine_.reset();
    PacketHooks::Get()->SetPacketHandler(nullptr);
    PacketHooks::Get()->SetUdpHandler(nullptr);
    plat::SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // Starts listening on a free loopback port; the daemon cycles only when
  // the test runs them.
  void StartListening(bool manualDaemon = true) {
    engine_->SetDaemonAutoCycle(!manualDaemon);
    for (int attempt = 0; attempt < 5; ++attempt) {  // a parallel run may take the port first
      port_ = FreeTcpPort();
      engine_->SetListenPort(port_);
      if (engine_->Start()) return;
    }
    FAIL() << "no listening port";
  }

  // A plain client of the engine, taken on by its first packet; the
  // engine's context of it.
  _PER_SOCKET_CONTEXT* AcceptClient(plat::SOCKET* client, int recvBuffer = 0) {
    int before = Rec().CountNotice(NotifyConnected);
    plat::SOCKET s = plat::TcpSocket();
    if (recvBuffer > 0) plat::SetRecvBuffer(s, recvBuffer);
    if (plat::ConnectWithTimeout(s, plat::MakeAddr("127.0.0.1", static_cast<uint16_t>(port_)), 3000) != 0) {
      plat::CloseSocket(s);
      return nullptr;
    }
    *client = s;
    if (!SendAll(s, MakePacket(1, "hello"))) return nullptr;
    if (!WaitFor([&] { return Rec().CountNotice(NotifyConnected) == before + 1; })) return nullptr;
    std::lock_guard<std::mutex> g(Rec().m);
    for (auto it = Rec().notices.rbegin(); it != Rec().notices.rend(); ++it)
      if (it->code == NotifyConnected) return reinterpret_cast<_PER_SOCKET_CONTEXT*>(it->p2);
    return nullptr;
  }

  std::unique_ptr<TestCIOCP> engine_;
  std::string folder_;
  int port_ = 0;
};

}  // namespace enginetest
