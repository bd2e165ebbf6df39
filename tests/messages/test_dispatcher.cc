// The frame dispatcher's ring, producers and periods, driven tick by tick
// with the timer stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvtool/CLogger.h"
#include "kvtool/FFmpegH264.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "messages/FrameDispatcherTest.h"
#include "platform/Tick.h"

namespace {

using Bytes = std::vector<uint8_t>;

class DispatcherRing : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCcdSourceRunning(true);
    SetUsbIrSourceRunning(true);
    d_.reset(new FrameDispatcher());
    // A stand-in encoder: output k (1, 2, ...) is 100 bytes of k.
    FrameDispatcherTest::SetEncoder(*d_, [this](const uint8_t*, int, uint8_t* out) {
      int n = ++encodeCalls_;
      if (static_cast<size_t>(n) <= results_.size() && results_[n - 1] < 0) return results_[n - 1];
      if (n <= encoderDelay_ || encoderStopped_) return 0;
      int len = encodedLength_;
      std::memset(out, (n - encoderDelay_) & 0xFF, static_cast<size_t>(len));
      return len;
    });
  }
  void TearDown() override {
    d_.reset();
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
  }
  // One period: the tick after the deliveries, then a new period once 55 ms
  // have passed; the sending thread's share runs in between.
  void Period(bool send = true) {
    d_->OnTimer();
    if (send) d_->SendPeriod();
    plat::AdvanceTick(60);
    d_->OnTimer();
  }
  bool PushIr(float value) { return d_->PushAdFrame(ir_.data(), static_cast<int>(ir_.size()), value); }
  bool PushCcd() { return d_->PushCcdFrame(ccd_.data(), static_cast<int>(ccd_.size())); }
  static float IrValue(FrameBuffer* s) {
    float v;
    std::memcpy(&v, s->Section(0) + 4, 4);
    return v;
  }

  std::unique_ptr<FrameDispatcher> d_;
  Bytes ir_ = Bytes(2000, 0x33);
  Bytes ccd_ = Bytes(221184, 0x80);
  int encodeCalls_ = 0;
  int encoderDelay_ = 0;
  bool encoderStopped_ = false;
  int encodedLength_ = 100;
  std::vector<int> results_;  // per call: a result below 0 replaces the output
};

TEST_F(DispatcherRing, EachPeriodFillsOneSlotThatGoesOutLater) {
  d_->OnTimer();  // first period starts
  EXPECT_TRUE(PushIr(1.0f));
  EXPECT_TRUE(PushIr(2.0f)) << "second frame in the period: not used";
  EXPECT_TRUE(PushCcd());
  FrameBuffer* s0 = d_->SlotAt(0);
  EXPECT_EQ(s0->DoneMask(), 9u);
  EXPECT_EQ(IrValue(s0), 1.0f);
  EXPECT_EQ(s0->Section(3)[4], 1);

  d_->OnTimer();  // both delivered: the writer moves on
  EXPECT_EQ(d_->WriteIndex(), 1);
  d_->SendPeriod();
  EXPECT_EQ(d_->ReadIndex(), 0);
  EXPECT_EQ(d_->GetHub().Set().FrameNumber(), 2u);
  EXPECT_EQ(s0->Header()[28], 2) << "two sections";

  // The same period again: the producers are not re-armed yet.
  EXPECT_TRUE(PushIr(3.0f));
  EXPECT_EQ(d_->SlotAt(1)->m_ProducerFlags.load(), 0u);
  plat::AdvanceTick(60);
  d_->OnTimer();
  EXPECT_TRUE(PushIr(4.0f));
  EXPECT_TRUE(PushCcd());
  EXPECT_EQ(IrValue(d_->SlotAt(1)), 4.0f);
}

