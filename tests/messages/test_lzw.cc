// CLZW code stream: literal vectors, hand-derived streams at the width
// steps and at a clear, round trips and damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/CLZW.h"
#include "tests/messages/LzwFrozenEncoder.h"
#include "tests/messages/LzwTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<std::pair<uint32_t, int>>;
using lzwtest::Pack;

constexpr uint32_t kClear = 256;
constexpr uint32_t kEnd = 257;

Bytes Compress(CLZW& z, const Bytes& in, int capacity) {
  Bytes out(static_cast<size_t>(capacity) + 1, 0xEE);
  int len = -1;
  z.Compress(in.data(), static_cast<int>(in.size()), out.data(), capacity, len);
  EXPECT_EQ(out[capacity], 0xEE) << "wrote past the capacity";
  out.resize(static_cast<size_t>(len < 0 ? 0 : len));
  return out;
}

int Capacity(size_t n) { return static_cast<int>(2 * n + 16); }

// Width of the j-th code (1-based) of a stream in which every code adds a
// dictionary entry: the writer widens once the next free code passes the
// largest code of the width.
int WidthOf(int j) {
  if (j <= 254) return 9;
  if (j <= 766) return 10;
  if (j <= 1790) return 11;
  if (j <= 3838) return 12;
  if (j <= 7934) return 13;
  return 14;
}

// Bytes whose adjacent pairs are all distinct: blocks of 256 values with odd
// steps 1, 3, 5, ...; each pair (x, x + d) appears once.
Bytes DistinctPairs(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i % 256) * (2 * (i / 256) + 1));
  return v;
}

// The stream of n distinct-pair bytes (no clear for n <= 16126): each byte
// is its own code; the end code is one bit wider when the last code leaves
// the next free code on the largest code of its width.
Codes DistinctPairCodes(const Bytes& in) {
  Codes c;
  const int n = static_cast<int>(in.size());
  for (int j = 1; j <= n; ++j) c.push_back({in[j - 1], WidthOf(j)});
  int w = WidthOf(n);
  int nextFree = 258 + n - 1;
  if (nextFree == (1 << w) - 1 && w < 14) ++w;
  for (uint32_t v : {kEnd, 0u, 0u, 0u}) c.push_back({v, w});
  return c;
}

// Counts clear codes by following only the width rule of the reader.
int CountClears(const Bytes& s) {
  size_t bitPos = 0;
  int width = 9, maxCode = 511, nextFree = 258, clears = 0;
  bool byteDue = true;
  for (;;) {
    if (bitPos + width > s.size() * 8) return -1;
    uint32_t code = 0;
    for (int b = 0; b < width; ++b, ++bitPos) code = (code << 1) | ((s[bitPos / 8] >> (7 - bitPos % 8)) & 1);
    if (code == kEnd) return clears;
    if (code == kClear) {
      ++clears;
      width = 9, maxCode = 511, nextFree = 258, byteDue = true;
    } else if (byteDue) {
      byteDue = false;
    } else if (nextFree <= maxCode) {
      ++nextFree;
      if (nextFree == maxCode && width < 14) maxCode = (1 << ++width) - 1;
    }
  }
}

void ExpectRoundTrip(const Bytes& in, const char* what) {
  SCOPED_TRACE(what);
  CLZW enc, dec;
  Bytes stream = Compress(enc, in, Capacity(in.size()));
  ASSERT_GT(stream.size(), 0u);
  Bytes out(in.size() + 64, 0xEE);
  int produced = -1;
  ASSERT_TRUE(dec.Expand(stream.data(), static_cast<int>(stream.size()), out.data(), static_cast<int>(out.size()),
                         produced));
  ASSERT_EQ(produced, static_cast<int>(in.size()));
  out.resize(in.size());
  ASSERT_TRUE(out == in);
}

