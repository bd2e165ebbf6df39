// Variable-width LZW code stream.
#include "messages/CLZW.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr int kMinBits = 9;
constexpr int kMaxBits = 14;
constexpr uint32_t kClearCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr int kFirstCode = 258;
constexpr int kCheckInterval = 100;

}  // namespace

CLZW::CLZW() = default;

CLZW::~CLZW() {
  delete m_pTable;
  delete[] m_pOffset;
  delete[] m_pLength;
  delete[] m_pExpandBuf;
}

bool CLZW::AllocCompressor() {
  if (m_pTable == nullptr) m_pTable = new (std::nothrow) CompressTable;
  return m_pTable != nullptr;
}

bool CLZW::AllocExpander() {
  if (m_pOffset == nullptr) m_pOffset = new (std::nothrow) int32_t[kCodeCount];
  if (m_pLength == nullptr) m_pLength = new (std::nothrow) uint16_t[kCodeCount];
  return m_pOffset != nullptr && m_pLength != nullptr;
}

namespace {

// MSB-first code packer over a bounded output. Pending bits sit at the
// bottom of a 64-bit word, the older ones above; with 8 bytes of room they
// are stored whole at once, and the bits already stored shift out at the top.
struct BitWriter {
  uint8_t* const out;
  uint8_t* const end;
  const uintptr_t wide;  // last place for a store of 8 bytes; 0: none
  uint8_t* o;
  uint64_t acc = 0;
  int count = 0;

  BitWriter(uint8_t* p, int cap)
      : out(p), end(p + cap), wide(cap >= 8 ? reinterpret_cast<uintptr_t>(p) + (cap - 8) : 0), o(p) {}
  int Pos() const { return static_cast<int>(o - out); }
  // The position once `more` bits are put too.
  int PosAfter(int more) const { return static_cast<int>(o - out) + ((count + more) >> 3); }
  // The pending bits at the top of the word.
  uint64_t Pending() const { return count == 0 ? 0 : acc << (64 - count); }

  // Stores the `count` pending bits of `acc` whole at `o` (8 bytes of
  // room) and keeps the bits of a partly filled byte.
  static void StoreWide(uint8_t*& o, uint64_t acc, int& count) {
    const uint64_t be = __builtin_bswap64(acc << (64 - count));
    std::memcpy(o, &be, 8);
    o += count >> 3;
    count &= 7;
  }

  // At most 56 bits at once.
  bool Put(uint64_t code, int bits) {
    acc = acc << bits | code;
    count += bits;
    if (reinterpret_cast<uintptr_t>(o) <= wide) {
      StoreWide(o, acc, count);
      return true;
    }
    while (count >= 8) {
      if (o >= end) return false;
      *o++ = static_cast<uint8_t>(acc >> (count - 8));
      count -= 8;
    }
    return true;
  }
};

// Packs codes of `B` bits from `k` up to `end` four at a time (one value
// of at most 56 bits) while the output has room for whole stores; returns
// the first code not packed.
template <int B>
const uint16_t* PackFours(BitWriter& w, const uint16_t* k, const uint16_t* end) {
  uint8_t* o = w.o;
  uint64_t acc = w.acc;
  int count = w.count;
  for (; end - k >= 4 && reinterpret_cast<uintptr_t>(o) <= w.wide; k += 4) {
    const uint64_t v = uint64_t{k[0]} << 3 * B | uint64_t{k[1]} << 2 * B | uint64_t{k[2]} << B | k[3];
    acc = acc << 4 * B | v;
    count += 4 * B;
    BitWriter::StoreWide(o, acc, count);
  }
  w.o = o;
  w.acc = acc;
  w.count = count;
  return k;
}
using PackFn = const uint16_t* (*)(BitWriter&, const uint16_t*, const uint16_t*);
constexpr PackFn kPackFours[] = {PackFours<9>, PackFours<10>, PackFours<11>, PackFours<12>, PackFours<13>, PackFours<14>};

// Packs the codes of `bits` bits from `k` up to `end`; false when the
// output is full.
__attribute__((noinline)) bool PackCodes(BitWriter& w, const uint16_t* k, const uint16_t* end, int bits) {
  for (k = kPackFours[bits - kMinBits](w, k, end); k < end; ++k) {
    if (!w.Put(*k, bits)) return false;
  }
  return true;
}

}  // namespace

namespace {

// Hash of a string's bytes, from its first two and extended one byte at a
// time: the same bytes give the same hash whichever path found the string.
// The three bytes of a string's first probe are multiplied once.
inline uint32_t PairHash(uint32_t pair) { return pair << 8; }
inline uint32_t ExtendHash(uint32_t h, uint32_t c) { return (h ^ c) * 0x9E3779B1u; }

}  // namespace

