// Frame packet layout, buffer reuse and the client list of a hub.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kvtool/ConfigUtil.h"
#include "messages/CLZW.h"
#include "messages/FrameBuffer.h"
#include "messages/FrameHub.h"
#include "platform/Tick.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes HeaderBytes(const FrameBuffer& b) { return Bytes(b.Header(), b.Header() + b.HeaderLength()); }

// A raw frame whose code stream is exactly 1000 bytes: four runs of one
// value each, 20910 = 1 + 2 + ... + 204 bytes long, give strings of 1 to 204
// bytes per run, 816 codes in all: 254 of 9 bits, 512 of 10 and 50 of 11,
// then the end code and three zeros of 11 bits: 8000 bits.
Bytes Compressible1000() {
  Bytes v;
  for (uint8_t value : {0x10, 0x20, 0x30, 0x40}) v.insert(v.end(), 20910, value);
  return v;
}

class FramePacketTest : public ::testing::Test {
 protected:
  void SetUp() override { CConfigUtil::GetInstance()->SetStationId(0x11223344); }
  void TearDown() override { CConfigUtil::GetInstance()->SetStationId(0); }
};

TEST_F(FramePacketTest, IrAndCcdSectionsLayout) {
  FrameBufferSet set;
  set.Grow(1);
  FrameBuffer* b = set.GetBuffer(9);
  ASSERT_NE(b, nullptr);
  Bytes raw = Compressible1000();
  CLZW codec;
  EXPECT_EQ(b->SetIrSection(raw.data(), static_cast<int>(raw.size()), &codec, 0x41C80000u), 1u);
  Bytes ccd(3000);
  for (size_t i = 0; i < ccd.size(); ++i) ccd[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(b->SetSection8(ccd.data(), 3000), 9u);
  b->Finish();

  EXPECT_EQ(b->HeaderLength(), 39);
  EXPECT_EQ(b->SectionLength(0), 1008);
  EXPECT_EQ(b->SectionLength(3), 3004);
  EXPECT_EQ(b->TotalSize(), 4051u);
  Bytes h = HeaderBytes(*b);
  // Tick at 12..15 is the sender's; copy it over the expectation.
  Bytes expected = {0x02, 0x0F, 0x06, 0x81, 0x44, 0x33, 0x22, 0x11, 0xD3, 0x0F, 0x00, 0x00, h[12], h[13],
                    h[14], h[15], 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x0F,
                    0x00, 0x00, 0x00, 0x08, 0xFF, 0x03, 0x00, 0x00};
  EXPECT_EQ(h, expected);
  uint32_t tick = h[12] | (h[13] << 8) | (h[14] << 16) | (static_cast<uint32_t>(h[15]) << 24);
  EXPECT_LE(plat::TickElapsed(plat::GetTickCount(), tick), 1000);

  ASSERT_EQ(b->GatherCount(), 3);
  EXPECT_EQ(b->Gather()[0].len, 39u);
  EXPECT_EQ(b->Gather()[0].buf, b->Header());
  EXPECT_EQ(b->Gather()[1].len, 1008u);
  EXPECT_EQ(b->Gather()[2].len, 3004u);
  const uint8_t* s2 = b->Gather()[1].buf;
  EXPECT_EQ(Bytes(s2, s2 + 8), (Bytes{0x02, 0, 0, 0, 0x00, 0x00, 0xC8, 0x41}));
  const uint8_t* s8 = b->Gather()[2].buf;
  EXPECT_EQ(Bytes(s8, s8 + 4), (Bytes{0x08, 0, 0, 0}));
  EXPECT_EQ(std::memcmp(s8 + 4, ccd.data(), 3000), 0);

  // The section-2 stream reads back into the raw frame.
  Bytes back(raw.size());
  int produced = 0;
  CLZW dec;
  ASSERT_TRUE(dec.Expand(s2 + 8, 1000, back.data(), static_cast<int>(back.size()), produced));
  EXPECT_EQ(back, raw);
}

TEST_F(FramePacketTest, MultiViewOnlyAndEmptyPackets) {
  FrameBufferSet set;
  set.Grow(1);
  FrameBuffer* b = set.GetBuffer(0x11);
  Bytes mv(3000, 0x5A);
  EXPECT_EQ(b->SetSection9(mv.data(), 3000), 0x10u);
  b->Finish();
  Bytes h = HeaderBytes(*b);
  ASSERT_EQ(h.size(), 34u);
  EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 12), (Bytes{0xDE, 0x0B, 0, 0}));  // 3038
  EXPECT_EQ(Bytes(h.begin() + 28, h.end()), (Bytes{0x01, 0x09, 0x0A, 0, 0, 0}));
  EXPECT_EQ(b->GatherCount(), 2);

  // Nothing filled: header, frame number and a count of 0.
  FrameBuffer* e = set.GetBuffer(0x01);
  e->Finish();
  EXPECT_EQ(e->TotalSize(), 29u);
  EXPECT_EQ(e->GatherCount(), 1);
}

