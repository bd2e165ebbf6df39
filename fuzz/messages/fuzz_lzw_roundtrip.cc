// Whatever goes in comes back out of the code stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "messages/CLZW.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  static CLZW enc, dec;
  std::vector<uint8_t> stream(2 * size + 16);
  int len = 0;
  enc.Compress(data, static_cast<int>(size), stream.data(), static_cast<int>(stream.size()), len);
  if (len <= 0) __builtin_trap();
  std::vector<uint8_t> out(size);
  int produced = 0;
  if (!dec.Expand(stream.data(), len, out.data(), static_cast<int>(size), produced)) __builtin_trap();
  if (produced != static_cast<int>(size) || std::memcmp(out.data(), data, size) != 0) __builtin_trap();
  return 0;
}
