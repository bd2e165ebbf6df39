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
  void Compress(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& outLen);
  // Expands a code stream into at most `capacity` bytes. True when the end
  // code was met or the output filled (`produced` bytes), false with
  // nothing produced for a stream it cannot read. Safe on any input.
  bool Expand(const uint8_t* in, int inLen, uint8_t* out, int capacity, int& produced);

  // Expansion output buffer of the frame-section decoder; made by its user,
  // freed here.
  uint8_t* m_pExpandBuf = nullptr;
  int m_ExpandBufSize = 0;

 private:
  bool AllocTables();

  static constexpr int kTableSize = 18041;  // expander tables: every code fits
  // Compressor hash of the strings of three bytes and more: a power of two
  // at most a quarter full (16126 strings), so that a lookup rarely probes
  // more than once or twice.
  static constexpr int kHashBits = 16;
  static constexpr int kHashSize = 1 << kHashBits;
  static constexpr int kStackSize = 4000;  // longest string the expander takes

  // Compressor hash slot: the code of the string, -1 when empty, and its
  // pair (prefix code << 8 | last byte).
  struct HashSlot {
    int32_t code;
    uint32_t key;
  };

  HashSlot* m_pCode = nullptr;   // compressor: code and pair per hash slot
  uint32_t* m_pLastChild = nullptr;  // compressor: last pair seen per prefix code
  // Compressor: code of each two-byte string, 0 while it has none.
  uint16_t* m_pPairCode = nullptr;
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
  // The expander keeps its bit reader in registers.
  [[maybe_unused]] int m_InBitCount = 0;
  [[maybe_unused]] uint32_t m_InBitBuf = 0;
};