TEST_F(FramePacketTest, SectionSettersRefuseRepeatsAndOversize) {
  FrameBufferSet set;
  set.Grow(1);
  FrameBuffer* b = set.GetBuffer(0x19);
  CLZW codec;
  Bytes a(500, 1), c(500, 2);
  ASSERT_EQ(b->SetIrSection(a.data(), 500, &codec, 7), 1u);
  const int firstLen = b->SectionLength(0);
  Bytes first(b->Section(0), b->Section(0) + firstLen);
  EXPECT_EQ(b->SetIrSection(c.data(), 500, &codec, 8), 0u);
  EXPECT_EQ(Bytes(b->Section(0), b->Section(0) + b->SectionLength(0)), first);

  Bytes big(153600, 3);
  EXPECT_EQ(b->SetSection8(big.data(), 102400), 0u);
  EXPECT_EQ(b->SectionLength(3), 0);
  EXPECT_EQ(b->SetSection8(big.data(), 102396), 9u);
  EXPECT_EQ(b->SectionLength(3), 102400);
  EXPECT_EQ(b->SetSection8(big.data(), 10), 0u) << "done already";
  EXPECT_EQ(b->SetSection9(big.data(), 153597), 0u);
  EXPECT_EQ(b->SetSection9(big.data(), 153596), 0x19u);

  // A frame that does not compress keeps only the 8 leading bytes.
  FrameBuffer* r = set.GetBuffer(0x01);
  Bytes noise(4000);
  unsigned x = 1;
  for (auto& v : noise) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  EXPECT_EQ(r->SetIrSection(noise.data(), 4000, &codec, 0), 1u);
  EXPECT_EQ(r->SectionLength(0), 8);

  // A section that the mask did not ask for has no buffer.
  FrameBuffer* only8 = set.GetBuffer(0x08);
  EXPECT_EQ(only8->SetIrSection(a.data(), 500, &codec, 0), 0u);
  EXPECT_EQ(only8->SetSection9(a.data(), 10), 0u);
}

