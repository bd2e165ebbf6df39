// Packet reassembly (CIOCPAnalyzer, OnIocpDataRecv) and the records of a
// connection, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/engine/FrozenReassembly.h"

#include "engine/CIOCPAnalyzer.h"
#include "engine/FaultDiag.h"
#include "engine/IoContextPool.h"
#include "engine/IocpCallbacks.h"
#include "engine/IocpRecvTest.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "tests/engine/EngineTestUtil.h"

using enginetest::LogCapture;
using enginetest::MakePacket;
using enginetest::RawHeader;

namespace {

// Feeds byte strings straight into the receive callback of a hand-made connection and compares the
// packets its handler gets, and the texts logged, with what each case expects. The bytes of an
// unfinished packet stay in the connection's analyzer between calls, which is how split packets
// are joined and why the damaged-stream cases clear it first. The handler slot is shared by the
// whole process, so the fixture fills it before each test and empties it afterwards. The last
// tests check the context pools, the send queue and closing without a network peer.
struct Seen {
  uint16_t type;
  uint32_t total;
  std::string body;
};
// Needs no lock, because the handler runs inside Feed on the test's own thread.
std::vector<Seen> g_seen;

void RecordPacket(_PER_SOCKET_CONTEXT*, const PacketHeader* h, const char* body, int len) {
  // Copied by length, so zero bytes inside a body are kept.
  g_seen.push_back(Seen{h->m_Type, h->m_TotalSize, std::string(body, len)});
}

class Reassembly : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    PacketHooks::Get()->SetPacketHandler(RecordPacket);
    conn_.m_ClientAddr = plat::MakeAddr("127.0.0.1", 5555);
  }
  void TearDown() override { PacketHooks::Get()->SetPacketHandler(nullptr); }
  void Feed(const std::string& chunk) {
    if (pieces_)
      OnIocpDataRecvWith(*pieces_, &conn_, chunk.data(), static_cast<int>(chunk.size()));
    else
      OnIocpDataRecv(&conn_, chunk.data(), static_cast<int>(chunk.size()));
  }

  _PER_SOCKET_CONTEXT conn_;
  std::optional<RecvPieces> pieces_;  // else the ones OnIocpDataRecv picks
};

// Each way of copying that this machine runs.
std::vector<RecvPieces> Pieces() {
  std::vector<RecvPieces> out;
  for (RecvPieces p : {RecvPieces::Narrow, RecvPieces::Wide, RecvPieces::Masked})
    if (RecvPiecesSupported(p)) out.push_back(p);
  return out;
}

// The bytes depend only on n and seed, so a test can build the expected body again instead of
// keeping it. Seed 1 starts with 22, 153, 28.
std::string Body(size_t n, unsigned seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed * 17 + 5) & 0xFF);
  // No tag pairs in bodies unless a case puts one there.
  for (size_t i = 0; i + 1 < n; ++i)
    if (b[i] == 0x02 && b[i + 1] == 0x0F) b[i + 1] = 0x10;
  return b;
}

}  // namespace

TEST_F(Reassembly, EverySplitOfAStreamGivesThePacketsInOrder) {
  const std::string p1 = MakePacket(0x10, "");
  const std::string p2 = MakePacket(0x8010, Body(37, 1));
  const std::string p3 = MakePacket(0x25, Body(5, 2));
  const std::string stream = p1 + p2 + p3;
  // Every single split, then every pair of split points.
  for (RecvPieces pieces : Pieces()) {
    pieces_ = pieces;
    for (size_t i = 0; i <= stream.size(); ++i) {
      for (size_t j = i; j <= stream.size(); ++j) {
        g_seen.clear();
        Feed(stream.substr(0, i));
        Feed(stream.substr(i, j - i));
        Feed(stream.substr(j));
        ASSERT_EQ(g_seen.size(), 3u) << "split " << i << "," << j;
        EXPECT_EQ(g_seen[0].type, 0x10);
        EXPECT_EQ(g_seen[0].body, "");
        EXPECT_EQ(g_seen[1].body, Body(37, 1));
        EXPECT_EQ(g_seen[2].body, Body(5, 2));
        EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 0);
      }
    }
  }
}

