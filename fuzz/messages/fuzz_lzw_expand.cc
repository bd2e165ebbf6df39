// CLZW::Expand on arbitrary streams and capacities.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "messages/CLZW.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the capacity (up to 64 KiB).
  int capacity = (data[0] | (data[1] << 8));
  static CLZW codec;  // reused like a connection's codec
  std::vector<uint8_t> out(static_cast<size_t>(capacity));
  int produced = -1;
  bool ok = codec.Expand(data + 2, static_cast<int>(size - 2), out.data(), capacity, produced);
  if (produced < 0 || produced > capacity) __builtin_trap();
  if (!ok && produced != 0) __builtin_trap();
  return 0;
}