// The code of the string `key` (prefix code << 8 | last byte) from its
// first probe at `index`, or 0 with `index` at the empty slot for it.
inline uint32_t CLZW::Find(const CompressTable& t, uint32_t key, uint32_t& index) {
  for (; t.used[index >> 6] >> (index & 63) & 1; index = (index + 1) & (kHashSize - 1)) {
    const uint32_t code = t.slot[index];
    if (t.key[code] == key) return code;
  }
  return 0;
}

void CLZW::Compress(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& outLen) {
  outLen = 0;
  if (out == nullptr || capacity <= 0 || (in == nullptr && inLen > 0) || !AllocCompressor()) return;

  CompressTable* const table = m_pTable;
  std::memset(table->used, 0, sizeof(table->used));
  std::memset(table->pair, 0, sizeof(table->pair));
  BitWriter w{out, capacity};
  int bits = kMinBits;  // the width of the codes; 1 << bits is the first code past it
  uint32_t nextCode = kFirstCode;
  // A string end with this code or a later one next takes the slow way:
  // the width is full, or the queue could be.
  uint32_t stop = 1u << kMinBits;
  int streamInBase = 0;    // input position of the last clear
  int streamOutBase = 0;   // output position at the last clear
  int checkpoint = kCheckInterval;
  // The ratio is checked once the input is past this address.
  const uint8_t* checkAt = in + kCheckInterval;
  int bestRatio = 100;

  // Codes wait in the queue and are packed before the width changes, so
  // that every code in it has the current width. Each string end adds one
  // code to the dictionary until it is full: the queue is packed within
  // its size by the codes made, and at 14 bits within its size by the
  // string ends.
  uint16_t* const queue = table->queue;
  uint16_t* const queueFull = queue + kQueueSize;
  uint16_t* q = queue;
  auto pack = [&]() -> bool {
    const bool packed = PackCodes(w, queue, q, bits);
    q = queue;
    return packed;
  };
  // Runs at a string end that reached `stop`. Packs the queue when it is
  // full and before the codes widen; at 14 bits checks the ratio once per
  // interval and clears the dictionary when it got worse. False when the
  // output is full.
  auto settle = [&](const uint8_t* at) -> bool {
    if (nextCode == (1u << bits) && bits < kMaxBits) {
      if (!pack()) return false;
      ++bits;
      return true;
    }
    const int i = static_cast<int>(at - in);
    const int inCount = i - streamInBase;  // input bytes since the start or the last clear
    if (nextCode == kCodeCount && inCount > checkpoint) {
      // The output position as if the queue were packed.
      const int pos = w.PosAfter(static_cast<int>(q - queue) * bits);
      const int ratio = static_cast<int>(static_cast<int64_t>(pos - streamOutBase) * 100 / inCount);
      if (ratio > bestRatio) {
        if (!pack() || !w.Put(kClearCode, bits)) return false;
        checkpoint = kCheckInterval;
        checkAt = at + kCheckInterval;
        bestRatio = 100;
        streamInBase = i;
        streamOutBase = w.Pos();
        bits = kMinBits;
        nextCode = kFirstCode;
        std::memset(table->used, 0, sizeof(table->used));
        std::memset(table->pair, 0, sizeof(table->pair));
        return true;
      }
      bestRatio = ratio;
      checkpoint = inCount + kCheckInterval;
      checkAt = at + kCheckInterval;
    }
    return q == queueFull || nextCode < kCodeCount ? pack() : true;
  };

  bool ok = true;
  uint32_t string = inLen > 0 ? in[0] : 0;
  const uint8_t* p = in + (inLen > 0 ? 1 : 0);
  const uint8_t* const end = in + inLen;
  // Each turn ends one string and starts the next with the byte at `p`.
  // A string of one byte is extended through the direct table of pairs,
  // whose address follows from the input alone; a longer one through the
  // hash of its bytes.
  while (p < end) {
    const uint32_t pairKey = (string << 8) | *p;
    uint16_t& pairCode = table->pair[pairKey];
    if (pairCode == 0) {
      if (nextCode < kCodeCount) pairCode = static_cast<uint16_t>(nextCode++);
    } else {
      string = pairCode;
      uint32_t hash = PairHash(pairKey);  // of the bytes of `string`
      uint32_t key, index;
      for (;;) {
        if (++p == end) break;
        const uint32_t c = *p;
        key = (string << 8) | c;
        const uint32_t extended = ExtendHash(hash, c);
        index = extended >> (32 - kHashBits);
        const uint32_t code = Find(*table, key, index);
        if (code == 0) break;
        string = code;
        hash = extended;
      }
      if (p == end) break;
      if (nextCode < kCodeCount) {
        table->used[index >> 6] |= uint64_t{1} << (index & 63);
        table->slot[index] = static_cast<uint16_t>(nextCode);
        table->key[nextCode++] = key;
      }
    }
    *q++ = static_cast<uint16_t>(string);
    string = *p++;
    if (nextCode >= stop) {
      if (nextCode == kCodeCount && p - 1 <= checkAt && q != queueFull) continue;
      if (!settle(p - 1)) {
        ok = false;
        break;
      }
      const uint32_t widthFull = 1u << bits;
      stop = nextCode + kQueueSize < widthFull ? nextCode + kQueueSize : widthFull;
    }
  }
  ok = ok && pack();
  if (ok && inLen > 0) {
    ok = w.Put(string, bits);
    // The expander widens after reading this last string code.
    if (nextCode == (1u << bits) - 1 && bits < kMaxBits) ++bits;
  }
  ok = ok && w.Put(kEndCode, bits) && w.Put(0, bits) && w.Put(0, bits) && w.Put(0, bits);
  outLen = ok ? w.Pos() : 0;
  m_Bits = bits;
  m_MaxCode = (1 << bits) - 1;
  m_InCount = inLen > 0 ? inLen - 1 - streamInBase : 0;
  m_OutCount = w.Pos() - streamOutBase;
  m_Checkpoint = checkpoint;
  m_OutBitCount = w.count;
  m_OutBitBuf = static_cast<uint32_t>(w.Pending() >> 32);
}

