// kvlzw: the raw-frame LZW codec on files.
//   kvlzw c IN OUT [FRAME]       writes the code stream of IN
//   kvlzw x IN OUT SIZE [FRAME]  expands the code stream IN into at most SIZE bytes
// With FRAME, IN is taken FRAME bytes at a time (the last piece may be
// shorter), each piece as its own stream behind its u32 little-endian byte
// count, as the frame sections carry them; x then expands each record into
// at most FRAME bytes. Exit code 0 on success, 1 on a failure, 2 on bad
// arguments.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "messages/CLZW.h"

namespace {

// The codec works on int lengths.
constexpr size_t kMaxInput = 0x3FFFFFF0u;

// Uninitialised bytes: every one that is used is written first. Large
// buffers are mapped on huge pages where the system gives them, so that
// filling them takes few page faults.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Free(); }
  bool Reserve(size_t n) {
    if (n <= size && data) return true;
    Free();
    if (n < kHugeBuffer) {
      data = new (std::nothrow) uint8_t[n ? n : 1];
      size = data ? n : 0;
      return data != nullptr;
    }
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    madvise(p, n, MADV_HUGEPAGE);
    data = static_cast<uint8_t*>(p);
    size = n;
    return true;
  }

 private:
  static constexpr size_t kHugeBuffer = 4u << 20;
  void Free() {
    if (data && size >= kHugeBuffer) munmap(data, size);
    else delete[] data;
    data = nullptr;
    size = 0;
  }
};

// The whole input file, mapped and read in at once.
struct Input {
  const uint8_t* data = nullptr;
  size_t length = 0;
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (length) munmap(const_cast<uint8_t*>(data), length);
  }
  bool Open(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxInput;
    if (ok && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      ok = p != MAP_FAILED;
      if (ok) {
        data = static_cast<const uint8_t*>(p);
        length = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
    return ok;
  }
};

const char* g_outName = "";

bool WriteAll(FILE* f, const uint8_t* data, size_t n) {
  if (n == 0 || std::fwrite(data, 1, n, f) == n) return true;
  std::fprintf(stderr, "kvlzw: cannot write %s\n", g_outName);
  return false;
}

int Usage() {
  std::fprintf(stderr, "usage: kvlzw c IN OUT [FRAME]\n       kvlzw x IN OUT SIZE [FRAME]\n");
  return 2;
}

bool ParseCount(const char* text, long long max, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= max;
}

// At most 14 bits per input byte, a clear now and then, the end codes.
size_t StreamCapacity(size_t n) { return 2 * n + 16; }

int Compress(const uint8_t* in, size_t length, FILE* out, size_t frame) {
  CLZW codec;
  Buffer stream;
  const size_t piece = frame ? frame : length;
  if (!stream.Reserve(StreamCapacity(piece))) {
    std::fprintf(stderr, "kvlzw: out of memory\n");
    return 1;
  }
  for (size_t pos = 0; pos < length || (pos == 0 && length == 0); pos += piece) {
    const size_t n = length - pos < piece ? length - pos : piece;
    int len = 0;
    codec.Compress(in + pos, static_cast<int>(n), stream.data, static_cast<int>(StreamCapacity(piece)), len);
    if (len <= 0) {
      std::fprintf(stderr, "kvlzw: compression failed\n");
      return 1;
    }
    uint8_t count[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
                        static_cast<uint8_t>(len >> 24)};
    if ((frame && !WriteAll(out, count, 4)) || !WriteAll(out, stream.data, static_cast<size_t>(len))) return 1;
    if (length == 0) break;
  }
  return 0;
}

int Expand(const uint8_t* in, size_t length, FILE* out, size_t size, size_t frame, const char* name) {
  CLZW codec;
  Buffer picture;
  const size_t piece = frame ? frame : size;
  if (!picture.Reserve(piece)) {
    std::fprintf(stderr, "kvlzw: out of memory\n");
    return 1;
  }
  size_t pos = 0, written = 0;
  do {
    size_t streamLen = length - pos;
    if (frame) {
      if (length - pos < 4) break;
      streamLen = static_cast<size_t>(in[pos]) | static_cast<size_t>(in[pos + 1]) << 8 |
                  static_cast<size_t>(in[pos + 2]) << 16 | static_cast<size_t>(in[pos + 3]) << 24;
      pos += 4;
      if (streamLen > length - pos) {
        std::fprintf(stderr, "kvlzw: %s is cut short\n", name);
        return 1;
      }
    }
    const size_t room = size - written < piece ? size - written : piece;
    int produced = 0;
    if (!codec.Expand(in + pos, static_cast<int>(streamLen), picture.data, static_cast<int>(room), produced)) {
      std::fprintf(stderr, "kvlzw: %s is not a readable code stream\n", name);
      return 1;
    }
    if (!WriteAll(out, picture.data, static_cast<size_t>(produced))) return 1;
    written += static_cast<size_t>(produced);
    pos += streamLen;
  } while (frame && pos < length && written < size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  if ((mode != "c" || (argc != 4 && argc != 5)) && (mode != "x" || (argc != 5 && argc != 6))) return Usage();
  long long size = 0, frame = 0;
  if (mode == "x" && !ParseCount(argv[4], static_cast<long long>(kMaxInput), size)) return Usage();
  const int frameArg = mode == "c" ? 4 : 5;
  if (argc > frameArg && (!ParseCount(argv[frameArg], static_cast<long long>(kMaxInput), frame) || frame == 0))
    return Usage();
  Input in;
  if (!in.Open(argv[2])) {
    std::fprintf(stderr, "kvlzw: cannot read %s: %s\n", argv[2], errno ? std::strerror(errno) : "too large");
    return 1;
  }
  g_outName = argv[3];
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "kvlzw: cannot write %s\n", argv[3]);
    return 1;
  }
  int rc = mode == "c" ? Compress(in.data, in.length, out, static_cast<size_t>(frame))
                       : Expand(in.data, in.length, out, static_cast<size_t>(size), static_cast<size_t>(frame), argv[2]);
  if (std::fclose(out) != 0 && rc == 0) {
    std::fprintf(stderr, "kvlzw: cannot write %s\n", argv[3]);
    rc = 1;
  }
  return rc;
}
