// A frozen copy of the LZW expander as it stood before its refill and copies
// were widened: the benchmarks' baseline. Do not change it.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace lzwtest {

class FrozenLzwDecoder {
 public:
  FrozenLzwDecoder() : m_Offset(kCodeCount), m_Length(kCodeCount) {}

  bool Expand(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& produced) {
    produced = 0;
    if ((in == nullptr && inLen > 0) || inLen < 0) return false;

    int32_t* const offset = m_Offset.data();
    uint16_t* const length = m_Length.data();
    int pos = 0;
    uint32_t bitBuf = 0;  // locals: the output bytes cannot alias them
    int bitCount = 0;
    int bits = kMinBits;
    int maxCode = (1 << kMinBits) - 1;
    int nextCode = kFirstCode;

    // Next code of the current width; false when the stream has run out.
    auto inputCode = [&](uint32_t& code) -> bool {
      while (bitCount < bits) {
        if (pos >= inLen) return false;
        bitBuf |= static_cast<uint32_t>(in[pos++]) << (24 - bitCount);
        bitCount += 8;
      }
      code = bitBuf >> (32 - bits);
      bitBuf <<= bits;
      bitCount -= bits;
      return true;
    };

    uint32_t code = 0;
    if (!inputCode(code)) return false;
    if (code == kEndCode) return true;
    if (capacity <= 0) return true;
    if (out == nullptr) return false;

    bool byteDue = true;
    int prevOff = 0;   // where the previous string was written
    int prevLen = 1;   // and its length
    int count = 0;
    while (count < capacity) {
      if (byteDue) {
        // A dictionary code here would follow a chain this stream never wrote.
        if (code > kClearCode) return false;
        // A clear code where a byte is due stands for its low byte; the
        // entry made from it would follow code 256, which has no string:
        // that entry is poisoned (length 0) and a later use of it fails.
        prevOff = count;
        out[count++] = static_cast<uint8_t>(code);
        prevLen = code == kClearCode ? -1 : 1;
        byteDue = false;
      } else if (code == kClearCode) {
        bits = kMinBits;
        maxCode = (1 << kMinBits) - 1;
        nextCode = kFirstCode;
        byteDue = true;
      } else {
        const int dest = count;
        const int room = capacity - count;
        const int current = static_cast<int>(code);
        int len;
        if (current >= nextCode) {
          // Not defined yet: the previous string plus its first byte.
          len = prevLen + 1;
          if (len <= 0 || len > kStackSize) return false;
          const int n = len <= room ? prevLen : (prevLen < room ? prevLen : room);
          CopyEarlier(out, dest, prevOff, n, capacity);
          if (len <= room) out[dest + prevLen] = out[prevOff];
          count += len <= room ? len : room;
        } else if (current <= 255) {
          len = 1;
          out[count++] = static_cast<uint8_t>(current);
        } else {
          len = length[current];
          // Longer than the decode stack, or poisoned.
          if (len <= 0 || len > kStackSize) return false;
          const int n = len <= room ? len : room;
          CopyEarlier(out, dest, offset[current], n, capacity);
          count += n;
        }
        if (nextCode <= maxCode) {
          // The previous string and the first byte of this one, as written.
          offset[nextCode] = prevOff;
          length[nextCode] = static_cast<uint16_t>(prevLen + 1);
          ++nextCode;
          if (nextCode == maxCode && bits < kMaxBits) {
            ++bits;
            maxCode = (1 << bits) - 1;
          }
        }
        prevOff = dest;
        prevLen = len;
      }
      if (count >= capacity) break;
      if (!inputCode(code)) {
        produced = 0;
        return false;
      }
      if (code == kEndCode) {
        produced = count;
        return true;
      }
    }
    produced = capacity;
    return true;
  }

 private:
  static constexpr int kMinBits = 9;
  static constexpr int kMaxBits = 14;
  static constexpr uint32_t kClearCode = 256;
  static constexpr uint32_t kEndCode = 257;
  static constexpr int kFirstCode = 258;
  static constexpr int kCodeCount = 1 << 14;
  static constexpr int kStackSize = 4000;

  // Copies `n` bytes of the output that lie wholly before `dest` (an earlier
  // occurrence of the string); 16 at once when both ends allow it.
  static void CopyEarlier(uint8_t* out, int dest, int src, int n, int capacity) {
    if (n <= 16 && src + 16 <= dest && dest + 16 <= capacity) {
      uint64_t a, b;
      std::memcpy(&a, out + src, 8);
      std::memcpy(&b, out + src + 8, 8);
      std::memcpy(out + dest, &a, 8);
      std::memcpy(out + dest + 8, &b, 8);
    } else {
      std::memcpy(out + dest, out + src, static_cast<size_t>(n));
    }
  }

  std::vector<int32_t> m_Offset;
  std::vector<uint16_t> m_Length;
};

}  // namespace lzwtest
