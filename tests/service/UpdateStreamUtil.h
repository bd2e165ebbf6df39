// The update stream written from its description, a fake peer in memory,
// and a peer on loopback, for the update tests.
#pragma once
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tick.h"
#include "service/UpdateStream.h"

namespace mainttest {

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// UTF-16LE of an ASCII text.
inline std::string U16(const std::string& ascii) {
  std::string s;
  for (char c : ascii) {
    s.push_back(c);
    s.push_back('\0');
  }
  return s;
}

inline std::string Md5Hex(const std::string& bytes) {
  unsigned char md[16];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s.push_back(kHex[md[i] >> 4]);
    s.push_back(kHex[md[i] & 15]);
  }
  return s;
}

struct StreamFile {
  std::string name;
  std::string bytes;
  std::string digest;  // "" = the bytes' own
  int64_t size = -1;   // -1 = the bytes' length
};

// One block: [count], size, 32 digest characters, name, zero-padded to 260.
inline std::string Block(const StreamFile& f, bool first, uint32_t count) {
  std::string b;
  if (first) b += Le32(count);
  b += Le32(static_cast<uint32_t>(f.size >= 0 ? f.size : static_cast<int64_t>(f.bytes.size())));
  b += U16(f.digest.empty() ? Md5Hex(f.bytes) : f.digest);
  b += U16(f.name);
  b.resize(260, '\0');
  return b;
}

inline std::string Stream(const std::vector<StreamFile>& files) {
  if (files.empty()) return std::string(260, '\0');
  std::string s;
  for (size_t i = 0; i < files.size(); ++i) s += Block(files[i], i == 0, static_cast<uint32_t>(files.size())) + files[i].bytes;
  return s;
}

// A frame packet: header 02 0F, type 0x8106, and `body` bytes.
inline std::string FramePacketBytes(int body) {
  std::string h = "\x02\x0F\x06\x81";
  h += Le32(7) + Le32(static_cast<uint32_t>(24 + body)) + Le32(1234) + Le32(0) + Le32(0);
  return h + std::string(static_cast<size_t>(body), '\xAB');
}

// The peer in memory: hands out its bytes `chunk` at a time, then ends as
// told. With `tickPerRecv`, each receive first moves the platform tick by
// that much, as a peer that slow would.
class MemoryPeer : public UpdateByteSource {
 public:
  enum End { kClose, kFail, kStall };
  MemoryPeer(std::string bytes, int chunk, End end = kClose, uint32_t tickPerRecv = 0)
      : bytes_(std::move(bytes)), chunk_(chunk), end_(end), tickPerRecv_(tickPerRecv) {}
  ~MemoryPeer() override { plat::AdvanceTick(-moved_); }
  int Recv(char* buffer, int length, uint32_t) override {
    plat::AdvanceTick(tickPerRecv_);
    moved_ += tickPerRecv_;
    if (pos_ >= bytes_.size()) return end_ == kClose ? 0 : end_ == kFail ? -1 : kTimedOut;
    size_t n = std::min<size_t>({static_cast<size_t>(length), static_cast<size_t>(chunk_), bytes_.size() - pos_});
    memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  size_t Taken() const { return pos_; }

 private:
  std::string bytes_;
  int chunk_;
  End end_;
  uint32_t tickPerRecv_;
  int64_t moved_ = 0;
  size_t pos_ = 0;
};

// A TCP peer on 127.0.0.1: on each connection it reads the 24-byte request,
// counts it, and hands the descriptor to `serve`, on a thread of its own.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    for (auto& t : sessions_) t.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  // Requests read so far, and the last one.
  int Requests() const { return requests_.load(); }
  std::string LastRequest() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

  // Reads exactly n bytes (true) within 10 s.
  static bool ReadAll(int fd, std::string* out, size_t n) {
    out->clear();
    while (out->size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out->size()), 0);
      if (r <= 0) return false;
      out->append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  static void WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t r = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      sessions_.emplace_back([this, c] {
        std::string request;
        if (ReadAll(c, &request, 24)) {
          {
            std::lock_guard<std::mutex> g(mu_);
            last_ = request;
          }
          ++requests_;
          serve_(c);
        }
        close(c);
      });
    }
  }
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

}  // namespace mainttest
