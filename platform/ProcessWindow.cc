/*
 * Passes small messages between processes by title, over Unix datagram sockets in Linux's abstract
 * namespace. MakeName turns the title and the application folder into an address; Create binds it,
 * PostProcessMessage sends a fixed-size datagram to it, and Receive unpacks that into a
 * WindowMessage. Both sides must therefore have the same AppFolder() and title. The name vanishes
 * with its socket, so a crashed owner leaves nothing to clean up.
 */
#include "platform/ProcessWindow.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/Path.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace plat {
namespace {

constexpr size_t kMessageBytes = 24;  // u64 msg, u64 wParam, i64 lParam, little-endian
constexpr size_t kMaxTitleInName = 64;

// Sender and receiver each compute this on their own, so a change here stops programs built before
// and after it from finding each other.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(uint64_t v) { return Format("%016llx", static_cast<unsigned long long>(v)); }

// "\0kvwnd/<folder hash>/<title>", the title hashed when it is long, so the
// name always fits sun_path.
socklen_t MakeName(const std::string& title, sockaddr_un* out) {
  // At most 6 + 16 + 1 + 64 = 87 bytes, plus the leading zero byte, against the 108 of sun_path on
  // Linux.
  std::string name = "kvwnd/" + Hex(Fnv1a(AppFolder())) + "/";
  name += title.size() <= kMaxTitleInName ? title : "#" + Hex(Fnv1a(title));
  *out = sockaddr_un{};
  out->sun_family = AF_UNIX;
  // The zero byte left at the front marks an abstract name. The returned length must be exact,
  // because further zero bytes would count as part of the name.
  memcpy(out->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

void PutLe(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLe(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Non-blocking, so a send to a full queue fails instead of hanging the caller.
int NewSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

}  // namespace

ProcessWindow::~ProcessWindow() { Close(); }

bool ProcessWindow::Create(const std::string& title) {
  if (fd_ >= 0) return false;
  int fd = NewSocket();
  if (fd < 0) return false;
  int on = 1;
  sockaddr_un a;
  socklen_t len = MakeName(title, &a);
  // Asks the kernel to attach the sender's credentials, which Receive needs. bind fails while
  // another socket holds the name, so a title has one owner at a time.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool ProcessWindow::Receive(WindowMessage* out, uint32_t ms) {
  if (fd_ < 0 || !out) return false;
  const uint64_t start = MonotonicMicros();
  for (;;) {
    int wait = -1;
    if (ms != kInfinite) {
      uint64_t spent = (MonotonicMicros() - start) / 1000;
      // When time is up, one last poll without waiting still picks up a queued message, so ms = 0
      // works as a plain check.
      if (spent >= ms) wait = 0;
      else wait = static_cast<int>(ms - spent);
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // The spare byte makes an overlong datagram show as 25 bytes instead of passing for a cut 24.
    unsigned char buf[kMessageBytes + 1];
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &m, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bool sameUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        // Abstract names have no file permissions, so the sender's user is compared with ours
        // here.
        sameUser = cred.uid == geteuid();
      }
    }
    // Anything else is dropped without a word, and the wait goes on with the time that is left.
    if (!sameUser || n != static_cast<ssize_t>(kMessageBytes) || (m.msg_flags & MSG_TRUNC)) continue;
    out->hwnd = 0;
    out->msg = static_cast<UINT>(GetLe(buf));
    out->wParam = static_cast<WPARAM>(GetLe(buf + 8));
    out->lParam = static_cast<LPARAM>(GetLe(buf + 16));
    return true;
  }
}

void ProcessWindow::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FindProcessWindow(const std::string& title) {
  int fd = NewSocket();
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len = MakeName(title, &a);
  // Connecting a datagram socket sends nothing; it succeeds only if a socket is bound to that
  // name, so the owner notices no message.
  bool found = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  close(fd);
  return found;
}

bool PostProcessMessage(const std::string& title, UINT msg, WPARAM wParam, LPARAM lParam) {
  int fd = NewSocket();
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len = MakeName(title, &a);
  unsigned char buf[kMessageBytes];
  PutLe(buf, msg);
  PutLe(buf + 8, static_cast<uint64_t>(wParam));
  PutLe(buf + 16, static_cast<uint64_t>(lParam));
  ssize_t n;
  do {
    // False from here on means no owner, a full queue or another send error; success means queued,
    // not yet read.
    n = sendto(fd, buf, sizeof(buf), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(sizeof(buf));
}

}  // namespace plat