// The sending thread may see slot 0 complete before the tick moves the
// writer on: the reader stays on it and the next slots follow in order.
TEST_F(DispatcherRing, FirstSlotSentBeforeTheWriterMovesOnKeepsTheOrder) {
  d_->OnTimer();
  ASSERT_TRUE(PushIr(1.0f));
  ASSERT_TRUE(PushCcd());
  d_->SendPeriod();  // the writer is still on slot 0
  EXPECT_EQ(d_->WriteIndex(), 0);
  EXPECT_EQ(d_->ReadIndex(), -1);
  EXPECT_EQ(d_->LastSentSlot(), d_->SlotAt(0));
  for (int p = 0; p < 4; ++p) {
    plat::AdvanceTick(60);
    d_->OnTimer();
    ASSERT_TRUE(PushIr(2.0f + p));
    ASSERT_TRUE(PushCcd());
    d_->OnTimer();
    d_->SendPeriod();
  }
  // Slot 0 went out three times (before the writer moved, then as -1 and
  // as 0), then slots 1 and 2 followed; the reader waits at slot 3.
  EXPECT_EQ(d_->ReadIndex(), 3);
  EXPECT_EQ(d_->LastSentSlot(), d_->SlotAt(2));
  EXPECT_EQ(IrValue(d_->LastSentSlot()), 3.0f);
  EXPECT_EQ(d_->GetHub().Set().FrameNumber(), 1u + 5u);
}

TEST_F(DispatcherRing, ProducerIntoAFilledSlotIsRefused) {
  SetCcdSourceRunning(true);
  d_->OnTimer();
  EXPECT_TRUE(PushIr(1.0f));
  // New period, but the CCD frame of slot 0 is still missing: slot stays.
  plat::AdvanceTick(60);
  d_->SendPeriod();
  d_->OnTimer();
  EXPECT_EQ(d_->WriteIndex(), 0);
  EXPECT_FALSE(PushIr(2.0f));
  EXPECT_EQ(IrValue(d_->SlotAt(0)), 1.0f);
}

TEST_F(DispatcherRing, LateEncoderOutputsPairWithTheirSlots) {
  encoderDelay_ = 2;  // first output only on the third frame
  d_->OnTimer();
  for (int p = 0; p < 5; ++p) {
    ASSERT_TRUE(PushIr(static_cast<float>(p)));
    ASSERT_TRUE(PushCcd());
    Period();
  }
  EXPECT_EQ(d_->SlotAt(0)->Section(3)[4], 1);
  EXPECT_EQ(d_->SlotAt(1)->Section(3)[4], 2);
  EXPECT_EQ(d_->SlotAt(2)->Section(3)[4], 3);
  EXPECT_EQ(d_->SlotAt(3)->DoneMask(), 1u) << "still waiting for its picture";
  // The reader sends in order (slot 0 twice at the start) and waits at the
  // first incomplete slot.
  for (int i = 0; i < 6; ++i) d_->SendPeriod();
  EXPECT_EQ(d_->ReadIndex(), 3);
  EXPECT_EQ(d_->LastSentSlot(), d_->SlotAt(2));
  EXPECT_EQ(d_->GetHub().Set().FrameNumber(), 1u + 4u);
}

TEST_F(DispatcherRing, NoSourceRunningAdvancesAtEveryTick) {
  SetCcdSourceRunning(false);
  SetUsbIrSourceRunning(false);
  for (int i = 1; i <= 5; ++i) {
    d_->OnTimer();
    EXPECT_EQ(d_->WriteIndex(), i);
  }
  // Nothing was filled; once the sources come back, packets flow again.
  SetCcdSourceRunning(true);
  SetUsbIrSourceRunning(true);
  plat::AdvanceTick(60);
  d_->SendPeriod();
  d_->OnTimer();
  for (int p = 0; p < 3; ++p) {
    ASSERT_TRUE(PushIr(7.0f + p));
    ASSERT_TRUE(PushCcd());
    Period();
  }
  EXPECT_GE(d_->GetHub().Set().FrameNumber(), 2u);
  ASSERT_NE(d_->LastSentSlot(), nullptr);
  EXPECT_GE(IrValue(d_->LastSentSlot()), 8.0f);
}