TEST(FrameBufferSet, BatchAndFrameNumber) {
  FrameBufferSet set;
  set.Grow(1);
  EXPECT_EQ(set.OwnedCount(), 15);
  FrameBuffer* a = set.GetBuffer(0x10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(set.GetBuffer(0x10), a);
  EXPECT_NE(set.GetBuffer(0x01), a);
  Bytes d(10, 1);
  a->SetSection9(d.data(), 10);
  a->Finish();
  EXPECT_EQ(a->Header()[24], 1);
  set.EndRound();
  EXPECT_EQ(set.FrameNumber(), 2u);
  FrameBuffer* b = set.GetBuffer(0x10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->DoneMask(), 0u);
  EXPECT_EQ(b->SectionLength(4), 0);
  EXPECT_EQ(b->HeaderLength(), 24);
  b->SetSection9(d.data(), 10);
  b->Finish();
  EXPECT_EQ(b->Header()[24], 2);
}

// Hands out every owned buffer with one use queued now, then ends the batch.
std::vector<FrameBuffer*> QueueAll(FrameBufferSet& set) {
  std::vector<FrameBuffer*> out;
  for (DWORD mask = 0;; ++mask) {
    FrameBuffer* b = set.GetBuffer(mask);
    if (b == nullptr) break;
    b->Finish();
    b->AddUse();
    b->m_QueueTick.store(plat::GetTickCount());
    out.push_back(b);
  }
  set.EndRound();
  return out;
}

TEST(FrameBufferSet, ReuseOnlyWhenNoUseIsLeft) {
  FrameBufferSet set;
  set.Grow(1);
  std::vector<FrameBuffer*> queued = QueueAll(set);
  ASSERT_EQ(queued.size(), 15u);
  EXPECT_EQ(set.GetBuffer(0x10), nullptr);
  // Queued 29990 ms ago (the clock runs on while the test does): not old
  // enough to be taken from its sends.
  for (FrameBuffer* b : queued) b->m_QueueTick.store(plat::GetTickCount() - 29990);
  EXPECT_EQ(set.GetBuffer(0x10), nullptr) << "within the age limit";
  for (FrameBuffer* b : queued) b->m_QueueTick.store(plat::GetTickCount());

  FrameBuffer* back = queued[6];
  back->AddUse();  // queued on two connections
  EXPECT_EQ(back->ReleaseUse(), 1);
  EXPECT_EQ(set.GetBuffer(0x10), nullptr);
  EXPECT_EQ(back->ReleaseUse(), 0);
  FrameBuffer* again = set.GetBuffer(0x10);
  EXPECT_EQ(again, back);
  EXPECT_EQ(again->UseCount(), 0);
  EXPECT_EQ(again->HeaderLength(), 24);
  for (FrameBuffer* b : queued)
    if (b != back) b->ReleaseUse();
}

TEST(FrameBufferSet, AgedBufferWithUsesIsRetiredNotRewritten) {
  FrameBufferSet set;
  set.Grow(1);
  std::vector<FrameBuffer*> queued = QueueAll(set);
  // Every send still pending 30001 ms later: none is rewritten, each one is
  // replaced by a fresh buffer and lives on until its use comes back.
  plat::AdvanceTick(30001);
  FrameBuffer* fresh = set.GetBuffer(0x10);
  plat::AdvanceTick(-30001);
  ASSERT_NE(fresh, nullptr);
  for (FrameBuffer* b : queued) {
    EXPECT_NE(b, fresh);
    EXPECT_EQ(b->UseCount(), 1);
    EXPECT_EQ(b->HeaderLength(), 29) << "not prepared again";
  }
  EXPECT_EQ(set.OwnedCount(), 15);
  for (FrameBuffer* b : queued) EXPECT_EQ(b->ReleaseUse(), 0);  // frees them
}

TEST(FrameBufferSet, GrowAndShrinkFollowTheClients) {
  FrameBufferSet set;
  set.Grow(4);
  EXPECT_EQ(set.OwnedCount(), 30);
  set.Grow(1);
  EXPECT_EQ(set.OwnedCount(), 30);
  set.Shrink(0);
  EXPECT_EQ(set.OwnedCount(), 20);
  set.Shrink(0);
  EXPECT_EQ(set.OwnedCount(), 20);

  // Free list empty: Grow makes one.
  FrameBufferSet small;
  small.Grow(1);
  std::vector<FrameBuffer*> all = QueueAll(small);
  small.Grow(1);
  EXPECT_EQ(small.OwnedCount(), 16);
  for (FrameBuffer* b : all) b->ReleaseUse();
}

TEST(FrameBufferSet, ShrinkDestroysOnlyFreeBuffers) {
  FrameBufferSet set;
  set.Grow(6);  // 40
  std::vector<FrameBuffer*> q = QueueAll(set);
  ASSERT_EQ(q.size(), 40u);
  for (size_t i = 0; i < 40; i += 2) q[i]->ReleaseUse();
  EXPECT_EQ(set.GetBuffer(0x1)->UseCount(), 0);  // reclaims the 20 free ones
  set.EndRound();
  EXPECT_EQ(set.FreeCount(), 19);
  set.Shrink(0);
  EXPECT_EQ(set.OwnedCount(), 30);
  set.Shrink(0);  // only 9 left on the free list
  EXPECT_EQ(set.OwnedCount(), 21);
  set.Shrink(0);
  EXPECT_EQ(set.OwnedCount(), 21);
  for (size_t i = 1; i < 40; i += 2) {
    EXPECT_EQ(q[i]->UseCount(), 1);
    EXPECT_EQ(q[i]->HeaderLength(), 29);
    q[i]->ReleaseUse();
  }
}

TEST(FrameBufferSet, QueuedBuffersOutliveTheirSet) {
  FrameBuffer* kept = nullptr;
  FrameBuffer* slot = nullptr;
  {
    FrameBufferSet set;
    set.Grow(1);
    kept = set.GetBuffer(0x10);
    Bytes d(64, 9);
    kept->SetSection9(d.data(), 64);
    kept->Finish();
    kept->AddUse();
    // A ring slot made outside the lists, still queued when it is disposed.
    slot = new FrameBuffer();
    slot->SetOwner(&set);
    slot->Prepare(0x10);
    slot->SetSection9(d.data(), 64);
    slot->Finish();
    slot->AddUse();
    FrameBuffer::Dispose(slot);
  }
  // The engine still sends from them.
  EXPECT_EQ(kept->TotalSize(), 24u + 5 + 5 + 68);
  EXPECT_EQ(kept->Gather()[1].buf[4], 9);
  EXPECT_EQ(slot->Gather()[1].buf[4], 9);
  EXPECT_EQ(kept->ReleaseUse(), 0);  // last use frees it
  EXPECT_EQ(slot->ReleaseUse(), 0);
}

TEST(FrameBufferSet, UsesFromManyThreads) {
  FrameBufferSet set;
  set.Grow(1);
  FrameBuffer* b = set.GetBuffer(0x10);
  b->Finish();
  constexpr int kThreads = 4, kPerThread = 2000;
  for (int i = 0; i < kThreads * kPerThread; ++i) b->AddUse();
  b->m_QueueTick.store(plat::GetTickCount());
  set.EndRound();
  std::vector<std::thread> t;
  for (int i = 0; i < kThreads; ++i)
    t.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k) b->ReleaseUse();
    });
  // Meanwhile the sender keeps asking for buffers.
  for (int k = 0; k < 200; ++k) {
    FrameBuffer* g = set.GetBuffer(static_cast<DWORD>(k % 3));
    if (g) g->Finish();
    set.EndRound();
  }
  for (auto& th : t) th.join();
  EXPECT_EQ(b->UseCount(), 0);
}

