#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Path.h"
#include "platform/Sync.h"
#include "platform/Tick.h"
#include "tests/platform/ThreadState.h"

namespace plat {
namespace {

using plattest::ThisThreadId;
using plattest::WaitAsleep;

TEST(TickTest, ElapsedAcrossTheWrap) {
  SetTickNow(0xFFFFFFF0u);
  uint32_t before = GetTickCount();
  AdvanceTick(40);
  uint32_t after = GetTickCount();
  EXPECT_LT(after, before);  // wrapped
  int32_t e = TickElapsed(after, before);
  EXPECT_GE(e, 40);
  EXPECT_LT(e, 1040);
  EXPECT_LT(TickElapsed(before, after), 0);  // a stamp after the reference is not elapsed
  const struct {
    uint32_t now, since;
    int32_t elapsed;
  } table[] = {{5, 0xFFFFFFFBu, 10}, {0, 0, 0}, {0x80000000u, 0, INT32_MIN}, {100, 200, -100}};
  for (const auto& t : table) EXPECT_EQ(TickElapsed(t.now, t.since), t.elapsed);
  SetTickNow(123456);
  uint32_t v = GetTickCount();
  EXPECT_GE(v, 123456u);
  EXPECT_LT(v, 123456u + 1000);
  AdvanceTick(-static_cast<int64_t>(v));
}

TEST(EventTest, ManualAndAutoReset) {
  Event manual(true, false), autoEv(false, true);
  EXPECT_EQ(manual.Wait(0), kWaitTimeout);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), kWaitObject0);
  EXPECT_EQ(manual.Wait(0), kWaitObject0);  // stays set
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());
  EXPECT_EQ(autoEv.Wait(0), kWaitObject0);  // initially set
  EXPECT_EQ(autoEv.Wait(0), kWaitTimeout);  // and consumed

  // One Set of an auto-reset event releases exactly one of two waiters.
  std::atomic<int> released{0};
  std::vector<std::atomic<pid_t>> tids(2);
  std::thread a([&] {
    tids[0] = ThisThreadId();
    released += autoEv.Wait(10000) == kWaitObject0;
  });
  std::thread b([&] {
    tids[1] = ThisThreadId();
    released += autoEv.Wait(10000) == kWaitObject0;
  });
  EXPECT_TRUE(WaitAsleep(tids));  // both are blocked in Wait()
  autoEv.Set();
  for (int i = 0; i < 1000 && released.load() == 0; ++i) Sleep(5);
  Sleep(30);  // time for a wrongly released second waiter to show
  EXPECT_EQ(released.load(), 1);
  autoEv.Set();  // now the other one
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

// Each Set of an auto-reset event releases one blocked waiter, also when
// the Sets come faster than the released threads wake up.
TEST(EventTest, EverySetReleasesAnotherWaiter) {
  for (int round = 0; round < 5; ++round) {
    Event ev(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    std::vector<std::atomic<pid_t>> tids(3);
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&, i] {
        tids[i] = ThisThreadId();
        released += ev.Wait(10000) == kWaitObject0;
      });
    EXPECT_TRUE(WaitAsleep(tids));  // all three are blocked in Wait()
    for (int i = 0; i < 3; ++i) ev.Set();
    for (auto& t : waiters) t.join();
    ASSERT_EQ(released.load(), 3) << "round " << round;
    EXPECT_FALSE(ev.IsSet());  // handed over, not left set
  }
}

TEST(EventTest, WaitForMultiple) {
  Event e0(true, false), e1(false, false), e2(true, false);
  Event* all[] = {&e0, &e1, &e2};
  EXPECT_EQ(WaitForMultiple(all, 3, false, 10), kWaitTimeout);
  e1.Set();
  EXPECT_EQ(WaitForMultiple(all, 3, false, 10), kWaitObject0 + 1);
  EXPECT_FALSE(e1.IsSet());  // auto-reset consumed
  e2.Set();
  e0.Set();
  EXPECT_EQ(WaitForMultiple(all, 3, false, 10), kWaitObject0);  // lowest index first
  EXPECT_EQ(WaitForMultiple(all, 3, true, 10), kWaitTimeout);   // e1 is not set
  std::thread setter([&] {
    Sleep(20);
    e1.Set();
  });
  EXPECT_EQ(WaitForMultiple(all, 3, true, 2000), kWaitObject0);
  setter.join();
  EXPECT_FALSE(e1.IsSet());
  EXPECT_TRUE(e0.IsSet());
  EXPECT_EQ(WaitForMultiple(all, 0, false, 10), kWaitFailed);
}

// Wait-all callers that list the same events in other orders, or one event
// twice, must not lock each other out.
TEST(EventTest, WaitAllInAnyOrder) {
  Event a(true, true), b(true, true);
  Event* ab[] = {&a, &b};
  Event* ba[] = {&b, &a};
  Event* aa[] = {&a, &a};
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        ok += WaitForMultiple(t % 2 ? ab : ba, 2, true, 1000) == kWaitObject0;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8000);
  EXPECT_EQ(WaitForMultiple(aa, 2, true, 100), kWaitObject0);
}

TEST(ThreadTest, StartJoinAndSelfRelease) {
  Thread t;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(t.Start("worker-with-a-long-name", [&] { ran = true; }));
  EXPECT_FALSE(t.Start("again", [] {}));
  t.Join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(t.Joinable());

  // A thread may drop its own Thread object (a restarted worker does).
  Event started(true, false), done(true, false);
  auto* self = new Thread;
  ASSERT_TRUE(self->Start("self", [&] {
    started.Wait();
    delete self;
    done.Set();
  }));
  started.Set();
  EXPECT_EQ(done.Wait(2000), kWaitObject0);
  EXPECT_GE(ProcessorCount(), 1);
  EXPECT_NE(CurrentThreadId(), 0u);
}

TEST(PathTest, SeparatorsAndAppFolder) {
  EXPECT_EQ(FixSeparators(std::string("Update\\UpdateFiles\\QIVService.exe")), "Update/UpdateFiles/QIVService.exe");
  EXPECT_EQ(FixSeparators(std::wstring(L"Data\\a")), L"Data/a");
  std::string app = AppFolder();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(app.back(), '/');
  std::string tmp = ::testing::TempDir() + "kvplat_path_" + std::to_string(getpid());
  std::system(("rm -rf '" + tmp + "'").c_str());
  SetAppFolder(tmp);
  EXPECT_EQ(AppFolder(), tmp + "/");
  EXPECT_TRUE(MakeDirs(AppFolder() + "DumpStack\\x"));
  EXPECT_TRUE(FolderExists(tmp + "/DumpStack/x"));
  EXPECT_FALSE(FileExists(tmp + "/DumpStack/x"));
  SetAppFolder("");
  EXPECT_EQ(AppFolder(), app);
  std::system(("rm -rf '" + tmp + "'").c_str());
}

}  // namespace
}  // namespace plat