namespace {

// Copies `n` bytes of the output that lie wholly before `dest` (an earlier
// occurrence of the string); 16 at once when both ends allow it.
inline void CopyEarlier(uint8_t* out, int dest, int src, int n, int capacity) {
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

// Copies a string of `n` bytes that ends at or before `dest`, in blocks of
// 16 that may write up to 15 bytes past its end. Each block is read whole
// before it is written, so a string closer than 16 bytes comes out right
// in its first `n` bytes; a longer one lies at least `n` bytes back.
inline void CopyBlocks(uint8_t* out, int dest, int src, int n) {
  uint8_t* d = out + dest;
  const uint8_t* s = out + src;
  for (int k = 0; k < n; k += 16) {
    uint8_t block[16];
    std::memcpy(block, s + k, 16);
    std::memcpy(d + k, block, 16);
  }
}

}  // namespace

// Every dictionary string is a piece of the output already written: the
// previous string followed by the first byte of the next one. The expander
// keeps, per code, where that piece starts and how long it is, and copies
// it; it reads only entries made since the last start or clear. A byte
// code, once written, is copied from its first place in the output too.
bool CLZW::Expand(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& produced) {
  produced = 0;
  if (!AllocExpander() || (in == nullptr && inLen > 0) || inLen < 0) return false;

  int32_t* const offset = m_pOffset;
  uint16_t* const length = m_pLength;
  std::memset(length, 0, kFirstCode * sizeof(uint16_t));  // no byte written yet; 256 and 257 never
  int pos = 0;
  uint64_t bitBuf = 0;  // locals: the output bytes cannot alias them
  int bitCount = 0;
  int bits = kMinBits;
  int maxCode = (1 << kMinBits) - 1;
  int nextCode = kFirstCode;

  // Next code of the current width; false when the stream has run out.
  // Pending bits sit at the top of bitBuf; a refill takes whole bytes, and
  // the bits of a partly taken byte are or-ed in again by the next one.
  auto inputCode = [&](uint32_t& code) -> bool {
    if (bitCount < bits) {
      if (pos <= inLen - 8) {
        uint64_t v;
        std::memcpy(&v, in + pos, 8);
        bitBuf |= __builtin_bswap64(v) >> bitCount;
        const int n = (63 - bitCount) >> 3;
        pos += n;
        bitCount += 8 * n;
      } else {
        while (bitCount < bits) {
          if (pos >= inLen) return false;
          bitBuf |= static_cast<uint64_t>(in[pos++]) << (56 - bitCount);
          bitCount += 8;
        }
      }
    }
    code = static_cast<uint32_t>(bitBuf >> (64 - bits));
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
    const int current = static_cast<int>(code);
    const int known = current < nextCode ? length[current] : 0;
    if (!byteDue && known > 0 && known <= kStackSize && count + known + 16 <= capacity) {
      // A string already in the output, with room behind it for whole blocks.
      const int dest = count;
      CopyBlocks(out, dest, offset[current], known);
      count += known;
      if (nextCode <= maxCode) {
        offset[nextCode] = prevOff;
        length[nextCode] = static_cast<uint16_t>(prevLen + 1);
        ++nextCode;
        if (nextCode == maxCode && bits < kMaxBits) {
          ++bits;
          maxCode = (1 << bits) - 1;
        }
      }
      prevOff = dest;
      prevLen = known;
    } else if (byteDue) {
      // A dictionary code here would follow a chain this stream never wrote.
      if (code > kClearCode) return false;
      // A clear code where a byte is due stands for its low byte; the
      // entry made from it would follow code 256, which has no string:
      // that entry is poisoned (length 0) and a later use of it fails.
      prevOff = count;
      if (code < kClearCode && length[code] == 0) {
        offset[code] = count;
        length[code] = 1;
      }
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
        if (length[current] == 0) {
          offset[current] = count;
          length[current] = 1;
        }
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
