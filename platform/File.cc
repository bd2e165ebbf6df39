#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Path.h"

namespace plat {

bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = open(FixSeparators(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Bytes gather here and reach *out only after the end of the file, so a failed read leaves the
  // caller's string as it was.
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *out = std::move(data);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  int fd = open(FixSeparators(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // One write may take fewer bytes than asked, so the loop goes on from `done`. Empty data skips
  // it and leaves an empty file.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  return close(fd) == 0;
}

std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> out;
  std::string dir = FixSeparators(folder);
  if (dir.empty()) dir = ".";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  // fnmatch would demand a real dot for "*.*" and miss a name such as "README".
  std::string pat = pattern.empty() || pattern == "*.*" ? "*" : pattern;
  if (dir.back() != '/') dir.push_back('/');
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(pat.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) != 0) continue;
    struct stat st;
    if (stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out) {
  int fd = open(FixSeparators(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  std::string data;
  char buf[65536];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    ok = data.size() <= maxBytes;  // it may grow while read
  }
  close(fd);
  if (ok) *out = std::move(data);
  return ok;
}

PrivateCopy::~PrivateCopy() { Remove(); }

void PrivateCopy::Remove() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

bool PrivateCopy::Make(const std::string& from, const std::string& folderPrefix, const std::string& name,
                       uint64_t maxBytes, unsigned mode) {
  if (fd_ >= 0 || name.empty() || name.find('/') != std::string::npos) return false;
  int in = open(FixSeparators(from).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  std::string tmpl = FixSeparators(folderPrefix) + ".XXXXXX";
  if (ok && mkdtemp(&tmpl[0])) {  // mode 0700
    folder_ = tmpl;
    path_ = folder_ + "/" + name;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd_ < 0) path_.clear();
  }
  ok = ok && fd_ >= 0 && fchmod(fd_, mode) == 0;
  uint64_t copied = 0;
  std::vector<char> buf(1 << 20);
  while (ok) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    copied += static_cast<uint64_t>(n);
    if (copied > maxBytes) {  // it grew while copied
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(fd_, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  close(in);
  if (ok) {  // read-only from here: a program open for writing cannot be run
    int ro = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(fd_);
    fd_ = ro;
    ok = ro >= 0;
  }
  if (!ok) Remove();
  return ok;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(FixSeparators(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool DeleteFile(const std::string& path) {
  std::string p = FixSeparators(path);
  struct stat st;
  // lstat looks at a link itself, so a link to a folder can be removed while the folder cannot.
  if (lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(p.c_str()) == 0;
}

namespace {

bool CopyFile(const std::string& from, const std::string& to) {
  std::string data;
  return ReadWholeFile(from, &data) && WriteWholeFile(to, data);
}

}  // namespace

bool MoveFile(const std::string& from, const std::string& to, bool replace) {
  std::string f = FixSeparators(from), t = FixSeparators(to);
  struct stat st;
  if (lstat(f.c_str(), &st) != 0) return false;
  if (!replace) {
    // The kernel checks and renames in one step, so a target created meanwhile is not overwritten.
    if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) return false;
    // The file system cannot refuse for us: look first.
    struct stat dst;
    if (lstat(t.c_str(), &dst) == 0) return false;
  }
  if (rename(f.c_str(), t.c_str()) == 0) return true;
  if (errno != EXDEV || S_ISDIR(st.st_mode)) return false;
  if (!CopyFile(f, t) || chmod(t.c_str(), st.st_mode & 07777) != 0) {  // an executable stays one
    unlink(t.c_str());
    return false;
  }
  return unlink(f.c_str()) == 0;
}

}  // namespace plat