TEST(LzwVectors, GivenStreams) {
  CLZW z;
  const Bytes abab = {'A', 'B', 'A', 'B', 'A', 'B', 'A'};
  EXPECT_EQ(Compress(z, abab, 16), (Bytes{0x20, 0x90, 0xA0, 0x50, 0x48, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Pack({{65, 9}, {66, 9}, {258, 9}, {260, 9}, {kEnd, 9}, {0, 9}, {0, 9}, {0, 9}}),
            (Bytes{0x20, 0x90, 0xA0, 0x50, 0x48, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(Compress(z, abab, 8).empty());

  Bytes one = Compress(z, {0xC3}, 16);
  EXPECT_EQ(one, Pack({{0xC3, 9}, {kEnd, 9}, {0, 9}, {0, 9}, {0, 9}}));
  EXPECT_EQ(one.size(), 5u);
  Bytes out(4, 0);
  int produced = -1;
  ASSERT_TRUE(z.Expand(one.data(), 5, out.data(), 4, produced));
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(out[0], 0xC3);

  // ABABABA read back.
  Bytes s = Pack({{65, 9}, {66, 9}, {258, 9}, {260, 9}, {kEnd, 9}, {0, 9}, {0, 9}, {0, 9}});
  Bytes text(16, 0);
  ASSERT_TRUE(z.Expand(s.data(), static_cast<int>(s.size()), text.data(), 16, produced));
  EXPECT_EQ(Bytes(text.begin(), text.begin() + produced), abab);
}

struct HandCase {
  const char* name;
  Bytes input;
  Codes codes;
};

std::vector<HandCase> HandCases() {
  std::vector<HandCase> cases;
  // 254 bytes: the last code leaves the next free code at 511, so the end
  // code and its three zeros are 10 bits wide.
  Bytes ends511 = DistinctPairs(254);
  Codes c511;
  for (int i = 0; i < 254; ++i) c511.push_back({ends511[i], 9});
  for (uint32_t v : {kEnd, 0u, 0u, 0u}) c511.push_back({v, 10});
  cases.push_back({"ends as next free reaches 511", ends511, c511});

  // 0..255 then 0 1: codes 0..253 at 9 bits (the 254th makes entry 511 and
  // widens), 254 and 255 at 10 bits, then "0 1" is entry 258.
  Bytes cross;
  for (int i = 0; i < 256; ++i) cross.push_back(static_cast<uint8_t>(i));
  cross.push_back(0);
  cross.push_back(1);
  Codes cc;
  for (int i = 0; i <= 253; ++i) cc.push_back({static_cast<uint32_t>(i), 9});
  cc.push_back({254, 10});
  cc.push_back({255, 10});
  cc.push_back({258, 10});
  for (uint32_t v : {kEnd, 0u, 0u, 0u}) cc.push_back({v, 10});
  cases.push_back({"crosses the step at 511", cross, cc});

  // 16130 distinct-pair bytes: 16126 byte codes fill the dictionary (entry
  // 16383); the ratio (26397 bytes for 16126 inputs, 163) is above 100, so
  // a clear follows at 14 bits and the last four bytes restart at 9 bits.
  Bytes clear = DistinctPairs(16130);
  Codes ck;
  for (int j = 1; j <= 16126; ++j) ck.push_back({clear[j - 1], WidthOf(j)});
  ck.push_back({kClear, 14});
  for (int i = 16126; i < 16130; ++i) ck.push_back({clear[i], 9});
  for (uint32_t v : {kEnd, 0u, 0u, 0u}) ck.push_back({v, 9});
  cases.push_back({"crosses a clear", clear, ck});
  return cases;
}

TEST(LzwVectors, HandDerivedStreamsBothWays) {
  for (const HandCase& c : HandCases()) {
    SCOPED_TRACE(c.name);
    Bytes expected = Pack(c.codes);
    CLZW enc;
    EXPECT_TRUE(Compress(enc, c.input, Capacity(c.input.size())) == expected);
    CLZW dec;
    Bytes out(c.input.size() + 8, 0);
    int produced = -1;
    ASSERT_TRUE(dec.Expand(expected.data(), static_cast<int>(expected.size()), out.data(),
                           static_cast<int>(out.size()), produced));
    ASSERT_EQ(produced, static_cast<int>(c.input.size()));
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + produced) == c.input);
  }
}

TEST(LzwVectors, EveryWidthBoundaryMatchesTheWidthRule) {
  // Streams ending on both sides of each step, the 16383 end included.
  for (int step : {254, 766, 1790, 3838, 7934, 16126}) {
    for (int n : {step - 1, step, step + 1}) {
      if (n > 16126) continue;
      SCOPED_TRACE(n);
      Bytes in = DistinctPairs(static_cast<size_t>(n));
      CLZW z;
      EXPECT_TRUE(Compress(z, in, Capacity(in.size())) == Pack(DistinctPairCodes(in)));
      ExpectRoundTrip(in, "boundary");
    }
  }
}

TEST(LzwRoundTrip, ThermalFramesRandomAndRepeats) {
  ExpectRoundTrip(lzwtest::ThermalFrame(lzwtest::Scene::Gradient), "gradient");
  ExpectRoundTrip(lzwtest::ThermalFrame(lzwtest::Scene::Noise, 2), "noise");
  ExpectRoundTrip(lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, 3), "hot spots");
  ExpectRoundTrip(lzwtest::RandomBytes(70000, 4), "random");
  ExpectRoundTrip(Bytes(300000, 0x11), "one value");
  ExpectRoundTrip(DistinctPairs(65536), "distinct pairs with clears");
  Bytes mixed = lzwtest::RandomBytes(20000, 5);
  Bytes frame = lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, 6);
  mixed.insert(mixed.end(), frame.begin(), frame.end());
  ExpectRoundTrip(mixed, "random then frame");
}

TEST(LzwRoundTrip, OneCodecReusedAcrossStreams) {
  CLZW enc, dec;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    Bytes in = seed == 2 ? lzwtest::RandomBytes(5000, seed) : lzwtest::ThermalFrame(lzwtest::Scene::Noise, seed);
    Bytes s = Compress(enc, in, Capacity(in.size()));
    Bytes out(in.size());
    int produced = -1;
    ASSERT_TRUE(dec.Expand(s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()), produced));
    ASSERT_EQ(produced, static_cast<int>(in.size()));
    EXPECT_TRUE(out == in);
  }
}

