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
  // Each direction makes its own tables at its first use: about 900 KB for
  // compressing, 96 KB for expanding.
  bool AllocCompressor();
  bool AllocExpander();
  // A new generation of the tables, for a new stream or a clear.
  uint32_t NextPairGeneration();
  uint32_t NextTagGeneration();

  static constexpr int kCodeCount = 1 << 14;  // codes of 9 to 14 bits
  // Compressor hash of the strings of three bytes and more, indexed by a
  // hash of the string's bytes rather than of its code, so that the next
  // probe's address depends on the input alone and not on the lookup
  // before it. At most an eighth full (16126 strings).
  static constexpr int kHashBits = 17;
  static constexpr int kHashSize = 1 << kHashBits;
  static constexpr int kStackSize = 4000;  // longest string the expander takes

  // Compressor. Every entry carries the generation of the dictionary that
  // made it and counts only in that generation: a clear starts a new one
  // instead of clearing the tables (which happens only when a counter
  // comes round).
  // Per slot: generation << 22 | prefix code << 8 | last byte, and the code.
  uint32_t* m_pTag = nullptr;    // kHashSize
  uint16_t* m_pTagCode = nullptr;  // kHashSize
  uint32_t m_TagGen = 0;         // 1 .. 1023
  // Code of each two-byte string (0: none), by rows of one first byte; a
  // row counts only while stamped with the current generation.
  uint16_t* m_pPairCode = nullptr;  // 65536
  uint32_t m_PairRowGen[256] = {};
  uint32_t m_PairGen = 0;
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
