/*
 * Normalises separators, finds the application folder, and creates or tests folders. AppFolder
 * asks the SetAppFolder override first, then KV_APP_FOLDER, then the path of the running
 * executable. The override is the one piece of shared state, and g_mu guards it.
 */
#include "platform/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/Text.h"

namespace plat {
namespace {
std::mutex g_mu;
std::string g_override;

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}
}  // namespace

std::string FixSeparators(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::wstring FixSeparators(std::wstring path) {
  for (wchar_t& c : path)
    if (c == L'\\') c = L'/';
  return path;
}

std::string AppFolder() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_override.empty()) return g_override;
  }
  if (const char* env = getenv("KV_APP_FOLDER")) {
    // A variable that is set but empty counts as unset.
    if (*env) return WithSlash(env);
  }
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "./";
  // readlink adds no terminating zero, so the length comes from its result.
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
}

std::wstring AppFolderW() { return Utf8ToWide(AppFolder()); }

void SetAppFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_mu);
  g_override = folder.empty() ? std::string() : WithSlash(FixSeparators(folder));
}

bool MakeDirs(const std::string& p) {
  std::string path = FixSeparators(p);
  if (path.empty()) return false;
  // Makes each prefix in turn: "a/b" gives "a", then "a/b". Starting at 1 keeps a leading slash
  // from producing an empty name.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      // EEXIST is also given when a plain file has that name, so the check after the loop decides.
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return FolderExists(path);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(FixSeparators(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st;
  return stat(FixSeparators(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace plat