// A compressor reused for many streams writes each one as a fresh codec
// would: nothing of an earlier stream's dictionary is found in a later one.
TEST(LzwRoundTrip, AReusedCompressorMatchesAFreshOne) {
  const Bytes inputs[] = {lzwtest::RandomBytes(300, 21), Bytes(300, 0x41), DistinctPairs(600)};
  std::vector<Bytes> expected;
  for (const Bytes& in : inputs) {
    CLZW fresh;
    expected.push_back(Compress(fresh, in, Capacity(in.size())));
  }
  CLZW reused;
  const int streams = 3000;
  for (int i = 0; i < streams; ++i) {
    const size_t k = static_cast<size_t>(i) % 3;
    ASSERT_TRUE(Compress(reused, inputs[k], Capacity(inputs[k].size())) == expected[k]) << "stream " << i;
  }
  ExpectRoundTrip(lzwtest::ThermalFrame(lzwtest::Scene::Noise, 4), "a frame with clears after them");
}

// The code stream is a wire format: the compressor writes, byte for byte,
// what the frozen copy of its earlier self writes, over frames of every
// scene and seed, their pieces, random bytes and mixtures, with one codec
// reused throughout and with capacities too small for the stream: half
// the input, and one byte short of the stream as well as just enough.
TEST(LzwCompress, ByteExactWithTheFrozenEncoderOverACorpus) {
  std::vector<std::pair<std::string, Bytes>> corpus;
  const char* names[] = {"gradient", "noise", "hot spots"};
  for (int scene = 0; scene < 3; ++scene) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      corpus.push_back({std::string(names[scene]) + " " + std::to_string(seed),
                        lzwtest::ThermalFrame(static_cast<lzwtest::Scene>(scene), seed)});
    }
  }
  const Bytes frame = lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, 7);
  for (size_t n : {0, 1, 2, 3, 17, 1000, 65537})
    corpus.push_back({"piece " + std::to_string(n), Bytes(frame.begin(), frame.begin() + n)});
  corpus.push_back({"random", lzwtest::RandomBytes(70000, 8)});
  corpus.push_back({"one value", Bytes(100000, 0x5A)});
  corpus.push_back({"distinct pairs", DistinctPairs(40000)});
  Bytes mixed = lzwtest::RandomBytes(30000, 9);
  mixed.insert(mixed.end(), frame.begin(), frame.end());
  mixed.insert(mixed.end(), 5000, 0);
  corpus.push_back({"random, frame, zeros", mixed});

  CLZW z;
  lzwtest::FrozenLzwEncoder frozen;
  for (const auto& item : corpus) {
    SCOPED_TRACE(item.first);
    const Bytes& in = item.second;
    Bytes whole(static_cast<size_t>(Capacity(in.size())));
    int wholeLen = -1;
    frozen.Compress(in.data(), static_cast<int>(in.size()), whole.data(), static_cast<int>(whole.size()), wholeLen);
    ASSERT_GT(wholeLen, 0);
    for (int capacity : {Capacity(in.size()), static_cast<int>(in.size() / 2) + 9, wholeLen, wholeLen - 1}) {
      Bytes expected(static_cast<size_t>(capacity));
      int expectedLen = -1;
      frozen.Compress(in.data(), static_cast<int>(in.size()), expected.data(), capacity, expectedLen);
      expected.resize(static_cast<size_t>(expectedLen));
      ASSERT_TRUE(Compress(z, in, capacity) == expected) << "capacity " << capacity;
    }
    ExpectRoundTrip(in, "and back");
  }
}