TEST_F(Reassembly, HeaderIsTestedWhenIts24thByteArrives) {
  LogCapture log;
  const std::string p = MakePacket(0x21, Body(10, 3));
  // A header that is one byte short is stored but not judged yet.
  Feed(p.substr(0, 23));
  EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 23);
  Feed(p.substr(23, 1));
  EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 24);
  EXPECT_TRUE(g_seen.empty());
  // Now 33 of the 34 bytes are there; the handler must not be called before the last one.
  Feed(p.substr(24, 9));
  EXPECT_TRUE(g_seen.empty());
  Feed(p.substr(33));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].body, Body(10, 3));
  EXPECT_EQ(log.Count(L"数据包头无效"), 0);
}

TEST_F(Reassembly, SizeLimits) {
  struct Case {
    uint16_t tag;
    uint32_t size;
    bool accepted;
  };
  // The size counts the header, so the accepted range runs from 24 to 512000, both included.
  // 0x020F is the right tag with its bytes swapped.
  const Case cases[] = {
      {0x0F02, 24, true},  {0x0F02, 512000, true},  {0x0F02, 23, false},
      {0x0F02, 512001, false}, {0x020F, 24, false},  {0x0F02, 0, false},
  };
  for (const Case& c : cases) {
    CIOCPAnalyzer a;
    LogCapture log;
    std::string h = RawHeader(c.tag, c.size);
    int taken = a.FillPacket(h.data(), 24);
    if (c.accepted) {
      EXPECT_EQ(taken, 24) << c.size;
      // With size 24 the header is the whole packet, so it is complete before any body byte; the
      // fill below then passes zero bytes and returns 0.
      EXPECT_EQ(a.IsComplete(), c.size == 24);
      std::string body = Body(c.size - 24, 9);
      EXPECT_EQ(a.FillPacket(body.data(), static_cast<int>(body.size()) + 0), static_cast<int>(body.size()));
      EXPECT_TRUE(a.IsComplete());
      EXPECT_EQ(a.m_BodyBytes, static_cast<int>(c.size - 24));
    } else {
      // A refused header reports zero bytes taken and leaves the analyzer empty, which tells the
      // caller to look for the next tag itself.
      EXPECT_EQ(taken, 0) << c.size;
      EXPECT_EQ(a.m_HeaderBytes, 0);
      wchar_t want[128];
      swprintf(want, 128, L"数据包头无效, Tag=%u, PacketSize=%u", static_cast<unsigned>(c.tag), c.size);
      EXPECT_EQ(log.Count(want), 1) << c.size;
    }
  }
  // The 512000-byte packet through the data callback, in 8192-byte chunks.
  std::string big = MakePacket(0x8106, Body(512000 - 24, 4));
  // 512000 bytes make 62 full chunks and a last one of 4096, which substr cuts to what is left.
  for (size_t off = 0; off < big.size(); off += 8192) Feed(big.substr(off, 8192));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].total, 512000u);
  EXPECT_EQ(g_seen[0].body, Body(512000 - 24, 4));
}

TEST_F(Reassembly, FillPacketTakesNoBytesBehindThePacket) {
  CIOCPAnalyzer a;
  std::string two = MakePacket(1, "abc") + MakePacket(2, "de");
  // The first packet is 24 + 3 = 27 bytes of the 53 offered; the return value tells the caller
  // where the second one begins.
  EXPECT_EQ(a.FillPacket(two.data(), static_cast<int>(two.size())), 27);
  EXPECT_TRUE(a.IsComplete());
  EXPECT_EQ(a.FillPacket(two.data(), 0), 0);
  EXPECT_EQ(a.FillPacket(two.data(), -1), 0);
}

