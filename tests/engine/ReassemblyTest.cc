// Packet reassembly (CIOCPAnalyzer, OnIocpDataRecv) and the records of a
// connection, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/CIOCPAnalyzer.h"
#include "engine/FaultDiag.h"
#include "engine/IoContextPool.h"
#include "engine/IocpCallbacks.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "tests/engine/EngineTestUtil.h"

using enginetest::LogCapture;
using enginetest::MakePacket;
using enginetest::RawHeader;

namespace {

struct Seen {
  uint16_t type;
  uint32_t total;
  std::string body;
};
std::vector<Seen> g_seen;

void RecordPacket(_PER_SOCKET_CONTEXT*, const PacketHeader* h, const char* body, int len) {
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
  void Feed(const std::string& chunk) { OnIocpDataRecv(&conn_, chunk.data(), static_cast<int>(chunk.size())); }

  _PER_SOCKET_CONTEXT conn_;
};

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

TEST_F(Reassembly, HeaderIsTestedWhenIts24thByteArrives) {
  LogCapture log;
  const std::string p = MakePacket(0x21, Body(10, 3));
  Feed(p.substr(0, 23));
  EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 23);
  Feed(p.substr(23, 1));
  EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 24);
  EXPECT_TRUE(g_seen.empty());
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
      EXPECT_EQ(a.IsComplete(), c.size == 24);
      std::string body = Body(c.size - 24, 9);
      EXPECT_EQ(a.FillPacket(body.data(), static_cast<int>(body.size()) + 0), static_cast<int>(body.size()));
      EXPECT_TRUE(a.IsComplete());
      EXPECT_EQ(a.m_BodyBytes, static_cast<int>(c.size - 24));
    } else {
      EXPECT_EQ(taken, 0) << c.size;
      EXPECT_EQ(a.m_HeaderBytes, 0);
      wchar_t want[128];
      swprintf(want, 128, L"数据包头无效, Tag=%u, PacketSize=%u", static_cast<unsigned>(c.tag), c.size);
      EXPECT_EQ(log.Count(want), 1) << c.size;
    }
  }
  // The 512000-byte packet through the data callback, in 8192-byte chunks.
  std::string big = MakePacket(0x8106, Body(512000 - 24, 4));
  for (size_t off = 0; off < big.size(); off += 8192) Feed(big.substr(off, 8192));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].total, 512000u);
  EXPECT_EQ(g_seen[0].body, Body(512000 - 24, 4));
}

TEST_F(Reassembly, FillPacketTakesNoBytesBehindThePacket) {
  CIOCPAnalyzer a;
  std::string two = MakePacket(1, "abc") + MakePacket(2, "de");
  EXPECT_EQ(a.FillPacket(two.data(), static_cast<int>(two.size())), 27);
  EXPECT_TRUE(a.IsComplete());
  EXPECT_EQ(a.FillPacket(two.data(), 0), 0);
  EXPECT_EQ(a.FillPacket(two.data(), -1), 0);
}

TEST_F(Reassembly, Resynchronisation) {
  const std::string good = MakePacket(0x20, Body(16, 5));
  std::string noPair(100, '\x55');
  std::string at40 = RawHeader(0x1111, 99) + std::string(16, '\x33') + good;  // pair at 40
  std::string twoTwo = RawHeader(0x1111, 99) + std::string(3, '\x33') + "\x02" + good;  // 02 02 0F
  std::string zeroF = "\x55" + MakePacket(0x0F, Body(16, 5));  // 02 0F 0F at 1
  std::string lastIs02 = RawHeader(0x1111, 99) + std::string(10, '\x44') + "\x02";
  std::string tooBig = RawHeader(0x0F02, 600000) + std::string(40, '\x66');
  std::string badAgain = RawHeader(0x1111, 99) + std::string(6, '\x33') + RawHeader(0x0F02, 5) + "xyz";
  // A valid packet, then a bad header; the pair inside the handed-on body is
  // found backwards and its header is invalid too.
  std::string embedded = Body(20, 6);
  embedded[4] = 0x02;
  embedded[5] = 0x0F;  // chunk offset 28; its size field reads body bytes 12..15
  memset(&embedded[12], 0, 4);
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
  EXPECT_EQ(conn_.m_Analyzer.m_HeaderBytes, 0);
  EXPECT_TRUE(g_seen.empty());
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
  _PER_SOCKET_CONTEXT* c = new _PER_SOCKET_CONTEXT();
  EXPECT_EQ(c->PopSend(), nullptr);
  EXPECT_EQ(c->QueuedCount(), 0);
  c->Close();  // invalid socket: nothing
  c->m_Socket.store(plat::TcpSocket());
  c->Close();
  EXPECT_TRUE(c->IsClosed());
  c->Close();
  {
    plat::CsGuard g(c->m_csSend);
    for (int i = 0; i < 3; ++i) c->PushSend(c->GetIoContext());
  }
  EXPECT_EQ(c->QueuedCount(), 3);
  delete c;  // frees the queued contexts with the pools
}

// Bodies of every length class the copy treats apart (below 16; pieces
// from both ends up to 32, 64 and 128; 16-byte steps up to 256; longer), in
// a stream of three packets cut in two at every point, so that the pieces
// of cut bodies take every length too; each arrives byte for byte.
TEST_F(Reassembly, BodiesOfEveryCopySizeArriveExactly) {
  for (size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u, 100u, 128u, 129u, 256u, 257u, 4000u}) {
    const std::string a = Body(n, static_cast<unsigned>(n));
    const std::string b = Body(n, static_cast<unsigned>(n) + 1);
    const std::string stream = MakePacket(0x25, a) + MakePacket(0x25, b) + MakePacket(0x25, a);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      g_seen.clear();
      Feed(stream.substr(0, cut));
      Feed(stream.substr(cut));
      ASSERT_EQ(g_seen.size(), 3u) << n << " cut at " << cut;
      EXPECT_EQ(g_seen[0].body, a) << n << " cut at " << cut;
      EXPECT_EQ(g_seen[1].body, b) << n << " cut at " << cut;
      EXPECT_EQ(g_seen[2].body, a) << n << " cut at " << cut;
    }
  }
}
