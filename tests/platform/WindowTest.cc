#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Sync.h"
#include "platform/Tick.h"
#include "platform/Window.h"
#include "tests/platform/ThreadState.h"

namespace plat {
namespace {

TEST(WindowTest, FindPostAndGet) {
  HWND w = CreateMessageWindow("QIV_SERVICE_CTRL_WND");
  ASSERT_NE(w, 0);
  HWND other = CreateMessageWindow("");
  EXPECT_NE(other, w);
  EXPECT_EQ(FindWindowByTitle("QIV_SERVICE_CTRL_WND"), w);
  EXPECT_EQ(FindWindowByTitle("qiv_service_ctrl_wnd"), 0);
  EXPECT_EQ(FindWindowByTitle("nobody"), 0);

  const UINT msgs[] = {6035, 6134, 6038};
  for (UINT m : msgs) EXPECT_TRUE(PostMessage(w, m, 0, 0));
  EXPECT_TRUE(PostMessage(w, kWmUser + 1, 42, -7));
  WindowMessage got{};
  for (UINT m : msgs) {
    ASSERT_TRUE(GetWindowMessage(w, &got, 100));
    EXPECT_EQ(got.hwnd, w);
    EXPECT_EQ(got.msg, m);
    EXPECT_EQ(got.wParam, 0u);
    EXPECT_EQ(got.lParam, 0);
  }
  ASSERT_TRUE(GetWindowMessage(w, &got, 100));
  EXPECT_EQ(got.wParam, 42u);
  EXPECT_EQ(got.lParam, -7);
  EXPECT_FALSE(GetWindowMessage(w, &got, 20));
  EXPECT_FALSE(GetWindowMessage(other, &got, 0));

  // A handler runs on the poster's thread instead of queueing.
  std::vector<UINT> handled;
  SetWindowHandler(other, [&](const WindowMessage& m) { handled.push_back(m.msg); });
  EXPECT_TRUE(PostMessage(other, 6038, 0, 0));
  EXPECT_EQ(handled, std::vector<UINT>{6038});
  SetWindowHandler(other, nullptr);

  // Destroying wakes a waiter; the window is gone afterwards.
  std::vector<std::atomic<pid_t>> waiterTid(1);
  std::thread waiter([&] {
    waiterTid[0] = plattest::ThisThreadId();
    EXPECT_FALSE(GetWindowMessage(w, &got, kInfinite));
  });
  EXPECT_TRUE(plattest::WaitAsleep(waiterTid));
  DestroyMessageWindow(w);
  waiter.join();
  EXPECT_FALSE(PostMessage(w, 6035, 0, 0));
  EXPECT_EQ(FindWindowByTitle("QIV_SERVICE_CTRL_WND"), 0);
  HWND again = CreateMessageWindow("QIV_SERVICE_CTRL_WND");
  EXPECT_NE(again, w);  // never reused
  DestroyMessageWindow(again);
  DestroyMessageWindow(other);
}

// A main loop that waits on the message descriptor alone loses no message
// that another thread posts while it pumps. The poster sends short bursts and
// waits for each to run, so that a burst's last post often lands while the
// pump is busy with the ones before it.
TEST(WindowTest, APumpWaitingOnTheDescriptorMissesNoPost) {
  HWND w = CreateMessageWindow("");
  ASSERT_NE(w, 0);
  constexpr int kBursts = 3000;
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  SetWindowProc(w, [&](HWND, UINT, WPARAM, LPARAM) -> LPARAM {
    ++ran;
    return 0;
  });
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int b = 0; b < kBursts && !stop; ++b) {
      for (int k = 0; k <= b % 3; ++k) {
        EXPECT_TRUE(PostMessage(w, kWmUser + 2, static_cast<WPARAM>(posted.load()), 0));
        ++posted;
      }
      while (ran < posted && !stop) std::this_thread::yield();
    }
    stop = true;
    ++posted;
    EXPECT_TRUE(PostMessage(w, kWmUser + 2, 0, 0));  // wakes the pump for the end
  });
  bool stalled = false;
  while (!stop) {
    pollfd p{WindowMessageFd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) == 0 && ran < posted) {  // a message waits without its signal
      stalled = true;
      stop = true;
      break;
    }
    PumpWindowMessages(0);
  }
  poster.join();
  EXPECT_FALSE(stalled) << ran << " of " << posted << " messages ran before the stall";
  PumpWindowMessages(0);
  EXPECT_EQ(ran, posted.load());
  DestroyMessageWindow(w);
}

}  // namespace
}  // namespace plat
