// Variable-width LZW (9 to 14 bits, MSB-first packing, clear code 256, end
// code 257) for raw IR frames. The code stream is a wire format.
// One thread at a time per object.
#pragma once
#include <cstdint>

class CLZW {
 public:
  CLZW();
  virtual ~CLZW();
  CLZW(const CLZW&) = delete;
  CLZW& operator=(const CLZW&) = delete;

  // Writes the code stream of `in` into `out`. `outLen` is the number of
  // bytes written, or 0 when the whole stream does not fit `capacity`.
  // Bytes of `out` behind `outLen`, up to `capacity`, may be overwritten.
  void Compress(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& outLen);
  // Expands a code stream into at most `capacity` bytes. True when the end
  // code was met or the output filled (`produced` bytes), false with
  // nothing produced for a stream it cannot read. Safe on any input.
  // Bytes of `out` behind `produced`, up to `capacity`, may be overwritten.
  bool Expand(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& produced);

  // Expansion output buffer of the frame-section decoder; made by its user,
  // freed here.
  uint8_t* m_pExpandBuf = nullptr;
  int m_ExpandBufSize = 0;

 private:
  // Each direction makes its own tables at its first use: about 740 KB for
  // compressing, 96 KB for expanding.
  bool AllocCompressor();
  bool AllocExpander();

  static constexpr int kCodeCount = 1 << 14;  // codes of 9 to 14 bits
  // Compressor hash of the strings of three bytes and more, indexed by a
  // hash of the string's bytes rather than of its prefix code, so that a
  // probe's address follows from the input and the string's start without
  // waiting for the code the lookup before it found. Sparse (fewer than
  // 16126 strings in 262144 slots), so that a probe rarely goes past its
  // first slot.
  static constexpr int kHashBits = 18;
  static constexpr int kHashSize = 1 << kHashBits;
  static constexpr int kQueueSize = 1024;  // codes the compressor packs at once
  static constexpr int kStackSize = 4000;  // longest string the expander takes

  // Compressor. The hash's slots hold codes where their bit in `used` is
  // set, so that a miss is known from the 32 KB bitmap alone; a code's
  // string is known by its key, prefix code << 8 | last byte. Strings of
  // two bytes have their codes (0: none) at first byte << 8 | second byte
  // of `pair`. The bitmap and `pair` are emptied for each stream and at
  // each clear; the slots are not. Codes wait in `queue` until they are
  // packed into the output.
  struct CompressTable {
    uint16_t pair[1 << 16];
    uint64_t used[kHashSize / 64];
    uint16_t slot[kHashSize];
    uint32_t key[kCodeCount];
    uint16_t queue[kQueueSize];
  };
  static uint32_t Find(const CompressTable& t, uint32_t key, uint32_t& index);
  CompressTable* m_pTable = nullptr;
  // Expander: per dictionary code the output position of a piece that
  // holds its string, and the string's length.
  int32_t* m_pOffset = nullptr;
  uint16_t* m_pLength = nullptr;
  int m_Bits = 9;
  int m_MaxCode = 511;
  int m_InCount = 0;
  int m_OutCount = 0;
  int m_Checkpoint = 100;
  int m_OutBitCount = 0;
  uint32_t m_OutBitBuf = 0;
};
