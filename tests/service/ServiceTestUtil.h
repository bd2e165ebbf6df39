// Helpers of the service tests: plain POSIX peers on loopback, a recorder of
// the host callbacks and a fixture that loads the library afresh per test.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/PacketHeader.h"
#include "engine/PerSocketContext.h"
#include "service/CNetService.h"
#include "service/LibraryLife.h"
#include "tests/engine/EngineTestUtil.h"

namespace svctest {

using enginetest::FreeTcpPort;
using enginetest::WaitFor;

// One end of a plain TCP connection.
class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(int fd) : fd_(fd) {}
  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConn& operator=(RawConn&& o) noexcept {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~RawConn() { Close(); }
  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // `recvBuffer` above 0 fixes the receive buffer (SO_RCVBUF) before the
  // connect, so that the window is small from the start.
  static RawConn Connect(int port, const char* ip = "127.0.0.1", int recvBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (recvBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(ip);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return RawConn();
    }
    return RawConn(fd);
  }

  // The port of this end, -1 when unknown.
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
  }

  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes within `ms` (false on close, error or time-out).
  bool RecvExact(std::string* out, size_t n, int ms = 10000) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd_, &(*out)[got], n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // One packet: header and body.
  bool RecvPacket(PacketHeader* header, std::string* body, int ms = 10000) {
    std::string head;
    if (!RecvExact(&head, kPacketHeadSize, ms)) return false;
    memcpy(header, head.data(), sizeof(*header));
    body->clear();
    if (header->m_TotalSize > kPacketHeadSize) return RecvExact(body, header->m_TotalSize - kPacketHeadSize, ms);
    return true;
  }

  // The next packet of `type`, skipping others; false when none came.
  bool RecvPacketOfType(uint16_t type, std::string* body, int ms = 10000) {
    PacketHeader h{};
    for (int i = 0; i < 64; ++i) {
      if (!RecvPacket(&h, body, ms)) return false;
      if (h.m_Type == type) return true;
    }
    return false;
  }

  // True when nothing arrives within `ms`.
  bool Quiet(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  // True once the peer has closed (reads to the end).
  bool ClosedWithin(int ms) {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1.
class RawListener {
 public:
  explicit RawListener(int port) : port_(port) { Open(); }
  ~RawListener() { Close(); }
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  RawConn Accept(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return RawConn();
    return RawConn(::accept(fd_, nullptr, nullptr));
  }
  int Port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

struct HostNotice {
  int code;
  intptr_t p1;
  intptr_t p2;
  std::wstring text;  // NotifyMessage only
};

// What the host callbacks saw. One library per process.
struct HostRecorder {
  std::mutex m;
  std::vector<HostNotice> notices;

  void Clear() {
    std::lock_guard<std::mutex> g(m);
    notices.clear();
  }
  std::vector<HostNotice> Notices() {
    std::lock_guard<std::mutex> g(m);
    return notices;
  }
  int Count(int code) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& x : notices)
      if (x.code == code) ++n;
    return n;
  }
  int CountText(const std::wstring& part) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& x : notices)
      if (x.code == NotifyMessage && x.text.find(part) != std::wstring::npos) ++n;
    return n;
  }
};

inline HostRecorder& Host() {
  static HostRecorder r;
  return r;
}

inline void OnHostNotify(int code, intptr_t p1, intptr_t p2) {
  HostNotice n{code, p1, p2, {}};
  if (code == NotifyMessage && p1) n.text = reinterpret_cast<const wchar_t*>(p1);
  std::lock_guard<std::mutex> g(Host().m);
  Host().notices.push_back(std::move(n));
}

// The library loaded afresh, the service started on a free listen port
// without UDP, its housekeeping driven by the test.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Host().Clear();
    KvServiceAttach();
    SetWorkMode(mode_);
    svc_ = CNetService::GetInstance();
    ASSERT_NE(svc_, nullptr);
    svc_->Engine().SetDaemonAutoCycle(false);
    listenPort_ = FreeTcpPort();
    NetSetListenPort(listenPort_);
    NetSetUdpPort(0);
    NetSetFnNotiy(OnHostNotify);
    ASSERT_EQ(NetStart(), 0);
    // Each worker announces itself from its own thread, possibly after the
    // start returned: the start-up texts are over once all have.
    const int workers = svc_->Engine().GetWorkerCount();
    ASSERT_TRUE(WaitFor([&] { return Host().CountText(L"工作线程启动") >= workers; }, 30000));
    Host().Clear();
  }
  void TearDown() override {
    NetStop();
    KvServiceDetach();
    SetWorkMode(ClientMode);
  }

  // An outgoing link to a plain listener and its accepted end; the
  // RQServerModel that NetConnect sends is read off.
  int ConnectTo(RawListener& l, RawConn* peer) {
    int id = NetConnect(L"127.0.0.1", l.Port());
    if (id == -1) return -1;
    *peer = l.Accept();
    std::string body;
    if (!peer->Valid() || !peer->RecvPacketOfType(0x0010, &body)) return -1;
    return id;
  }

  // One housekeeping cycle at `now`.
  void Cycle(uint32_t now) { svc_->Engine()._DaemonCycle(now); }

  CNetService* svc_ = nullptr;
  int listenPort_ = 0;
  int mode_ = ClientMode;
};

// The service with one outgoing link to a plain listener: `conn_` and the
// listener's end `peer_`.
class LinkedServiceFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
    listener_ = std::make_unique<RawListener>(FreeTcpPort());
    conn_ = ConnectTo(*listener_, &peer_);
    ASSERT_NE(conn_, -1);
  }

  std::unique_ptr<RawListener> listener_;
  RawConn peer_;
  int conn_ = -1;
};

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace svctest
