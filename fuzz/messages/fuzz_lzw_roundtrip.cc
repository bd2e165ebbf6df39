// Whatever goes in comes back out of the code stream, read by the codec and
// by a reader written from the wire format alone; and a stream that does not
// fit its capacity gives 0, one that fits gives the same bytes as with ample
// room, never a byte past the capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "messages/CLZW.h"

namespace {

// The code stream as its format describes it: codes of 9 to 14 bits, most
// significant bit first; 0-255 bytes, 256 clear, 257 end, 258 on strings in
// the order they are made (the previous string plus the first byte of the
// next one); the width grows once the next free code reaches the largest
// code of the width; after the start and each clear a byte code comes.
bool ReadStream(const std::vector<uint8_t>& s, size_t limit, std::vector<uint8_t>* out) {
  constexpr int kCodes = 1 << 14;
  std::vector<uint32_t> prefix(kCodes);
  std::vector<uint8_t> last(kCodes);
  size_t bit = 0;
  int width = 9;
  uint32_t next = 258;
  bool byteDue = true;
  uint32_t prev = 0;
  std::vector<uint8_t> str;
  auto spell = [&](uint32_t code) {
    str.clear();
    while (code > 255) {
      str.push_back(last[code]);
      code = prefix[code];
    }
    str.push_back(static_cast<uint8_t>(code));
    std::reverse(str.begin(), str.end());
  };
  while (out->size() < limit) {
    if (bit + static_cast<size_t>(width) > s.size() * 8) return false;
    uint32_t code = 0;
    for (int b = 0; b < width; ++b, ++bit) code = (code << 1) | ((s[bit / 8] >> (7 - bit % 8)) & 1u);
    if (code == 257) return true;
    if (byteDue) {
      if (code > 255) return false;
      out->push_back(static_cast<uint8_t>(code));
      prev = code;
      byteDue = false;
      continue;
    }
    if (code == 256) {
      width = 9;
      next = 258;
      byteDue = true;
      continue;
    }
    if (code > next || (code == next && next >= kCodes)) return false;
    if (code == next) {
      spell(prev);
      str.push_back(str[0]);
    } else {
      spell(code);
    }
    out->insert(out->end(), str.begin(), str.end());
    if (next <= (1u << width) - 1) {
      prefix[next] = prev;
      last[next] = str[0];
      ++next;
      if (next == (1u << width) - 1 && width < 14) ++width;
    }
    prev = code;
  }
  out->resize(limit);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  static CLZW enc, dec;
  std::vector<uint8_t> stream(2 * size + 16);
  int len = 0;
  enc.Compress(data, static_cast<int>(size), stream.data(), static_cast<int>(stream.size()), len);
  if (len <= 0) __builtin_trap();
  stream.resize(static_cast<size_t>(len));

  std::vector<uint8_t> out(size);
  int produced = 0;
  if (!dec.Expand(stream.data(), len, out.data(), static_cast<int>(size), produced)) __builtin_trap();
  if (produced != static_cast<int>(size) || std::memcmp(out.data(), data, size) != 0) __builtin_trap();

  std::vector<uint8_t> read;
  if (!ReadStream(stream, size, &read) || read.size() != size || std::memcmp(read.data(), data, size) != 0)
    __builtin_trap();

  // A capacity chosen by the input, around the stream's length; the buffer
  // is exactly that long, so a store past it is caught.
  const size_t capacity = (data[0] | static_cast<size_t>(data[size - 1]) << 8) % (stream.size() + 9);
  std::unique_ptr<uint8_t[]> tight(new uint8_t[capacity ? capacity : 1]);
  int tightLen = -1;
  enc.Compress(data, static_cast<int>(size), tight.get(), static_cast<int>(capacity), tightLen);
  if (capacity >= stream.size()) {
    if (tightLen != len || std::memcmp(tight.get(), stream.data(), stream.size()) != 0) __builtin_trap();
  } else if (tightLen != 0) {
    __builtin_trap();
  }
  return 0;
}
