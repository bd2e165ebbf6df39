#include "platform/ProcessWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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
constexpr char kFolder[] = ".kvwnd";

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

// The socket's file name: the title when it is short and plain, else "#"
// and its hash.
std::string SocketName(const std::string& title) {
  bool plain = !title.empty() && title.size() <= kMaxTitleInName && title[0] != '.' && title[0] != '#';
  for (unsigned char c : title)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      plain = false;
  if (plain) return title;
  return Format("#%016llx", static_cast<unsigned long long>(Fnv1a(title)));
}

// The window folder of the application folder, open; -1 unless it is a
// folder (not a link to one) that this user owns and that neither its
// group nor others may write. With `create` it is made when missing.
int OpenFolder(bool create) {
  const std::string path = AppFolder() + kFolder;
  if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The socket's address through the open folder, so that the folder checked
// is the folder used, and the address fits sun_path however long the
// application folder is.
socklen_t MakeAddress(int folder, const std::string& name, sockaddr_un* out) {
  const std::string path = Format("/proc/self/fd/%d/", folder) + name;
  *out = sockaddr_un{};
  out->sun_family = AF_UNIX;
  memcpy(out->sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The folder, open, when it holds this user's socket `name`; else -1.
int OpenWindowFolder(const std::string& name) {
  int folder = OpenFolder(false);
  if (folder < 0) return -1;
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != geteuid()) {
    close(folder);
    return -1;
  }
  return folder;
}

void PutLe(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLe(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int NewSocket(bool blocking) {
  return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
}

}  // namespace

ProcessWindow::~ProcessWindow() { Close(); }

bool ProcessWindow::Create(const std::string& title) {
  if (fd_ >= 0) return false;
  const std::string name = SocketName(title);
  int folder = OpenFolder(true);
  if (folder < 0) return false;
  int lock = openat(folder, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int fd = -1;
  bool ok = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
  if (ok) {
    // Holding the lock, any socket of this name is a dead window's.
    unlinkat(folder, name.c_str(), 0);
    fd = NewSocket(false);
    int on = 1;
    sockaddr_un a;
    const socklen_t len = MakeAddress(folder, name, &a);
    ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0 &&
         bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  if (!ok) {
    if (fd >= 0) close(fd);
    if (lock >= 0) close(lock);
    close(folder);
    return false;
  }
  fd_ = fd;
  folder_ = folder;
  lock_ = lock;
  name_ = name;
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
  if (fd_ >= 0) {
    unlinkat(folder_, name_.c_str(), 0);
    close(fd_);
    close(lock_);
    close(folder_);
  }
  fd_ = folder_ = lock_ = -1;
}

bool FindProcessWindow(const std::string& title) {
  const std::string name = SocketName(title);
  int folder = OpenWindowFolder(name);
  if (folder < 0) return false;
  int fd = NewSocket(false);
  sockaddr_un a;
  const socklen_t len = MakeAddress(folder, name, &a);
  const bool found = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  if (fd >= 0) close(fd);
  close(folder);
  return found;
}

bool PostProcessMessage(const std::string& title, UINT msg, WPARAM wParam, LPARAM lParam) {
  const std::string name = SocketName(title);
  int folder = OpenWindowFolder(name);
  if (folder < 0) return false;
  int fd = NewSocket(true);
  sockaddr_un a;
  const socklen_t len = MakeAddress(folder, name, &a);
  unsigned char buf[kMessageBytes];
  PutLe(buf, msg);
  PutLe(buf + 8, static_cast<uint64_t>(wParam));
  PutLe(buf + 16, static_cast<uint64_t>(lParam));
  ssize_t n = -1;
  // A full queue blocks the send until there is room or the time is up.
  const uint64_t end = MonotonicMicros() + kPostWaitMs * 1000ull;
  for (uint64_t now = MonotonicMicros(); fd >= 0 && now < end; now = MonotonicMicros()) {
    const uint64_t left = end - now;
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) break;
    n = sendto(fd, buf, sizeof(buf), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
    if (n >= 0 || errno != EINTR) break;
  }
  if (fd >= 0) close(fd);
  close(folder);
  return n == static_cast<ssize_t>(sizeof(buf));
}

}  // namespace plat
