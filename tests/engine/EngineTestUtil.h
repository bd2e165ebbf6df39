// Helpers of the engine tests: log capture, packets, loopback clients.
#pragma once
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/PacketHeader.h"
#include "kvtool/CLogger.h"
#include "platform/Socket.h"
#include "platform/Tick.h"
#include "tests/TestPorts.h"

namespace enginetest {

// Collects every logged text while alive.
class LogCapture {
 public:
  LogCapture() {
    CLogger::SetCaptureSink([this](int level, const std::wstring& text) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(text);
    });
  }
  ~LogCapture() { CLogger::SetCaptureSink(nullptr); }
  std::vector<std::wstring> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  int Count(const std::wstring& part) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (auto& l : lines_)
      if (l.find(part) != std::wstring::npos) ++n;
    return n;
  }
  bool Has(const std::wstring& part) { return Count(part) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::wstring> lines_;
};

// Polls `cond` every 2 ms for up to `ms`.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A packet: header with the tag, `type` and the total size, then `body`.
inline std::string MakePacket(uint16_t type, const std::string& body, uint32_t tick = 0) {
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = type;
  h.m_SourceId = 7;
  h.m_TotalSize = static_cast<uint32_t>(kPacketHeadSize + body.size());
  h.m_Tick = tick;
  std::string out(reinterpret_cast<const char*>(&h), sizeof(h));
  return out + body;
}

// A header of any tag and size, for refused cases.
inline std::string RawHeader(uint16_t tag, uint32_t size) {
  PacketHeader h{};
  h.m_Tag = tag;
  h.m_TotalSize = size;
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// A port that binds now, below the ephemeral range (see TestPorts.h).
inline int FreePort(bool tcp) { return testports::FreePort(tcp); }
inline int FreeTcpPort() { return FreePort(true); }
inline int FreeUdpPort() { return FreePort(false); }

// A plain blocking client on loopback.
inline plat::SOCKET Connect(int port, uint32_t timeoutMs = 3000) {
  plat::SOCKET s = plat::TcpSocket();
  if (plat::ConnectWithTimeout(s, plat::MakeAddr("127.0.0.1", static_cast<uint16_t>(port)), timeoutMs) != 0) {
    plat::CloseSocket(s);
    return plat::kInvalidSocket;
  }
  plat::SetSendTimeout(s, 10000);
  return s;
}

inline bool SendAll(plat::SOCKET s, const std::string& data) {
  return plat::Send(s, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// Reads exactly n bytes (false on close, error or time-out).
inline bool RecvExact(plat::SOCKET s, std::string* out, size_t n, uint32_t timeoutMs = 10000) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    int r = plat::Recv(s, &(*out)[got], static_cast<int>(n - got), timeoutMs);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads one packet (header and body).
inline bool RecvPacket(plat::SOCKET s, std::string* packet, uint32_t timeoutMs = 10000) {
  std::string head;
  if (!RecvExact(s, &head, kPacketHeadSize, timeoutMs)) return false;
  PacketHeader h;
  memcpy(&h, head.data(), sizeof(h));
  std::string body;
  if (h.m_TotalSize > kPacketHeadSize && !RecvExact(s, &body, h.m_TotalSize - kPacketHeadSize, timeoutMs))
    return false;
  *packet = head + body;
  return true;
}

// Whether tests run under a sanitizer (they scale some loads down).
inline bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace enginetest