TEST_F(DispatcherRing, WriterStopsOneBehindAStuckReader) {
  d_->OnTimer();
  PushIr(0.0f);
  PushCcd();
  d_->OnTimer();
  d_->SendPeriod();  // slot 0 out, read index 0
  ASSERT_EQ(d_->ReadIndex(), 0);
  encoderStopped_ = true;  // from now on every slot waits for its picture
  for (int p = 1; p <= 260; ++p) {
    plat::AdvanceTick(60);
    d_->OnTimer();
    ASSERT_TRUE(PushIr(static_cast<float>(p)));
    ASSERT_TRUE(PushCcd());
    d_->OnTimer();
    d_->SendPeriod();
  }
  // The reader waits at slot 1; the writer went round and stays on slot 0.
  EXPECT_EQ(d_->ReadIndex(), 1);
  EXPECT_EQ(d_->WriteIndex(), 0);
  EXPECT_EQ(IrValue(d_->SlotAt(0)), 260.0f) << "reset and refilled at each advance";
  for (int i = 1; i < 250; ++i) ASSERT_EQ(IrValue(d_->SlotAt(i)), static_cast<float>(i)) << i;
}

TEST_F(DispatcherRing, OneSourceAloneStillSends) {
  // The CCD camera failed: slots want the IR section only.
  SetCcdSourceRunning(false);
  ASSERT_EQ(ActiveSourceCount.load(), 1);
  d_->OnTimer();
  for (int p = 0; p < 3; ++p) {
    ASSERT_TRUE(PushIr(static_cast<float>(p)));
    Period();
  }
  EXPECT_GE(d_->GetHub().Set().FrameNumber(), 3u);
  FrameBuffer* sent = d_->LastSentSlot();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->m_WantedMask.load(), 1u);
  EXPECT_EQ(sent->Header()[28], 1);
  EXPECT_EQ(sent->Header()[29], 2);

  // The IR channel closed, the camera is back.
  SetUsbIrSourceRunning(false);
  SetCcdSourceRunning(true);
  DWORD before = d_->GetHub().Set().FrameNumber();
  for (int p = 0; p < 4; ++p) {
    ASSERT_TRUE(PushCcd());
    Period();
  }
  EXPECT_GT(d_->GetHub().Set().FrameNumber(), before);
  FrameBuffer* ccdOnly = d_->LastSentSlot();
  EXPECT_EQ(ccdOnly->DoneMask(), 8u);
  EXPECT_EQ(ccdOnly->Header()[29], 8) << "one entry, section 8";
}

TEST_F(DispatcherRing, SlotsWaitingForAStoppedEncoderAreReleased) {
  encoderDelay_ = 1000;  // never gives output
  d_->OnTimer();
  ASSERT_TRUE(PushIr(1.0f));
  ASSERT_TRUE(PushCcd());
  Period();
  EXPECT_EQ(d_->GetHub().Set().FrameNumber(), 1u) << "waits for its picture";
  SetCcdSourceRunning(false);  // the capture stops
  Period();
  Period();
  EXPECT_GT(d_->GetHub().Set().FrameNumber(), 1u);
  EXPECT_EQ(IrValue(d_->SlotAt(0)), 1.0f);
  EXPECT_EQ(d_->SlotAt(0)->SectionLength(3), 0);
}

TEST_F(DispatcherRing, PictureTooLargeForItsSectionStillCompletesTheSlot) {
  encodedLength_ = 102400;  // 4 bytes more than section 8 holds
  d_->OnTimer();
  ASSERT_TRUE(PushIr(1.0f));
  ASSERT_TRUE(PushCcd());
  EXPECT_EQ(d_->SlotAt(0)->DoneMask(), 9u);
  Period();
  EXPECT_EQ(d_->GetHub().Set().FrameNumber(), 2u);
  EXPECT_EQ(d_->SlotAt(0)->Header()[28], 1) << "sent without section 8";
}

// A failing encoder costs the slot its section 8, never the IR frames.
TEST_F(DispatcherRing, AFailingEncoderStillLetsTheIrFramesGoOut) {
  std::vector<std::wstring> logged;
  std::mutex m;
  CLogger::SetCaptureSink([&](int, const std::wstring& text) {
    std::lock_guard<std::mutex> g(m);
    if (text.find(L"FrameDispatcher::PushCcdFrame") != std::wstring::npos) logged.push_back(text);
  });
  results_.assign(100, CFFmpeg_H264::kEnCodeFailed);
  d_->OnTimer();
  for (int p = 0; p < 100; ++p) {
    ASSERT_TRUE(PushIr(static_cast<float>(p)));
    ASSERT_TRUE(PushCcd());
    Period();
  }
  CLogger::SetCaptureSink(nullptr);
  EXPECT_GE(d_->GetHub().Set().FrameNumber(), 1u + 98u);
  EXPECT_EQ(d_->LastSentSlot()->Header()[28], 1) << "IR only";
  EXPECT_EQ(d_->SlotAt(0)->SectionLength(3), 0);
  EXPECT_EQ(logged.size(), 1u) << "logged once";
}