// FrameHub -------------------------------------------------------------------

_PER_SOCKET_CONTEXT* Conn(uintptr_t n) { return reinterpret_cast<_PER_SOCKET_CONTEXT*>(n * 64); }

TEST(FrameHubTest, ClientListAndWalk) {
  FrameHub hub;
  ASSERT_TRUE(hub.AddClient(Conn(1), 1));
  hub.AddClient(Conn(2), 2);
  hub.AddClient(Conn(3), 3);
  EXPECT_EQ(hub.Set().OwnedCount(), 15);  // 5 x 1 + 10, then enough for 2 and 3
  EXPECT_TRUE(hub.HasClient(Conn(2)));
  EXPECT_FALSE(hub.HasClient(Conn(4)));
  hub.RemoveClient(Conn(2));
  EXPECT_TRUE(hub.HasClient(Conn(2))) << "listed until a walk erases it";
  EXPECT_EQ(hub.EntryCount(), 3u);

  auto live = hub.CollectLiveClients([](_PER_SOCKET_CONTEXT*) { return false; });
  EXPECT_EQ(live, (std::vector<_PER_SOCKET_CONTEXT*>{Conn(1), Conn(3)}));
  EXPECT_EQ(hub.EntryCount(), 2u);
  EXPECT_FALSE(hub.HasClient(Conn(2)));

  // A closed connection is erased by the walk.
  live = hub.CollectLiveClients([](_PER_SOCKET_CONTEXT* c) { return c == Conn(1); });
  EXPECT_EQ(live, (std::vector<_PER_SOCKET_CONTEXT*>{Conn(3)}));
  EXPECT_EQ(hub.EntryCount(), 1u);

  hub.RemoveAllClients();
  EXPECT_TRUE(hub.CollectLiveClients(nullptr).empty());
  EXPECT_TRUE(hub.Empty());
}