TEST_F(Reassembly, Resynchronisation) {
  // Most damaged chunks below end with this packet, so getting its body back proves that parsing
  // resumed at the right offset.
  const std::string good = MakePacket(0x20, Body(16, 5));
  std::string noPair(100, '\x55');
  std::string at40 = RawHeader(0x1111, 99) + std::string(16, '\x33') + good;  // pair at 40
  std::string twoTwo = RawHeader(0x1111, 99) + std::string(3, '\x33') + "\x02" + good;  // 02 02 0F
  std::string zeroF = "\x55" + MakePacket(0x0F, Body(16, 5));  // 02 0F 0F at 1
  // The last byte could be the first half of a tag, but it is not kept for the next chunk: all 24
  // + 10 + 1 = 35 bytes count as dropped.
  std::string lastIs02 = RawHeader(0x1111, 99) + std::string(10, '\x44') + "\x02";
  // The tag is right but the size is over the limit. The pair at offset 0 must not be found again,
  // so all 64 bytes are dropped.
  std::string tooBig = RawHeader(0x0F02, 600000) + std::string(40, '\x66');
  // The pair at 24 + 6 = 30 leads to a header of size 5, below the minimum. There is no third try;
  // the whole chunk of 57 bytes is dropped.
  std::string badAgain = RawHeader(0x1111, 99) + std::string(6, '\x33') + RawHeader(0x0F02, 5) + "xyz";
  // A valid packet, then a bad header; the pair inside the handed-on body is
  // found backwards and its header is invalid too.
  std::string embedded = Body(20, 6);
  embedded[4] = 0x02;
  embedded[5] = 0x0F;  // chunk offset 28; its size field reads body bytes 12..15
  // A header found at chunk offset 28 has its size field at 36, which is body byte 12. Zeroing it
  // makes the size 0, so this header is sure to be refused.
  memset(&embedded[12], 0, 4);
  // The good packet ends at 44 and the chunk at 72, so 28 bytes are dropped. That this equals the
  // corrected offset, 24 + 4, is chance.
  std::string back = MakePacket(0x22, embedded) + RawHeader(0x1111, 99) + "tail";

  struct Case {
    const char* name;
    std::string chunk;
    int packets;
    std::wstring log;
    std::string lastBody;
  };
  const std::string b16 = Body(16, 5);
  const Case cases[] = {
      {"no pair", noPair, 0, L"客户端 127.0.0.1:5555 解析数据异常, 丢弃字节数:100", ""},
      {"pair at 40", at40, 1, L"客户端 127.0.0.1:5555 数据异常, 偏移值:0, 修正后偏移值:40, 成功解析", b16},
      {"02 02 0F", twoTwo, 1, L"客户端 127.0.0.1:5555 数据异常, 偏移值:0, 修正后偏移值:28, 成功解析", b16},
      {"02 0F 0F", zeroF, 1, L"客户端 127.0.0.1:5555 数据异常, 偏移值:0, 修正后偏移值:1, 成功解析", b16},
      {"last byte 02", lastIs02, 0, L"客户端 127.0.0.1:5555 解析数据异常, 丢弃字节数:35", ""},
      {"too big", tooBig, 0, L"客户端 127.0.0.1:5555 解析数据异常, 丢弃字节数:64", ""},
      {"invalid again", badAgain, 0, L"客户端 127.0.0.1:5555 数据异常, 修正偏移值:30, 丢弃字节数:57", ""},
      {"backwards", back, 1, L"客户端 127.0.0.1:5555 数据异常, 修正偏移值:28, 丢弃字节数:28", embedded},
  };
  for (const Case& c : cases) {
    g_seen.clear();
    conn_.m_Analyzer.Clear();
    LogCapture log;
    Feed(c.chunk);
    ASSERT_EQ(static_cast<int>(g_seen.size()), c.packets) << c.name;
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
    // The two cases with a second bad header log it twice: once where parsing failed and once at
    // the corrected offset.
    EXPECT_EQ(log.Count(L"数据包头无效"), c.chunk == badAgain || c.chunk == back ? 2 : 1) << c.name;
    if (c.packets == 1) {
      EXPECT_EQ(g_seen.back().body, c.lastBody) << c.name;
    }
    // After any of these, the next chunk is parsed from its first byte.
    g_seen.clear();
    conn_.m_Analyzer.Clear();
    Feed(good);
    EXPECT_EQ(g_seen.size(), 1u) << c.name;
  }
}

