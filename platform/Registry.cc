#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace plat {
namespace {

plat::Mutex g_rootMu;
std::string g_root KV_GUARDED_BY(g_rootMu);

constexpr const char* kValueSuffix = ".value";

// Holds the store's file lock; in-process callers are serialised too, since
// flock locks of one process do not exclude each other across descriptors.
class StoreLock {
 public:
  // guard_ is declared before fd_, so the mutex is taken before the lock file is opened and freed
  // only after the destructor has closed it. The lock file lives in the root, which is therefore
  // made first, even for a read.
  StoreLock(const std::string& root, bool exclusive) : guard_(Mu()) {
    MakeDirs(root);
    fd_ = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  static std::mutex& Mu() {
    // Allocated once and not destroyed, so callers that run during process exit still find a valid
    // mutex.
    static std::mutex* m = new std::mutex;
    return *m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Folder of a key; false for an unusable path.
bool KeyFolder(const std::string& root, const std::wstring& key, std::string* out) {
  std::string k = WideToUtf8(key);
  std::string path = root;
  size_t start = 0;
  // The loop also runs when start equals the length, so an empty key and a trailing or doubled "\"
  // each give an empty part and are refused. With root /r, the key A\B gives the parts A and B and
  // the path /r/A/B. Refusing "..", "/" and NUL keeps the path below the root.
  while (start <= k.size()) {
    size_t end = k.find('\\', start);
    if (end == std::string::npos) end = k.size();
    std::string part = k.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos)
      return false;
    path += "/" + part;
    start = end + 1;
  }
  *out = path;
  return true;
}

bool ValueName(const std::wstring& name, std::string* out) {
  std::string n = name.empty() ? "(default)" : WideToUtf8(name);
  if (n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return false;
  *out = n + kValueSuffix;
  return true;
}

bool RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links: a symbolic link is unlinked itself and its target stays
  // untouched.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      ::closedir(d);
    }
    return ::rmdir(path.c_str()) == 0;
  }
  return ::unlink(path.c_str()) == 0;
}

std::string TempName(const std::string& path) {
  // The process id separates processes and the counter separates calls within one, so two writers
  // do not share a name. The result lies in the same folder as path, which keeps the later
  // rename() within one folder.
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string RegistryRoot() {
  {
    plat::MutexLock g(g_rootMu);
    if (!g_root.empty()) return g_root;
  }
  std::string r;
  if (const char* env = getenv("KV_REGISTRY_ROOT"); env && *env) {
    r = env;
  } else if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    r = std::string(xdg) + "/kvstation/registry";
  } else {
    const char* home = getenv("HOME");
    r = std::string(home && *home ? home : "/tmp") + "/.config/kvstation/registry";
  }
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

void SetRegistryRoot(const std::string& folder) {
  plat::MutexLock g(g_rootMu);
  g_root = folder;
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

bool RegCreateKey(const std::wstring& key) {
  const std::string root = RegistryRoot();
  std::string folder;
  if (!KeyFolder(root, key, &folder)) return false;
  StoreLock lock(root, true);
  return MakeDirs(folder);
}

bool RegSetValue(const std::wstring& key, const std::wstring& name, const std::wstring& data) {
  const std::string root = RegistryRoot();
  std::string folder, file;
  if (!KeyFolder(root, key, &folder) || !ValueName(name, &file)) return false;
  StoreLock lock(root, true);
  if (!MakeDirs(folder)) return false;
  const std::string path = folder + "/" + file;
  const std::string tmp = TempName(path);
  const std::string bytes = WideToUtf8(data);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose bytes never reached the disk. "ok" stands last so that fsync and close run even after a
  // short write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool RegQueryValue(const std::wstring& key, const std::wstring& name, std::wstring* data) {
  const std::string root = RegistryRoot();
  std::string folder, file, bytes;
  if (!KeyFolder(root, key, &folder) || !ValueName(name, &file)) return false;
  StoreLock lock(root, false);
  if (!FileExists(folder + "/" + file) || !ReadWholeFile(folder + "/" + file, &bytes)) return false;
  // A null data asks only whether the value can be read.
  if (data) *data = Utf8ToWide(bytes);
  return true;
}

bool RegKeyExists(const std::wstring& key) {
  const std::string root = RegistryRoot();
  std::string folder;
  if (!KeyFolder(root, key, &folder)) return false;
  StoreLock lock(root, false);
  return FolderExists(folder);
}

bool RegDeleteTree(const std::wstring& key) {
  const std::string root = RegistryRoot();
  std::string folder;
  if (!KeyFolder(root, key, &folder)) return false;
  StoreLock lock(root, true);
  if (!FolderExists(folder)) return false;
  // Out of sight at once, then removed.
  const std::string aside = TempName(folder);
  // From here on the key no longer exists under its name. The new name contains ".tmp", which
  // RegEnumKeys() skips, so the rest of an interrupted removal is not listed as a key.
  if (::rename(folder.c_str(), aside.c_str()) != 0) return false;
  RemoveTree(aside);
  return true;
}

bool RegDeleteValue(const std::wstring& key, const std::wstring& name) {
  const std::string root = RegistryRoot();
  std::string folder, file;
  if (!KeyFolder(root, key, &folder) || !ValueName(name, &file)) return false;
  StoreLock lock(root, true);
  return ::unlink((folder + "/" + file).c_str()) == 0;
}

std::vector<std::wstring> RegEnumKeys(const std::wstring& key) {
  std::vector<std::wstring> out;
  const std::string root = RegistryRoot();
  std::string folder;
  if (!KeyFolder(root, key, &folder)) return out;
  StoreLock lock(root, false);
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n.find(".tmp") != std::string::npos) continue;
      // Value files are not folders, so only subkeys pass.
      if (FolderExists(folder + "/" + n)) out.push_back(Utf8ToWide(n));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace plat
