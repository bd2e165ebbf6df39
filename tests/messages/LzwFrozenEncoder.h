// A frozen copy of the LZW compressor as it stood before its dictionary was
// rebuilt: the benchmarks' baseline and the tests' byte-exact oracle. Do not
// change it; the code stream it writes is the one every later compressor
// must write.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lzwtest {

class FrozenLzwEncoder {
 public:
  FrozenLzwEncoder() : m_Code(kHashSize), m_PairCode(256 * 256), m_LastChild(kCodeCount) {}

  void Compress(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& outLen) {
    outLen = 0;
    if (out == nullptr || capacity <= 0 || (in == nullptr && inLen > 0)) return;

    HashSlot* const table = m_Code.data();
    uint32_t hashGen = NextHashGeneration();
    uint16_t* const pair = m_PairCode.data();
    uint32_t* const rowGen = m_PairRowGen;
    uint32_t pairGen = NextPairGeneration();
    uint32_t* const last = m_LastChild.data();
    uint32_t hintTag = NextHintGeneration();  // a hint is current when hint >> 14 == hintTag | byte
    BitWriter w{out, capacity};
    int bits = kMinBits;
    int maxCode = (1 << kMinBits) - 1;
    int nextCode = kFirstCode;
    int inCount = 0;         // input bytes since the start or the last clear
    int streamOutBase = 0;   // output position at the last clear
    int checkpoint = kCheckInterval;
    int bestRatio = 100;

    bool ok = true;
    int string = inLen > 0 ? in[0] : -1;
    for (int i = 1; i < inLen; ++i) {
      const uint32_t c = in[i];
      ++inCount;
      const uint32_t key = (static_cast<uint32_t>(string) << 8) | c;
      if (string <= 255) {
        // Strings of two bytes are looked up directly; the slot's address
        // depends on the input alone.
        // A row of the pair table counts once it was stamped in this
        // generation; it is emptied when first written in it.
        uint16_t& slot = pair[key];
        const bool current = rowGen[string] == pairGen;
        if (current && slot != 0) {
          string = slot;
          continue;
        }
        if (nextCode <= maxCode) {
          if (!current) {
            std::memset(pair + (key & 0xFF00), 0, 256 * sizeof(uint16_t));
            rowGen[string] = pairGen;
          }
          slot = static_cast<uint16_t>(nextCode++);
        }
      } else {
        const uint32_t hint = last[string];
        if ((hint >> 14) == (hintTag | c)) {
          string = static_cast<int>(hint & 0x3FFF);
          continue;
        }
        uint32_t index = (key * 2654435761u) >> (32 - kHashBits);
        while (table[index].gen == hashGen && table[index].key != key) index = (index + 1) & (kHashSize - 1);
        HashSlot& slot = table[index];
        if (slot.gen == hashGen) {
          last[string] = ((hintTag | c) << 14) | slot.code;
          string = slot.code;
          continue;
        }
        if (nextCode <= maxCode) {
          last[string] = ((hintTag | c) << 14) | static_cast<uint32_t>(nextCode);
          slot.key = key;
          slot.code = static_cast<uint16_t>(nextCode++);
          slot.gen = static_cast<uint16_t>(hashGen);
        }
      }
      if (!w.Put(static_cast<uint32_t>(string), bits)) {
        ok = false;
        break;
      }
      string = static_cast<int>(c);
      if (nextCode > maxCode) {
        if (bits < kMaxBits) {
          ++bits;
          maxCode = (1 << bits) - 1;
        } else if (inCount > checkpoint) {
          int ratio = static_cast<int>(static_cast<int64_t>(w.pos - streamOutBase) * 100 / inCount);
          if (ratio > bestRatio) {
            if (!w.Put(kClearCode, bits)) {
              ok = false;
              break;
            }
            checkpoint = kCheckInterval;
            bestRatio = 100;
            inCount = 0;
            streamOutBase = w.pos;
            bits = kMinBits;
            maxCode = (1 << kMinBits) - 1;
            nextCode = kFirstCode;  // every entry is stale at once
            hintTag = NextHintGeneration();
            pairGen = NextPairGeneration();
            hashGen = NextHashGeneration();
          } else {
            bestRatio = ratio;
            checkpoint = inCount + kCheckInterval;
          }
        }
      }
    }
    if (ok && string >= 0) {
      ok = w.Put(static_cast<uint32_t>(string), bits);
      // The expander widens after reading this last string code.
      if (nextCode == maxCode && bits < kMaxBits) {
        ++bits;
        maxCode = (1 << bits) - 1;
      }
    }
    ok = ok && w.Put(kEndCode, bits) && w.Put(0, bits) && w.Put(0, bits) && w.Put(0, bits);
    outLen = ok ? w.pos : 0;
  }

 private:
  static constexpr int kMinBits = 9;
  static constexpr int kMaxBits = 14;
  static constexpr uint32_t kClearCode = 256;
  static constexpr uint32_t kEndCode = 257;
  static constexpr int kFirstCode = 258;
  static constexpr int kCheckInterval = 100;
  static constexpr int kCodeCount = 1 << 14;
  static constexpr int kHashBits = 16;
  static constexpr int kHashSize = 1 << kHashBits;

  struct HashSlot {
    uint32_t key;
    uint16_t code;
    uint16_t gen;
  };

  struct BitWriter {
    uint8_t* out;
    int cap;
    int pos = 0;
    uint64_t acc = 0;
    int count = 0;

    bool Put(uint32_t code, int bits) {
      acc |= static_cast<uint64_t>(code) << (64 - bits - count);
      count += bits;
      if (pos <= cap - 8) {
        const uint64_t be = __builtin_bswap64(acc);
        std::memcpy(out + pos, &be, 8);
        const int n = count >> 3;
        pos += n;
        acc <<= 8 * n;
        count &= 7;
        return true;
      }
      while (count >= 8) {
        if (pos >= cap) return false;
        out[pos++] = static_cast<uint8_t>(acc >> 56);
        acc <<= 8;
        count -= 8;
      }
      return true;
    }
  };

  uint32_t NextHashGeneration() {
    if (++m_HashGen >= 65536) {
      std::fill(m_Code.begin(), m_Code.end(), HashSlot{});
      m_HashGen = 1;
    }
    return m_HashGen;
  }

  uint32_t NextPairGeneration() {
    if (++m_PairGen == 0) {
      std::memset(m_PairRowGen, 0, sizeof(m_PairRowGen));
      m_PairGen = 1;
    }
    return m_PairGen;
  }

  uint32_t NextHintGeneration() {
    if (++m_HintGen >= 1024) {
      std::fill(m_LastChild.begin(), m_LastChild.end(), 0u);
      m_HintGen = 1;
    }
    return m_HintGen << 8;
  }

  std::vector<HashSlot> m_Code;
  uint32_t m_HashGen = 0;
  std::vector<uint16_t> m_PairCode;
  uint32_t m_PairRowGen[256] = {};
  uint32_t m_PairGen = 0;
  std::vector<uint32_t> m_LastChild;
  uint32_t m_HintGen = 0;
};

}  // namespace lzwtest
