// kvlzw: the raw-frame LZW codec on files.
//   kvlzw c IN OUT       writes the code stream of IN
//   kvlzw x IN OUT SIZE  expands the code stream IN into at most SIZE bytes
// Exit code 0 on success, 1 on a failure, 2 on bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messages/CLZW.h"

namespace {

bool ReadFile(const char* path, std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const char* path, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr, "usage: kvlzw c IN OUT\n       kvlzw x IN OUT SIZE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  std::vector<uint8_t> in;
  if ((mode != "c" || argc != 4) && (mode != "x" || argc != 5)) return Usage();
  if (!ReadFile(argv[2], in)) {
    std::fprintf(stderr, "kvlzw: cannot read %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // The codec works on int lengths.
  const size_t kMaxInput = 0x3FFFFFF0u;
  if (in.size() > kMaxInput) {
    std::fprintf(stderr, "kvlzw: %s is too large\n", argv[2]);
    return 1;
  }
  CLZW codec;
  if (mode == "c") {
    // At most 14 bits per input byte, a clear now and then, the end codes.
    std::vector<uint8_t> out(2 * in.size() + 16);
    int len = 0;
    codec.Compress(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), len);
    if (len <= 0) {
      std::fprintf(stderr, "kvlzw: compression failed\n");
      return 1;
    }
    if (!WriteFile(argv[3], out.data(), static_cast<size_t>(len))) {
      std::fprintf(stderr, "kvlzw: cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  long long size = std::strtoll(argv[4], &end, 10);
  if (errno != 0 || end == argv[4] || *end != '\0' || size < 0 || size > static_cast<long long>(kMaxInput))
    return Usage();
  std::vector<uint8_t> out(static_cast<size_t>(size) + 1);
  int produced = 0;
  if (!codec.Expand(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(size), produced)) {
    std::fprintf(stderr, "kvlzw: %s is not a readable code stream\n", argv[2]);
    return 1;
  }
  if (!WriteFile(argv[3], out.data(), static_cast<size_t>(produced))) {
    std::fprintf(stderr, "kvlzw: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