TEST_F(Reassembly, AnEmptyHandlerSlotDropsPacketsAndClears) {
  PacketHooks::Get()->SetPacketHandler(nullptr);
  Feed(MakePacket(3, "abc"));
  // The packet is lost, but the analyzer is still reset, so the next packet would start at its
  // header.
  EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 0);
  EXPECT_TRUE(g_seen.empty());
}

namespace {

// What a handler saw of one packet, and of the analyzer it came from.
struct Call {
  std::string header;
  std::string body;
  int length;
  int headerBytes;
  int bodyBytes;
  bool inAnalyzer;  // header and body pointers are the analyzer's buffers
  bool operator==(const Call& o) const {
    return header == o.header && body == o.body && length == o.length && headerBytes == o.headerBytes &&
           bodyBytes == o.bodyBytes && inAnalyzer == o.inAnalyzer;
  }
};
const CIOCPAnalyzer* g_live = nullptr;
const frozen::Analyzer* g_frozen = nullptr;
std::vector<Call> g_calls;

void RecordCall(_PER_SOCKET_CONTEXT*, const PacketHeader* h, const char* body, int len) {
  Call c{std::string(reinterpret_cast<const char*>(h), 24), std::string(body, len), len, 0, 0, false};
  if (g_live && h == g_live->Header()) {
    c.headerBytes = g_live->m_HeaderBytes;
    c.bodyBytes = g_live->m_BodyBytes;
    c.inAnalyzer = body == g_live->Body();
  } else if (g_frozen && h == g_frozen->Header()) {
    c.headerBytes = g_frozen->m_HeaderBytes;
    c.bodyBytes = g_frozen->m_BodyBytes;
    c.inAnalyzer = body == g_frozen->m_pBody;
  }
  g_calls.push_back(c);
}

// Log lines without their line numbers, which differ between the two.
std::vector<std::wstring> WithoutLines(std::vector<std::wstring> lines) {
  for (std::wstring& l : lines) {
    const size_t at = l.find(L" line ");
    if (at == std::wstring::npos) continue;
    size_t end = at + 6;
    while (end < l.size() && iswdigit(l[end])) ++end;
    l.erase(at, end - at);
  }
  return lines;
}

// A stream of packets, damaged ones and stray bytes, from `rng`.
std::string DamagedStream(std::mt19937& rng) {
  static const int kBodies[] = {0, 1, 3, 7, 15, 16, 31, 40, 63, 64, 100, 127, 128, 200, 256, 300, 1400, 4000};
  std::string s;
  const int parts = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < parts; ++i) {
    const unsigned kind = rng() % 16;
    if (kind < 10) {
      std::string body = Body(static_cast<size_t>(kBodies[rng() % (sizeof(kBodies) / sizeof(kBodies[0]))]), rng());
      if (!body.empty() && rng() % 4 == 0) body[rng() % body.size()] = 0x02;  // maybe a pair, maybe not
      s += MakePacket(static_cast<uint16_t>(rng()), body);
    } else if (kind == 10) {
      s += RawHeader(0x1111, 99);
    } else if (kind == 11) {
      s += RawHeader(0x020F, 40);
    } else if (kind == 12) {
      static const uint32_t kSizes[] = {0, 23, 512001, 600000};
      s += RawHeader(0x0F02, kSizes[rng() % 4]);
    } else if (kind == 13) {
      s += std::string(1 + rng() % 30, static_cast<char>(rng()));  // stray bytes
    } else if (kind == 14) {
      s += "\x02\x0F";  // a lone pair
    } else {
      s += MakePacket(0x33, Body(30, rng())).substr(0, 1 + rng() % 40);  // a packet cut short
    }
  }
  return s;
}

}  // namespace