TEST(LzwCompress, FrameFillsAndClearsTheDictionary) {
  CLZW z;
  Bytes frame = lzwtest::ThermalFrame(lzwtest::Scene::Noise, 9);
  Bytes s = Compress(z, frame, lzwtest::kFrameBytes);
  ASSERT_GT(s.size(), 0u);
  EXPECT_LT(s.size(), frame.size());
  EXPECT_GE(CountClears(s), 1);
}

TEST(LzwCompress, RandomBytesDoNotFitTheirOwnLength) {
  CLZW z;
  Bytes r = lzwtest::RandomBytes(50000, 11);
  EXPECT_TRUE(Compress(z, r, static_cast<int>(r.size())).empty());
}

TEST(LzwExpand, StopsAtTheCapacity) {
  CLZW enc, dec;
  Bytes frame = lzwtest::ThermalFrame(lzwtest::Scene::Gradient);
  Bytes s = Compress(enc, frame, Capacity(frame.size()));
  Bytes out(1000 + 1, 0xEE);
  int produced = -1;
  ASSERT_TRUE(dec.Expand(s.data(), static_cast<int>(s.size()), out.data(), 1000, produced));
  EXPECT_EQ(produced, 1000);
  EXPECT_EQ(out[1000], 0xEE);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, frame.begin()));
}

// Codes a, then 258, 259, ... each one the code just being made: the k-th
// string is k bytes of `a`.
Bytes GrowingRun(int longest) {
  Codes c{{'a', 9}};
  for (int j = 2; j <= longest; ++j) c.push_back({static_cast<uint32_t>(258 + j - 2), WidthOf(j)});
  int w = WidthOf(longest);
  if (258 + longest - 1 == (1 << w) - 1) ++w;
  for (uint32_t v : {kEnd, 0u, 0u, 0u}) c.push_back({v, w});
  return Pack(c);
}

TEST(LzwExpand, DamagedAndHostileStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    int capacity;
    bool ok;
    Bytes output;
  } cases[] = {
      {"end code first", Pack({{kEnd, 9}, {0, 9}, {0, 9}, {0, 9}}), 16, true, {}},
      {"empty stream", {}, 16, false, {}},
      {"dictionary code at the start", Pack({{300, 9}, {kEnd, 9}, {0, 9}}), 16, false, {}},
      {"dictionary code after a clear", Pack({{'A', 9}, {kClear, 9}, {258, 9}, {kEnd, 9}, {0, 9}}), 16, false, {}},
      {"undefined code far ahead", Pack({{'A', 9}, {400, 9}, {258, 9}, {kEnd, 9}, {0, 9}, {0, 9}}), 16, true,
       Bytes(5, 'A')},
      // Where a byte code is due, 256 is read as the byte 00; an entry made
      // on it would follow code 256, which has no string.
      {"clear where a byte is due", Pack({{'A', 9}, {kClear, 9}, {kClear, 9}, {'B', 9}, {kEnd, 9}, {0, 9}}), 16,
       true, {'A', 0x00, 'B'}},
      {"clear as the first code", Pack({{kClear, 9}, {'A', 9}, {kEnd, 9}, {0, 9}}), 16, true, {0x00, 'A'}},
      {"entry made on such a clear", Pack({{kClear, 9}, {'A', 9}, {258, 9}, {kEnd, 9}, {0, 9}}), 16, false, {}},
      {"undefined code after such a clear", Pack({{kClear, 9}, {300, 9}, {kEnd, 9}, {0, 9}}), 16, false, {}},
      {"stream cut before its end code", Pack({{'A', 9}, {'B', 9}}), 16, false, {}},
      {"capacity 0", Pack({{'A', 9}, {kEnd, 9}, {0, 9}}), 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLZW z;
    Bytes out(static_cast<size_t>(c.capacity) + 1, 0xEE);
    int produced = -1;
    EXPECT_EQ(z.Expand(c.stream.data(), static_cast<int>(c.stream.size()), out.data(), c.capacity, produced), c.ok);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + (produced > 0 ? produced : 0)), c.output);
    EXPECT_EQ(out[c.capacity], 0xEE);
  }
}

TEST(LzwExpand, DecodeStackHoldsAt4000Bytes) {
  for (int longest : {4000, 4001}) {
    SCOPED_TRACE(longest);
    Bytes s = GrowingRun(longest);
    const long total = static_cast<long>(longest) * (longest + 1) / 2;
    Bytes out(static_cast<size_t>(total));
    CLZW z;
    int produced = -1;
    bool ok = z.Expand(s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()), produced);
    if (longest == 4000) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(produced, total);
      EXPECT_EQ(out.back(), 'a');
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(produced, 0);
    }
  }
}

}  // namespace