// With a one-picture delay, picture k comes out at call k + 1. A frame
// dropped for its size leaves its slot without section 8 and the next
// pictures with their own slots.
TEST_F(DispatcherRing, ADroppedFrameDoesNotShiftLaterPictures) {
  encoderDelay_ = 1;
  results_ = {0, CFFmpeg_H264::kEnCodeDropped};
  d_->OnTimer();
  for (int p = 0; p < 4; ++p) {
    ASSERT_TRUE(PushIr(static_cast<float>(p)));
    ASSERT_TRUE(PushCcd());
    Period();
  }
  EXPECT_EQ(d_->SlotAt(0)->SectionLength(3), 0);
  EXPECT_EQ(d_->SlotAt(0)->DoneMask(), 9u);
  EXPECT_EQ(d_->SlotAt(1)->Section(3)[4], 2);
  EXPECT_EQ(IrValue(d_->SlotAt(1)), 1.0f);
  EXPECT_EQ(d_->SlotAt(2)->Section(3)[4], 3);
  EXPECT_EQ(IrValue(d_->SlotAt(2)), 2.0f);
}

TEST_F(DispatcherRing, SlotStillQueuedIsNotResetWhenTheRingComesRound) {
  d_->OnTimer();
  PushIr(100.0f);
  PushCcd();
  d_->OnTimer();
  d_->SendPeriod();
  FrameBuffer* first = d_->SlotAt(0);
  first->AddUse();  // a connection still sends it
  Bytes header(first->Header(), first->Header() + first->HeaderLength());
  for (int p = 1; p <= 300; ++p) {
    plat::AdvanceTick(60);
    d_->OnTimer();
    PushIr(static_cast<float>(p));
    PushCcd();
    d_->OnTimer();
    d_->SendPeriod();
  }
  EXPECT_NE(d_->SlotAt(0), first) << "replaced";
  EXPECT_EQ(Bytes(first->Header(), first->Header() + first->HeaderLength()), header);
  EXPECT_EQ(IrValue(first), 100.0f);
  EXPECT_EQ(first->ReleaseUse(), 0);  // frees it
}

TEST_F(DispatcherRing, LastCompletedSlotGoesOutAgainWhileSourcesStandStill) {
  d_->OnTimer();
  ASSERT_TRUE(PushIr(5.0f));
  ASSERT_TRUE(PushCcd());
  d_->OnTimer();
  // No frame comes for slot 1: every period sends slot 0, once each.
  for (int p = 1; p <= 4; ++p) {
    d_->SendPeriod();
    EXPECT_EQ(d_->GetHub().Set().FrameNumber(), 1u + p);
    EXPECT_EQ(d_->LastSentSlot(), d_->SlotAt(0));
    EXPECT_EQ(d_->ReadIndex(), 0);
    EXPECT_EQ(d_->WriteIndex(), 1);
    EXPECT_EQ(d_->SlotAt(0)->Header()[24], p) << "finished afresh with the next frame number";
    plat::AdvanceTick(60);
    d_->OnTimer();
  }
}

