// The update stream reader fed by a peer in memory: the first byte sets
// how many bytes each receive hands out, the second how the peer ends.
// Nothing may be written outside the download folder.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Path.h"
#include "service/UpdateStream.h"

namespace {

std::string g_root, g_in;

class Peer : public UpdateByteSource {
 public:
  Peer(const uint8_t* d, size_t n, size_t chunk, int end) : d_(d), n_(n), chunk_(chunk), end_(end) {}
  int Recv(char* buffer, int length, uint32_t) override {
    if (pos_ >= n_) return end_ == 0 ? 0 : end_ == 1 ? -1 : kTimedOut;
    size_t k = std::min({static_cast<size_t>(length), chunk_, n_ - pos_});
    memcpy(buffer, d_ + pos_, k);
    pos_ += k;
    return static_cast<int>(k);
  }

 private:
  const uint8_t* d_;
  size_t n_, chunk_;
  int end_;
  size_t pos_ = 0;
};

// Names in `dir` other than "." and "..".
int Entries(const std::string& dir, bool remove) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    ++n;
    if (remove) unlink((dir + e->d_name).c_str());
  }
  closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = "/tmp/kvfuzz_stream_" + std::to_string(getpid()) + "/";
  g_in = g_root + "in/";
  plat::MakeDirs(g_in);
  atexit([] {
    Entries(g_in, true);
    rmdir(g_in.c_str());
    rmdir(g_root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  UpdateLimits limits;
  limits.maxFiles = 16;
  limits.maxFileSize = 1 << 16;
  limits.maxTotalSize = 1 << 18;
  Peer peer(data + 2, size - 2, 1 + data[0] % 64 * 37, data[1] % 3);
  const int rc = ReadUpdateStream(peer, g_in, limits, 1000);
  if (rc > 16) __builtin_trap();
  if (Entries(g_root, false) != 1) __builtin_trap();  // only "in/"
  Entries(g_in, true);
  return 0;
}