// Damaged streams in random chunks, through every way of copying and
// through the reassembly as it was before its fast paths: the same calls
// with the same arguments and analyzer counts, the same log lines, and the
// same analyzer state after every chunk.
TEST_F(Reassembly, DamagedStreamsGoAsBeforeTheFastPaths) {
  PacketHooks::Get()->SetPacketHandler(RecordCall);
  frozen::Analyzer before;
  g_live = &conn_.m_Analyzer;
  g_frozen = &before;
  for (RecvPieces pieces : Pieces()) {
    pieces_ = pieces;
    std::mt19937 rng(21);
    for (int round = 0; round < 300; ++round) {
      const std::string stream = DamagedStream(rng);
      std::vector<size_t> cuts;
      for (size_t at = 0; at < stream.size();) {
        const size_t n = rng() % 3 == 0 ? 1 + rng() % 30 : 1 + rng() % 1600;
        cuts.push_back(std::min(n, stream.size() - at));
        at += cuts.back();
      }
      conn_.m_Analyzer.Clear();
      before.Clear();
      std::vector<Call> live, old;
      std::vector<std::wstring> liveLog, oldLog;
      size_t at = 0;
      for (size_t n : cuts) {
        const std::string chunk = stream.substr(at, n);
        at += n;
        {
          LogCapture log;
          g_calls.clear();
          Feed(chunk);
          live.insert(live.end(), g_calls.begin(), g_calls.end());
          for (auto& l : WithoutLines(log.Lines())) liveLog.push_back(l);
        }
        {
          LogCapture log;
          g_calls.clear();
          frozen::OnDataRecv(&conn_, before, chunk.data(), static_cast<int>(chunk.size()));
          old.insert(old.end(), g_calls.begin(), g_calls.end());
          for (auto& l : WithoutLines(log.Lines())) oldLog.push_back(l);
        }
        const CIOCPAnalyzer& a = conn_.m_Analyzer;
        ASSERT_EQ(a.m_HeaderBytes, before.m_HeaderBytes) << static_cast<int>(pieces) << " round " << round;
        ASSERT_EQ(a.m_BodyBytes, before.m_BodyBytes) << static_cast<int>(pieces) << " round " << round;
        ASSERT_EQ(0, memcmp(a.m_Header, before.m_Header, 24)) << static_cast<int>(pieces) << " round " << round;
        ASSERT_EQ(0, memcmp(a.Body(), before.m_pBody, static_cast<size_t>(a.m_BodyBytes)))
            << static_cast<int>(pieces) << " round " << round;
      }
      ASSERT_EQ(live.size(), old.size()) << static_cast<int>(pieces) << " round " << round;
      for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_TRUE(live[i].inAnalyzer);
        ASSERT_TRUE(live[i] == old[i]) << static_cast<int>(pieces) << " round " << round << " call " << i;
      }
      ASSERT_EQ(liveLog, oldLog) << static_cast<int>(pieces) << " round " << round;
    }
  }
  g_live = nullptr;
  g_frozen = nullptr;
}

// ---- the records of a connection ----

TEST(Contexts, PoolsHandOutFreshContexts) {
  _PER_SOCKET_CONTEXT c;
  c.m_Socket.store(4242);  // not a real handle; only copied
  std::vector<_PER_IO_CONTEXT*> ios;
  for (int i = 0; i < 33; ++i) {
    _PER_IO_CONTEXT* io = c.GetIoContext();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->m_Socket, 4242);
    EXPECT_EQ(io->m_OpType, 0);
    EXPECT_EQ(io->m_wsaBuf.len, 8192u);
    EXPECT_EQ(io->m_wsaBuf.buf, io->m_szBuffer);
    memset(io->m_szBuffer, 0xAB, sizeof(io->m_szBuffer));
    io->m_OpType = 3;
    ios.push_back(io);
  }
  EXPECT_EQ(c.m_IoPool.LentCount(), 33);
  for (auto* io : ios) c.m_IoPool.Release(io);
  EXPECT_EQ(c.m_IoPool.LentCount(), 0);
  _PER_IO_CONTEXT* again = c.m_IoPool.Get();  // reused memory comes back zeroed
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->m_Socket, plat::kInvalidSocket);
  EXPECT_EQ(again->m_OpType, 0);
  for (char b : again->m_szBuffer) ASSERT_EQ(b, 0);
  c.m_IoPool.Release(again);
  c.m_Socket.store(plat::kInvalidSocket);
}