TEST_F(DispatcherRing, StopWinsOverAPendingPeriod) {
  // Slot 0 complete and the writer waiting on slot 1: every period would
  // send slot 0 again.
  d_->OnTimer();
  ASSERT_TRUE(PushIr(1.0f));
  ASSERT_TRUE(PushCcd());
  d_->OnTimer();
  ASSERT_EQ(d_->WriteIndex(), 1);
  // "SendThread" parks before its second wait, after the first period.
  plat::Event parked(true, false), go(true, false);
  std::atomic<int> waits{0};
  FrameDispatcherTest::SetIdleHook(*d_, [&] {
    if (++waits == 2) {
      parked.Set();
      go.Wait(10000);
    }
  });
  ASSERT_EQ(d_->Start(), 0);
  ASSERT_EQ(parked.Wait(10000), plat::kWaitObject0);
  const DWORD sent = d_->GetHub().Set().FrameNumber();
  EXPECT_EQ(sent, 2u) << "the first period went out";
  // A new period begins while the thread is parked, then the stop comes.
  plat::AdvanceTick(60);
  for (int i = 0; i < 5000 && !d_->FrameEventSet(); ++i) plat::Sleep(2);
  ASSERT_TRUE(d_->FrameEventSet());
  std::thread stopper([this] { d_->Stop(); });
  for (int i = 0; i < 5000 && !d_->StopEventSet(); ++i) plat::Sleep(2);
  const bool bothSet = d_->StopEventSet() && d_->FrameEventSet();
  go.Set();
  stopper.join();
  EXPECT_TRUE(bothSet);
  EXPECT_EQ(waits.load(), 2);
  EXPECT_EQ(d_->GetHub().Set().FrameNumber(), sent) << "the pending period was not sent";
  EXPECT_FALSE(d_->IsRunning());
}

TEST(DispatcherLife, StopBeforeStartAndRepeatedStart) {
  FrameDispatcher d;
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_FALSE(d.IsRunning());
  EXPECT_EQ(d.Start(), 0);
  EXPECT_TRUE(d.IsRunning());
  EXPECT_EQ(d.Start(), 0);
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_FALSE(d.IsRunning());
  EXPECT_EQ(d.Stop(), 0);
}

TEST(DispatcherLife, ProducersNeverReachADestroyedDispatcher) {
  SetCcdSourceRunning(true);
  SetUsbIrSourceRunning(true);
  std::atomic<bool> done{false};
  Bytes ir(1000, 1), ccd(221184, 0x80);
  auto producer = [&](bool isIr) {
    while (!done.load()) {
      if (isIr) {
        if (auto live = FrameDispatcher::Current())
          live->PushAdFrame(ir.data(), static_cast<int>(ir.size()), 1.0f);
      } else {
        if (auto live = FrameDispatcher::Current())
          live->PushCcdFrame(ccd.data(), static_cast<int>(ccd.size()));
      }
      std::this_thread::yield();
    }
  };
  std::thread a(producer, true), b(producer, false);
  for (int i = 0; i < 10; ++i) {
    auto d = FrameDispatcher::GetInstance();
    ASSERT_NE(d, nullptr);
    FrameDispatcherTest::SetEncoder(*d, [](const uint8_t*, int, uint8_t* out) {
      out[0] = 1;
      return 1;
    });
    d->Start();
    d.reset();
    plat::Sleep(5);
    FrameDispatcher::DestroyInstance();
    EXPECT_EQ(FrameDispatcher::Current(), nullptr);
  }
  done = true;
  a.join();
  b.join();
  SetCcdSourceRunning(false);
  SetUsbIrSourceRunning(false);
}

TEST(CaptureSourceCount, FollowsBothFlagsAlsoWhenSourcesChangeAtOnce) {
  struct Case {
    bool ir, ccd;
    int count;
    DWORD mask;
  };
  const Case cases[] = {{false, false, 0, 0x00}, {true, false, 1, 0x01}, {false, true, 1, 0x08}, {true, true, 2, 0x09}};
  for (const Case& c : cases) {
    SetUsbIrSourceRunning(c.ir);
    SetCcdSourceRunning(c.ccd);
    EXPECT_EQ(ActiveSourceCount.load(), c.count) << c.ir << c.ccd;
    EXPECT_EQ(RunningSourceMask(), c.mask) << c.ir << c.ccd;
  }
  // Two sources starting and stopping together: whatever the interleaving,
  // the count read after both settle matches their flags.
  for (int round = 0; round < 200; ++round) {
    bool on = round % 2 == 0;
    std::atomic<int> go{0};
    auto writer = [&](void (*set)(bool)) {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      set(on);
    };
    std::thread a(writer, &SetUsbIrSourceRunning), b(writer, &SetCcdSourceRunning);
    a.join();
    b.join();
    ASSERT_EQ(ActiveSourceCount.load(), on ? 2 : 0) << "round " << round;
  }
  SetUsbIrSourceRunning(false);
  SetCcdSourceRunning(false);
}

}  // namespace
