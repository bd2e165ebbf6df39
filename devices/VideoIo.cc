#include "devices/VideoIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/SyntheticVideo.h"

namespace {

class KernelVideoIo : public VideoIo {
 public:
  std::vector<std::string> ListNodes() override {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* d = opendir("/dev")) {
      while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // A bare "video" must go here: strtol on the empty rest gives 0 with `end` on the
        // terminator, which would pass the next test.
        if (std::strncmp(n, "video", 5) != 0 || n[5] == '\0') continue;
        char* end = nullptr;
        long no = std::strtol(n + 5, &end, 10);
        if (*end != '\0' || no < 0) continue;
        found.emplace_back(no, std::string("/dev/") + n);
      }
      closedir(d);
    }
    // Sorted by number, so video2 comes before video10; sorting the names would swap them.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  int Open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  int Close(int fd) override { return ::close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  void* Map(int fd, size_t length, off_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // mmap reports failure as MAP_FAILED, which is not null.
    return p == MAP_FAILED ? nullptr : p;
  }
  int Unmap(void* addr, size_t length) override { return ::munmap(addr, length); }
};

std::atomic<VideoIo*> g_override{nullptr};

}  // namespace

VideoIo& SystemVideoIo() {
  // Not deleted, so the reference stays valid during static destruction.
  static KernelVideoIo* io = new KernelVideoIo;
  return *io;
}

void SetVideoIoOverride(VideoIo* io) { g_override.store(io); }

VideoIo& ChooseVideoIo(const std::string& device) {
  if (VideoIo* io = g_override.load()) return *io;
  if (device == kSyntheticDevice) return SyntheticCamera();
  if (device == kSyntheticPatternDevice) return SyntheticPatternCamera();
  return SystemVideoIo();
}