// The first chunk holds 32 contexts and each later one twice the one before;
// a chunk is asked for only when the ones before are used up.
TEST(Contexts, PoolsGrowByDoublingChunksOnlyWhenFull) {
  constexpr size_t kSize = sizeof(_PER_IO_CONTEXT);
  IoContextPool pool;
  std::vector<_PER_IO_CONTEXT*> ios;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      _PER_IO_CONTEXT* io = pool.Get();
      if (io == nullptr) return false;
      ios.push_back(io);
    }
    return true;
  };
  qiv::SetKvAllocLimitForTest(32 * kSize + 4096);  // room for the first chunk only
  EXPECT_TRUE(take(32));
  EXPECT_EQ(pool.Get(), nullptr) << "the 33rd needs a chunk of 64";
  qiv::SetKvAllocLimitForTest(64 * kSize + 4096);
  EXPECT_TRUE(take(1));
  qiv::SetKvAllocLimitForTest(1);  // no chunk at all from here on
  EXPECT_TRUE(take(63)) << "the second chunk holds 64";
  EXPECT_EQ(pool.Get(), nullptr);
  for (auto* io : ios) pool.Release(io);
  ios.clear();
  EXPECT_TRUE(take(96)) << "released contexts are taken again without a chunk";
  qiv::SetKvAllocLimitForTest(0);
  EXPECT_EQ(pool.LentCount(), 96);
  for (auto* io : ios) pool.Release(io);
}

TEST(Contexts, QueueAndCloseEdges) {
  // Made on the heap so that it can be destroyed as a step of the test, while I/O contexts are
  // still queued.
  _PER_SOCKET_CONTEXT* c = new _PER_SOCKET_CONTEXT();
  EXPECT_EQ(c->PopSend(), nullptr);
  EXPECT_EQ(c->QueuedCount(), 0);
  c->Close();  // invalid socket: nothing
  c->m_Socket.store(plat::TcpSocket());
  c->Close();
  EXPECT_TRUE(c->IsClosed());
  // Closing again after a real close must be harmless, since the socket is already gone.
  c->Close();
  {
    // The send queue is changed under the connection's send lock, which the caller of PushSend
    // takes here.
    plat::CsGuard g(c->m_csSend);
    for (int i = 0; i < 3; ++i) c->PushSend(c->GetIoContext());
  }
  EXPECT_EQ(c->QueuedCount(), 3);
  delete c;  // frees the queued contexts with the pools
}

// Bodies of every length class the copies treat apart (below 4, 8 and 16;
// pieces from both ends up to 32, 64 and 128; 32-byte steps up to 256;
// longer), in a stream of three packets cut in
// two at every point, so that the pieces of cut headers and bodies take
// every length too; each arrives byte for byte, with every way of copying.
TEST_F(Reassembly, BodiesOfEveryCopySizeArriveExactly) {
  for (RecvPieces pieces : Pieces()) {
    pieces_ = pieces;
    for (size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u, 129u,
                     192u, 255u, 256u, 257u, 4000u}) {
      const std::string a = Body(n, static_cast<unsigned>(n));
      const std::string b = Body(n, static_cast<unsigned>(n) + 1);
      const std::string stream = MakePacket(0x25, a) + MakePacket(0x25, b) + MakePacket(0x25, a);
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        g_seen.clear();
        Feed(stream.substr(0, cut));
        Feed(stream.substr(cut));
        ASSERT_EQ(g_seen.size(), 3u) << static_cast<int>(pieces) << ": " << n << " cut at " << cut;
        EXPECT_EQ(g_seen[0].body, a) << static_cast<int>(pieces) << ": " << n << " cut at " << cut;
        EXPECT_EQ(g_seen[1].body, b) << static_cast<int>(pieces) << ": " << n << " cut at " << cut;
        EXPECT_EQ(g_seen[2].body, a) << static_cast<int>(pieces) << ": " << n << " cut at " << cut;
      }
    }
  }
}