// An entry stands for the connection that joined, pointer and id together:
// a later connection at the same address is another one.
TEST(FrameHubTest, EntriesAreJudgedByPointerAndIdTogether) {
  FrameHub hub;
  hub.AddClient(Conn(1), 10);
  hub.AddClient(Conn(2), 20);
  hub.AddClient(Conn(3), 30);
  hub.RemoveClient(Conn(3));
  // Conn(2) now sits where a connection with id 21 lives.
  auto live = [](_PER_SOCKET_CONTEXT* c, int id) {
    return (c == Conn(1) && id == 10) || (c == Conn(2) && id == 21) || (c == Conn(3) && id == 30);
  };
  hub.RemoveClientsIf(live);
  EXPECT_TRUE(hub.HasLiveClient(Conn(1)));
  EXPECT_FALSE(hub.HasLiveClient(Conn(2)));
  EXPECT_EQ(hub.EntryCount(), 3u) << "marked, not erased";

  hub.AddClient(Conn(2), 21);
  std::vector<FrameHub::Client> joined = hub.CollectJoined(live);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].conn, Conn(1));
  EXPECT_EQ(joined[0].connId, 10);
  EXPECT_EQ(joined[1].conn, Conn(2));
  EXPECT_EQ(joined[1].connId, 21);
  EXPECT_EQ(hub.EntryCount(), 2u);
}

TEST(FrameHubTest, RemoveShrinksWithTheLiveCountBeforeTheCall) {
  FrameHub hub;
  // 33 owned buffers: Shrink(3) keeps them (33 <= 35), Shrink(2) does not.
  hub.Set().Grow(4);
  std::vector<FrameBuffer*> taken;
  while (hub.Set().OwnedCount() < 33) {
    while (FrameBuffer* b = hub.Set().GetBuffer(static_cast<DWORD>(taken.size()))) taken.push_back(b);
    hub.Set().Grow(1);
  }
  while (FrameBuffer* b = hub.Set().GetBuffer(static_cast<DWORD>(taken.size()))) taken.push_back(b);
  hub.Set().EndRound();
  ASSERT_NE(hub.Set().GetBuffer(0), nullptr);  // reclaims all 33 onto the free list
  hub.Set().EndRound();
  for (int i = 1; i <= 3; ++i) hub.AddClient(Conn(i), i);
  ASSERT_EQ(hub.Set().OwnedCount(), 33);
  hub.RemoveClient(Conn(2));  // three live before the call
  EXPECT_EQ(hub.Set().OwnedCount(), 33);
  hub.RemoveClient(Conn(2));  // two live now
  EXPECT_EQ(hub.Set().OwnedCount(), 23);
  hub.RemoveClient(Conn(9));  // unknown: shrinks with 2 again, 23 <= 30
  EXPECT_EQ(hub.Set().OwnedCount(), 23);
}

}  // namespace
