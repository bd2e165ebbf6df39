#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "pelidor/OverlayText.h"
#include "pelidor/Pelidor.h"
#include "platform/Window.h"

namespace {

constexpr int kW = 384, kH = 288;

std::vector<uint8_t> TwoHalves() {
  std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 4, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* q = &p[(static_cast<size_t>(y) * kW + x) * 4];
      if (x < kW / 2)
        q[2] = 200;  // red
      else
        q[0] = 200;  // blue
    }
  return p;
}

// Pixels of a surface region that are bright (the white overlay text).
int BrightPixels(const std::vector<uint8_t>& px, int w, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint8_t* q = &px[(static_cast<size_t>(y) * w + x) * 4];
      if (q[0] > 128 && q[1] > 128 && q[2] > 128) ++n;
    }
  return n;
}

TEST(PelidorPaintTest, ChannelPaintsItsWindowScaledWithOverlay) {
  ASSERT_FALSE(pelidor::OverlayFontPath().empty()) << "no overlay font installed";
  HWND wnd = plat::CreateMessageWindow("");
  ASSERT_TRUE(plat::SetWindowSize(wnd, 192, 144));
  int ch = CreateChannelByFile(-1, L"CCD-0:127.0.0.1:9905", 0);
  ASSERT_GT(ch, 0);
  ASSERT_EQ(0, SetChannelShowWnd(ch, wnd));
  const HDC dc = plat::GetWindowDC(wnd);
  std::vector<uint8_t> px;
  int w = 0, h = 0;

  // Idle: black with the centred overlay text.
  ASSERT_EQ(0, SetChannelMsg(ch, L"视频监控系统", 40, 700, 0xFFFFFF, 5));
  ASSERT_TRUE(plat::ReadSurface(dc, &px, &w, &h));
  EXPECT_GT(BrightPixels(px, w, 0, 50, w, 94), 200);
  EXPECT_EQ(BrightPixels(px, w, 0, 0, w, 20), 0);

  // A picture fills the window, scaled; the overlay stays on top.
  auto pic = TwoHalves();
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), static_cast<int>(pic.size()), 0));
  ASSERT_TRUE(plat::ReadSurface(dc, &px, &w, &h));
  EXPECT_EQ(px[(5 * 192 + 5) * 4 + 2], 200);
  EXPECT_EQ(px[(140 * 192 + 186) * 4 + 0], 200);
  EXPECT_GT(BrightPixels(px, w, 0, 50, w, 94), 200);

  // Clearing the overlay leaves the bare picture; a resize repaints at the new size.
  ASSERT_EQ(0, SetChannelMsg(ch, nullptr, 20, 700, 0xFFFFFF, 5));
  ASSERT_TRUE(plat::ReadSurface(dc, &px, &w, &h));
  EXPECT_EQ(BrightPixels(px, w, 0, 0, w, h), 0);
  ASSERT_TRUE(plat::SetWindowSize(wnd, 100, 50));
  ASSERT_EQ(0, ResizeChannel(ch, 100, 50));
  ASSERT_EQ(0, DrawChannel(ch));
  ASSERT_TRUE(plat::ReadSurface(dc, &px, &w, &h));
  ASSERT_EQ(w, 100);
  EXPECT_EQ(px[(49 * 100 + 0) * 4 + 2], 200);
  EXPECT_EQ(px[(0 * 100 + 99) * 4 + 0], 200);

  // A foreign surface gets the same picture.
  HDC mem = plat::CreateSurfaceDC(8, 4);
  ASSERT_EQ(0, DrawChannelToDC(ch, mem));
  ASSERT_TRUE(plat::ReadSurface(mem, &px, &w, &h));
  EXPECT_EQ(px[(0 * 8 + 0) * 4 + 2], 200);
  EXPECT_EQ(px[(3 * 8 + 7) * 4 + 0], 200);
  plat::DeleteSurfaceDC(mem);

  CloseChannel(ch);
  plat::DestroyMessageWindow(wnd);
}

TEST(PelidorPaintTest, OverlayTextStaysInsideTheSurface) {
  // Texts wider and taller than the surface, at every position code, clip.
  std::vector<uint8_t> px(20 * 10 * 4, 0);
  const int positions[] = {0, 5, 9, -1};
  for (int pos : positions) {
    EXPECT_TRUE(pelidor::DrawOverlayText(px.data(), 20, 10, L"视频设备正在连接中...", 40, 700, 0x00FFFF, pos));
    EXPECT_TRUE(pelidor::DrawOverlayText(px.data(), 20, 10, L"", 40, 400, 0, pos));
    EXPECT_TRUE(pelidor::DrawOverlayText(px.data(), 20, 10, L"x", 0, 400, 0, pos));
  }
}

}  // namespace
