#include "pelidor/PelidorTest.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pelidor/Pelidor.h"
#include "pelidor/PelidorSim.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/Window.h"

namespace {

// The size that channels of kind 1, 2 and 4 report before any picture has arrived, and the size of
// the simulated camera's frames.
constexpr int kW = 384, kH = 288;
constexpr int kPictureBytes = kW * kH * 4;  // 442368

// A BGRx picture whose pixel (x, y) is fn(x, y) = {B, G, R}.
template <typename Fn>
std::vector<uint8_t> MakePicture(int w, int h, Fn fn) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The cast comes first so that the whole index is computed in size_t. With w = 384, pixel
      // (1, 1) starts at byte (384 + 1) * 4 = 1540.
      uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
      auto c = fn(x, y);
      q[0] = c[0];
      q[1] = c[1];
      q[2] = c[2];
      // Tests compare whole buffers, so this byte has to come back as 0 too. Rendered raw frames
      // differ here: their fourth byte is 0xFF.
      q[3] = 0;
    }
  return p;
}

// Raw IR frame: {tick, value} prefix and little-endian samples.
std::vector<uint8_t> MakeRawFrame(int w, int h, uint32_t tick, uint32_t value, uint16_t (*sample)(int, int, int, int)) {
  // 8 prefix bytes and 2 bytes per sample, so a 384 x 288 frame is 8 + 221184 = 221192 bytes. The
  // channel works out the geometry from this length, as the prefix carries no size.
  std::vector<uint8_t> f(8 + static_cast<size_t>(w) * h * 2);
  // The prefix is copied in the host's byte order, while the samples below are split by hand, low
  // byte first.
  std::memcpy(&f[0], &tick, 4);
  std::memcpy(&f[4], &value, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint16_t v = sample(x, y, w, h);
      size_t o = 8 + (static_cast<size_t>(y) * w + x) * 2;
      f[o] = static_cast<uint8_t>(v);
      f[o + 1] = static_cast<uint8_t>(v >> 8);
    }
  return f;
}

// Rises linearly from 1000 at the first sample to 1000 + 59000 = 60000 at the last, which still
// fits 16 bits. The LL matters: 110591 * 59000 is about 6.5 billion and would overflow a 32-bit
// int. The frame needs at least two samples, or the divisor is zero.
uint16_t Ramp(int x, int y, int w, int h) { return static_cast<uint16_t>(1000 + (y * w + x) * 59000LL / (w * h - 1)); }

// Asks for the size with a null buffer, then fetches that many bytes. The result is empty both
// when there is no picture (0) and on an error (-1). The two calls are separate, so use it while
// no other thread can change the picture size in between.
std::vector<uint8_t> Current(int ch) {
  int n = GetChannelOrgRGB(ch, nullptr, 0);
  std::vector<uint8_t> out(n > 0 ? n : 0);
  if (n > 0) {
    EXPECT_EQ(n, GetChannelOrgRGB(ch, out.data(), n));
  }
  return out;
}

PelidorTestChannelState State(int ch) {
  PelidorTestChannelState s{};
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(0, PelidorTestGetState(ch, &s));
  return s;
}

std::string TempDir() {
  // The static initialiser runs once per process, so old files are wiped on the first call and
  // later calls keep what the test has already written. The path ends in a slash, so callers
  // append a file name directly.
  static std::string dir = [] {
    std::string d = "/tmp/pelidor_test_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(d);  // a leftover of an earlier run with the same pid
    return d;
  }();
  plat::MakeDirs(dir);  // again after a test removed it
  return dir;
}

// Polls pred on the calling thread about every 2 ms. pred is tried before the deadline is looked
// at, so a condition that already holds succeeds even with ms = 0. A timeout is reported by the
// return value alone, which callers must assert on.
template <typename Pred>
bool WaitFor(Pred pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(PelidorChannel, HandlesComeFromACounterAndAreNeverReused) {
  int a = CreateChannel(kPelidorKindCcdPicture, 1, 0);
  ASSERT_GT(a, 0);
  EXPECT_EQ(0, CloseChannel(a));
  // Created after a was closed, so b > a shows that a freed handle is not handed out again. Calls
  // with the old handle must then fail and not land on the new channel.
  int b = CreateChannelByFile(-1, L"CCD-0:127.0.0.1:9905", 0);
  EXPECT_GT(b, a);
  EXPECT_EQ(-1, CloseChannel(a));
  int kind = 0;
  EXPECT_EQ(-1, MediaGetFrameType(a, &kind));
  EXPECT_EQ(-1, MediaSetFrameData(a, "abcd", 4, 0));
  EXPECT_EQ(0, MediaGetFrameType(b, &kind));
  EXPECT_EQ(kPelidorKindCcdPicture, kind);
  EXPECT_EQ(0, CloseChannel(b));
  EXPECT_EQ(-1, CreateChannel(0, 1, 0));
  EXPECT_EQ(-1, CreateChannelByFile(-1, nullptr, 0));
  EXPECT_EQ(-1, DrawChannel(0));
  EXPECT_EQ(-1, DrawChannel(-3));
}

TEST(PelidorChannel, OriginalSizeBeforeTheFirstPictureFollowsTheKind) {
  struct Case {
    int kind, w, h, rc;
  } cases[] = {{1, 384, 288, 0}, {2, 384, 288, 0}, {4, 384, 288, 0}, {16, 384, 576, 0}, {3, 7, 9, -1}};
  int ch = CreateChannel(1, 1, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(0, MediaSetFrameType(ch, c.kind));
    // 7 and 9 are also what the kind 3 row expects: that kind can be set, but asking for its size
    // fails and must leave both outputs untouched.
    int w = 7, h = 9;
    EXPECT_EQ(c.rc, GetChannelOriginalSize(ch, &w, &h)) << c.kind;
    EXPECT_EQ(c.w, w) << c.kind;
    EXPECT_EQ(c.h, h) << c.kind;
  }
  // Having no picture yet is reported as size 0, not as the error -1.
  EXPECT_EQ(0, GetChannelOrgRGB(ch, nullptr, 0));
  CloseChannel(ch);
}

TEST(PelidorFrames, RawIrFrameRendersInFalseColourFromMinimumToMaximum) {
  int ch = CreateChannel(kPelidorKindRawIr, 15, 0);
  std::vector<uint8_t> f = MakeRawFrame(kW, kH, 0x1234, 0x3F800000, Ramp);
  ASSERT_EQ(221192u, f.size());
  ASSERT_EQ(0, MediaSetFrameData(ch, f.data(), static_cast<int>(f.size()), 0x1234));
  std::vector<uint8_t> pic = Current(ch);
  ASSERT_EQ(static_cast<size_t>(kPictureBytes), pic.size());
  const uint8_t black[4] = {0x00, 0x00, 0x00, 0xFF}, white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The ramp's lowest sample, 1000, maps to black and its highest, 60000, to white: the scale is
  // stretched between the frame's own extremes, not over the full 16-bit range.
  EXPECT_EQ(0, std::memcmp(&pic[0], black, 4));
  EXPECT_EQ(0, std::memcmp(&pic[pic.size() - 4], white, 4));
  // Brightness grows with the sample along the ramp.
  int prev = -1, drops = 0;
  // Looks at 111 of the 110592 pixels. The step of 997 is no multiple of the row length, so the
  // probes move across the columns instead of staying in one.
  for (size_t i = 0; i < pic.size(); i += 4 * 997) {
    int lum = pic[i] + pic[i + 1] + pic[i + 2];
    if (lum < prev - 2) ++drops;  // rounding of the palette steps
    prev = lum;
  }
  EXPECT_EQ(0, drops);
  int w = 0, h = 0;
  EXPECT_EQ(0, GetChannelOriginalSize(ch, &w, &h));
  EXPECT_EQ(kW, w);
  EXPECT_EQ(kH, h);

  // The prefix and stamp reach the channel unchanged.
  std::vector<uint8_t> last(f.size());
  // The return value is the number of bytes in the stored frame, prefix included.
  EXPECT_EQ(static_cast<int>(f.size()), PelidorTestGetLastFrame(ch, last.data(), static_cast<int>(last.size())));
  EXPECT_EQ(f, last);
  EXPECT_EQ(0x1234u, State(ch).lastFrameStamp);

  // A flat frame renders black.
  std::vector<uint8_t> flat = MakeRawFrame(kW, kH, 0, 0, [](int, int, int, int) -> uint16_t { return 5000; });
  // Minimum and maximum are equal here, so the range to stretch over is zero; the renderer has to
  // cope with that without dividing by it.
  ASSERT_EQ(0, MediaSetFrameData(ch, flat.data(), static_cast<int>(flat.size()), 1));
  pic = Current(ch);
  // Byte 221184 is the start of pixel 55296, the first one of row 144, halfway down the picture.
  EXPECT_EQ(0, std::memcmp(&pic[kPictureBytes / 2], black, 4));
  CloseChannel(ch);
}

TEST(PelidorFrames, FrameGeometryComesFromTheLength) {
  struct Case {
    int kind;
    int length;
    int rc, w, h;  // expected size afterwards
  } cases[] = {
      {1, 8 + 384 * 288 * 2, 0, 384, 288}, {1, 8 + 640 * 480 * 2, 0, 640, 480}, {1, 8, -1, 0, 0},
      {1, 8 + 221183, -1, 0, 0},           {4, 384 * 288 * 4, 0, 384, 288},     {2, 320 * 240 * 4, 0, 320, 240},
      {16, 384 * 576 * 4, 0, 384, 576},    {4, 384 * 10 * 4, 0, 384, 10},       {4, 1001, -1, 0, 0},
      {2, 7 * 13 * 4, -1, 0, 0},
  };
  // Each row gets a fresh channel, so a size of 0 x 0 shows that the frame set no picture. Kind 1
  // lengths count 8 prefix bytes plus 2 per sample, the other kinds 4 per pixel. A length of 384 *
  // 10 * 4 is taken as ten rows of 384, whereas 7 * 13 * 4 = 364 bytes is a whole number of pixels
  // but matches no accepted size.
  for (const Case& c : cases) {
    int ch = CreateChannel(c.kind, 1, 0);
    std::vector<uint8_t> data(c.length, 0x40);
    EXPECT_EQ(c.rc, MediaSetFrameData(ch, data.data(), c.length, 7)) << c.kind << " " << c.length;
    PelidorTestChannelState s = State(ch);
    EXPECT_EQ(c.w, s.width) << c.length;
    EXPECT_EQ(c.h, s.height) << c.length;
    // A refused frame still counts as pushed and its length is still recorded, so these two fields
    // describe what arrived, not what was decoded.
    EXPECT_EQ(1u, s.framesPushed);
    EXPECT_EQ(c.length, s.lastFrameLength);
    CloseChannel(ch);
  }
}

TEST(PelidorFrames, PictureRoundTripThroughGetChannelOrgRGB) {
  int ch = CreateChannel(kPelidorKindCcdPicture, 1, 0);
  auto pic = MakePicture(kW, kH, [](int x, int y) {
    // The channels depend on x and y in different ways, so swapped channels, exchanged axes or
    // shifted rows would show. The casts keep the low 8 bits: x = 300 is stored as 44.
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y)};
  });
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 99));
  EXPECT_EQ(kPictureBytes, GetChannelOrgRGB(ch, nullptr, 0));
  std::vector<uint8_t> out(kPictureBytes);
  EXPECT_EQ(kPictureBytes, GetChannelOrgRGB(ch, out.data(), kPictureBytes));
  EXPECT_EQ(pic, out);
  // A buffer that cannot hold the picture gets nothing.
  std::vector<uint8_t> small(100, 0xEE);
  EXPECT_EQ(-1, GetChannelOrgRGB(ch, small.data(), 100));
  EXPECT_EQ(std::vector<uint8_t>(100, 0xEE), small);
  // A frame that fits no size leaves the picture as it was.
  EXPECT_EQ(-1, MediaSetFrameData(ch, pic.data(), 1001, 100));
  EXPECT_EQ(kPictureBytes, GetChannelOrgRGB(ch, out.data(), kPictureBytes));
  EXPECT_EQ(pic, out);
  CloseChannel(ch);
}

TEST(PelidorFrames, RegisteredBufferGetsEveryPictureAndIsNeverOverrun) {
  int ch = CreateChannel(kPelidorKindCcdPicture, 1, 0);
  auto pic = MakePicture(kW, kH, [](int x, int y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 2), 3};
  });
  // Small buffer followed by guard bytes.
  std::vector<uint8_t> mem(1000 + 64, 0xAB);
  // 1000 bytes hold 250 pixels, far less than the picture.
  ASSERT_EQ(0, SetChannelOrgRealRGBBuf(ch, mem.data(), 1000));
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 1));
  // A registered buffer that is too small receives as much of the picture as fits, unlike
  // GetChannelOrgRGB, which refuses a small buffer outright.
  EXPECT_TRUE(std::equal(pic.begin(), pic.begin() + 1000, mem.begin()));
  EXPECT_EQ(std::vector<uint8_t>(64, 0xAB), std::vector<uint8_t>(mem.begin() + 1000, mem.end()));

  // Full-size buffer, then detached: later pictures leave it alone.
  std::vector<uint8_t> full(kPictureBytes, 0);
  // Registering a second buffer replaces the first; no detach is needed in between.
  ASSERT_EQ(0, SetChannelOrgRealRGBBuf(ch, full.data(), kPictureBytes));
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 2));
  EXPECT_EQ(pic, full);
  ASSERT_EQ(0, SetChannelOrgRealRGBBuf(ch, nullptr, 0));
  std::vector<uint8_t> black(kPictureBytes, 0);
  // The picture is all zeros, so if the channel still wrote to the old buffer, the comparison
  // below would fail.
  ASSERT_EQ(0, MediaSetFrameData(ch, black.data(), kPictureBytes, 0));
  EXPECT_EQ(pic, full);

  // Raw frames are copied out rendered, 4 bytes a pixel.
  int ir = CreateChannel(kPelidorKindRawIr, 1, 0);
  // The raw frame has 221192 bytes, but its rendered picture needs 442368. The 16 extra bytes
  // behind that are guards.
  std::vector<uint8_t> irBuf(kPictureBytes + 16, 0x55);
  ASSERT_EQ(0, SetChannelOrgRealRGBBuf(ir, irBuf.data(), kPictureBytes));
  auto raw = MakeRawFrame(kW, kH, 0, 0, Ramp);
  ASSERT_EQ(0, MediaSetFrameData(ir, raw.data(), static_cast<int>(raw.size()), 0));
  EXPECT_EQ(Current(ir), std::vector<uint8_t>(irBuf.begin(), irBuf.begin() + kPictureBytes));
  EXPECT_EQ(std::vector<uint8_t>(16, 0x55), std::vector<uint8_t>(irBuf.begin() + kPictureBytes, irBuf.end()));
  // irBuf is still registered at this point, so the channel has to be closed before the vector
  // goes out of scope.
  CloseChannel(ir);
  CloseChannel(ch);
}

TEST(PelidorFrames, DetachDuringPushesWaitsForTheCopy) {
  int ch = CreateChannel(kPelidorKindIrPicture, 1, 0);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    std::vector<uint8_t> pic(kPictureBytes, 0x11);
    // A pause between pushes: back to back, the pusher takes the channel's
    // lock again before the waiting detach gets it, for ever.
    while (!stop.load()) {
      MediaSetFrameData(ch, pic.data(), kPictureBytes, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  auto start = std::chrono::steady_clock::now();
  // Runs at least 60 rounds, then goes on until 20 pictures have been decoded or 5 seconds have
  // passed. Without the second part a slow pusher could leave the rounds with hardly any copy to
  // collide with.
  for (int i = 0;
       i < 60 || (State(ch).picturesDecoded < 20 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
       ++i) {
    auto* buf = new uint8_t[kPictureBytes];
    ASSERT_EQ(0, SetChannelOrgRealRGBBuf(ch, buf, kPictureBytes));
    // Gives the pusher a chance to start copying into buf, so that the detach below can meet a
    // copy in progress.
    std::this_thread::yield();
    ASSERT_EQ(0, SetChannelOrgRealRGBBuf(ch, nullptr, 0));
    delete[] buf;  // the sanitizers catch a copy after the detach
  }
  stop = true;
  pusher.join();
  EXPECT_GE(State(ch).picturesDecoded, 20u);
  CloseChannel(ch);
}

// Snapshot files read back.
std::vector<uint8_t> ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
  // vector, which the caller's size check catches.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// BGR pixels of a GIF's first image.
cv::Mat ReadGif(const std::string& path) {
  int err = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &err);
  // Failure to open or decode gives an empty Mat, the same signal as cv::imread, so the caller
  // checks both readers in one way.
  if (!gif) return cv::Mat();
  cv::Mat out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    const SavedImage& im = gif->SavedImages[0];
    // In GIF an image's own colour table takes precedence over the file's global one.
    ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
    out.create(im.ImageDesc.Height, im.ImageDesc.Width, CV_8UC3);
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x) {
        const GifColorType& c = map->Colors[im.RasterBits[y * out.cols + x]];
        // Stored as B, G, R to match the channel order of cv::imread.
        out.at<cv::Vec3b>(y, x) = cv::Vec3b(c.Blue, c.Green, c.Red);
      }
  }
  // Closing frees the raster and the colour tables, so the pixels must have been copied out by
  // now.
  DGifCloseFile(gif, &err);
  return out;
}

TEST(PelidorSnapshot, WritesEachFormatByExtension) {
  // Four solid blocks: blue, green, red, white.
  const int w = 320, h = 240;
  auto colour = [](int x, int y) -> std::array<uint8_t, 3> {
    // Four flat colours fit a GIF palette exactly, which is why that format can be held to a
    // tolerance of 0.
    if (y < 120) return x < 160 ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 255, 0};
    return x < 160 ? std::array<uint8_t, 3>{0, 0, 255} : std::array<uint8_t, 3>{255, 255, 255};
  };
  auto pic = MakePicture(w, h, colour);
  int ch = CreateChannel(kPelidorKindCcdPicture, 1, 0);
  EXPECT_EQ(-1, SnapChannel(ch, (plat::Utf8ToWide(TempDir()) + L"none.png").c_str()));  // no picture yet
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), static_cast<int>(pic.size()), 0));

  struct Case {
    const wchar_t* name;
    int tolerance;  // per channel; -1: raw .qiv check
  } cases[] = {{L"snap.jpg", 12}, {L"snap.JPEG", 12}, {L"snap.bmp", 0},
               {L"snap.png", 0},  {L"snap.gif", 0},   {L"snap.qiv", -1}};
  for (const Case& c : cases) {
    // snap.JPEG next to snap.jpg checks that the case of the extension does not matter.
    std::wstring path = plat::Utf8ToWide(TempDir()) + c.name;
    ASSERT_EQ(0, SnapChannel(ch, path.c_str())) << plat::WideToUtf8(c.name);
    std::string p = plat::WideToUtf8(path);
    if (c.tolerance < 0) {
      std::vector<uint8_t> bytes = ReadFile(p);
      // Four magic bytes, then width and height as 32-bit little-endian numbers: 0x40 0x01 is 320
      // and 0xF0 is 240. The picture follows unchanged at 4 bytes a pixel, 12 + 307200 bytes in
      // all.
      const uint8_t header[12] = {'Q', 'I', 'V', '1', 0x40, 0x01, 0, 0, 0xF0, 0, 0, 0};
      ASSERT_EQ(12 + pic.size(), bytes.size());
      EXPECT_EQ(0, std::memcmp(bytes.data(), header, 12));
      EXPECT_TRUE(std::equal(pic.begin(), pic.end(), bytes.begin() + 12));
      continue;
    }
    // Comparing with a std::wstring compares the characters; two plain wchar_t pointers would
    // compare addresses. The GIF is read through giflib, the other formats through OpenCV.
    cv::Mat img = c.name == std::wstring(L"snap.gif") ? ReadGif(p) : cv::imread(p, cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty()) << p;
    ASSERT_EQ(w, img.cols);
    ASSERT_EQ(h, img.rows);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Block edges smear in JPEG; compare block interiors there.
        if (c.tolerance > 0 && (std::abs(x - 160) < 8 || std::abs(y - 120) < 8)) continue;
        auto want = colour(x, y);
        cv::Vec3b got = img.at<cv::Vec3b>(y, x);
        // Keeps the largest difference in any one channel, so a single wrong pixel fails a
        // lossless format.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
      }
    EXPECT_LE(worst, c.tolerance) << p;
  }

  // Unknown or missing extension: an error, no file.
  for (const wchar_t* bad : {L"snap.tif", L"snap", L"snap.qiv.txt"}) {
    // In snap.qiv.txt the last extension decides, so the .qiv in the middle does not make it
    // valid.
    std::wstring path = plat::Utf8ToWide(TempDir()) + bad;
    EXPECT_EQ(-1, SnapChannel(ch, path.c_str())) << plat::WideToUtf8(bad);
    EXPECT_FALSE(plat::FileExists(plat::WideToUtf8(path)));
  }
  EXPECT_EQ(-1, SnapChannel(ch, nullptr));
  // A snapshot does not create missing folders.
  EXPECT_EQ(-1, SnapChannel(ch, (plat::Utf8ToWide(TempDir()) + L"no/such/folder/x.png").c_str()));

  // Backslashes and wide names.
  plat::MakeDirs(TempDir() + "sub");
  // The backslash must act as a folder separator: the file is looked for below as sub/快照.qiv, not
  // under a name that contains a backslash.
  std::wstring win = plat::Utf8ToWide(TempDir()) + L"sub\\快照.qiv";
  EXPECT_EQ(0, SnapChannel(ch, win.c_str()));
  EXPECT_TRUE(plat::FileExists(TempDir() + "sub/快照.qiv"));
  CloseChannel(ch);
  std::filesystem::remove_all(TempDir());
}

TEST(PelidorChannel, OverlayIsSetReplacedAndRemoved) {
  int ch = CreateChannelByFile(-1, L"CCD-0:127.0.0.1:9905", 0);
  wchar_t text[64];
  EXPECT_EQ(-1, PelidorTestGetOverlayText(ch, text, 64));
  ASSERT_EQ(0, SetChannelMsg(ch, L"视频监控系统", 40, 700, 0xFFFFFF, 5));
  // The count is in characters, without the terminator.
  EXPECT_EQ(6, PelidorTestGetOverlayText(ch, text, 64));
  EXPECT_EQ(std::wstring(L"视频监控系统"), text);
  PelidorTestChannelState s = State(ch);
  EXPECT_EQ(1, s.hasOverlay);
  EXPECT_EQ(40, s.overlayFontHeight);
  EXPECT_EQ(700, s.overlayFontWeight);
  EXPECT_EQ(0xFFFFFFu, s.overlayColour);
  EXPECT_EQ(5, s.overlayPosition);
  ASSERT_EQ(0, SetChannelMsg(ch, L"视频设备正在连接中...", 20, 700, 0xFFFFFF, 5));
  // The comma operator makes the fetch run first, so the comparison sees the newly filled text and
  // not the earlier message.
  EXPECT_EQ(std::wstring(L"视频设备正在连接中..."), (PelidorTestGetOverlayText(ch, text, 64), text));
  EXPECT_EQ(20, State(ch).overlayFontHeight);
  // A null text removes the overlay, even though the other arguments are valid.
  ASSERT_EQ(0, SetChannelMsg(ch, nullptr, 20, 700, 0xFFFFFF, 5));
  EXPECT_EQ(-1, PelidorTestGetOverlayText(ch, text, 64));
  EXPECT_EQ(0, State(ch).hasOverlay);
  CloseChannel(ch);
}

TEST(PelidorChannel, ReadyMessageIsPostedOnceWhenThePictureStarts) {
  HWND wnd = plat::CreateMessageWindow("");
  int ch = CreateChannelByFile(-1, L"CCD-0:127.0.0.1:9905", 0);
  std::vector<uint8_t> pic(kPictureBytes, 0);
  // A picture before the message window is known posts nothing.
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 0));
  ASSERT_EQ(0, AddChannelMsgHandler(ch, wnd));
  // The picture pushed before the handler was set must not use up the message: these three pushes
  // still produce one, and the second GetWindowMessage below finds nothing more.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, i));
  plat::WindowMessage m{};
  ASSERT_TRUE(plat::GetWindowMessage(wnd, &m, 0));
  EXPECT_EQ(wnd, m.hwnd);
  EXPECT_EQ(0x4ACu, m.msg);
  EXPECT_EQ(static_cast<WPARAM>(ch), m.wParam);
  EXPECT_FALSE(plat::GetWindowMessage(wnd, &m, 0));
  // A new stream (new frame type) starts again.
  ASSERT_EQ(0, MediaSetFrameType(ch, kPelidorKindIrPicture));
  // Changing the frame type posts nothing by itself; the next picture does, and the one after it
  // stays silent. That makes two posts in all.
  EXPECT_FALSE(plat::GetWindowMessage(wnd, &m, 0));
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 5));
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 6));
  ASSERT_TRUE(plat::GetWindowMessage(wnd, &m, 0));
  EXPECT_EQ(0x4ACu, m.msg);
  EXPECT_FALSE(plat::GetWindowMessage(wnd, &m, 0));
  EXPECT_EQ(2u, State(ch).readyPosts);
  CloseChannel(ch);
  plat::DestroyMessageWindow(wnd);
}

TEST(PelidorChannel, SettersAreKeptAndReported) {
  int ch = CreateChannelByFile(-1, L"CCD-0:127.0.0.1:9905", 0);
  EXPECT_EQ(0, SetChannelShowWnd(ch, 17));
  EXPECT_EQ(0, ResizeChannel(ch, 640, 360));
  // The refused call must leave the earlier 640 x 360 in place, which is checked below. The same
  // holds for the frame rate of 0.0 and the earlier 25.0.
  EXPECT_EQ(-1, ResizeChannel(ch, -1, 10));
  EXPECT_EQ(0, MediaSetMachineType(ch, 9));
  EXPECT_EQ(0, MediaChannelSetFPS(ch, 25.0));
  EXPECT_EQ(-1, MediaChannelSetFPS(ch, 0.0));
  EXPECT_EQ(0, DrawChannel(ch));
  PelidorTestChannelState s = State(ch);
  EXPECT_EQ(17, s.showWnd);
  EXPECT_EQ(640, s.displayWidth);
  EXPECT_EQ(360, s.displayHeight);
  EXPECT_EQ(9, s.machineType);
  EXPECT_DOUBLE_EQ(25.0, s.fps);
  EXPECT_EQ(1u, s.drawCount);

  PelidorChannelInfo info{};
  ASSERT_EQ(0, GetChannelInfo(ch, &info));
  EXPECT_EQ(ch, info.channel);
  EXPECT_EQ(kPelidorKindCcdPicture, info.frameKind);
  // The info reports the picture size that goes with the kind, not the 640 x 360 display size set
  // above.
  EXPECT_EQ(384, info.width);
  EXPECT_EQ(288, info.height);
  EXPECT_EQ(0, info.isCamera);
  EXPECT_EQ(std::wstring(L"CCD-0:127.0.0.1:9905"), info.address);
  EXPECT_EQ(-1, GetChannelInfo(ch, nullptr));

  // Drawing into a device context scales the current picture into it.
  auto pic = MakePicture(kW, kH, [](int x, int) {
    return x < kW / 2 ? std::array<uint8_t, 3>{10, 20, 30} : std::array<uint8_t, 3>{40, 50, 60};
  });
  ASSERT_EQ(0, MediaSetFrameData(ch, pic.data(), kPictureBytes, 0));
  // Filled with 0xFF so that the fourth byte, expected to be 0, shows that the pixels were really
  // written.
  std::vector<uint8_t> dc(8 * 6 * 4, 0xFF);
  // Binds a made-up handle to the test's own 8 x 6 buffer. It is unbound again right after the
  // draw, so the handle does not outlive the memory behind it.
  PelidorTestAttachDC(0x5000, dc.data(), 8, 6);
  EXPECT_EQ(0, DrawChannelToDC(ch, 0x5000));
  PelidorTestAttachDC(0x5000, nullptr, 0, 0);
  const uint8_t left[4] = {10, 20, 30, 0}, right[4] = {40, 50, 60, 0};
  EXPECT_EQ(0, std::memcmp(&dc[0], left, 4));
  // Scaling 384 x 288 to 8 x 6 shrinks both sides by 48, so columns 0 to 3 come from the left half
  // and 4 to 7 from the right. Offset (5 * 8 + 7) * 4 = 188 is the last pixel.
  EXPECT_EQ(0, std::memcmp(&dc[(5 * 8 + 7) * 4], right, 4));
  EXPECT_EQ(-1, DrawChannelToDC(ch, 0));
  CloseChannel(ch);
}

// Simulated USB IR camera.
struct CameraProbe {
  // The callback is a plain function pointer without a context argument, so it reports through
  // static members. They are atomic because the camera thread writes them while the test reads
  // them.
  static std::atomic<int> frames;
  // Number of calls in progress: raised on entry and lowered as the last step before the return.
  // It must be 0 once CloseChannel has returned.
  static std::atomic<int> inside;
  static std::atomic<int> badArgs;
  static std::atomic<int> channel;
  static int OnFrame(int chan, const unsigned char* frame, float value, int bytes) {
    inside.fetch_add(1);
    // The callback gets 221184 bytes, the samples without the 8-byte prefix of a pushed raw frame.
    // Mismatches are counted here and checked later on the test's thread.
    if (chan != channel.load() || !frame || bytes != 384 * 288 * 2 || !(value > 0.f)) badArgs.fetch_add(1);
    // Stretches each call, which makes it more likely that CloseChannel arrives while one is
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    frames.fetch_add(1);
    inside.fetch_sub(1);
    return 1;
  }
};
std::atomic<int> CameraProbe::frames{0};
std::atomic<int> CameraProbe::inside{0};
std::atomic<int> CameraProbe::badArgs{0};
std::atomic<int> CameraProbe::channel{0};

TEST(PelidorCamera, DeliversFramesOnItsThreadAndStopsBeforeCloseReturns) {
  HWND wnd = plat::CreateMessageWindow("");
  // Compared again after the close, so the check does not depend on how many channels were open
  // before this test.
  const int openBefore = PelidorTestOpenChannelCount();
  int ch = CreateChannel(1, 15, 0);
  ASSERT_GT(ch, 0);
  // Set before the callback is registered, as the first call may come at once and compares its
  // handle with this value.
  CameraProbe::channel = ch;
  CameraProbe::frames = 0;
  ASSERT_EQ(0, AddChannelMsgHandler(ch, wnd));
  ASSERT_EQ(0, InitChannel(ch, L"ZEV:USB:9"));
  int w = 0, h = 0;
  ASSERT_EQ(0, GetChannelOriginalSize(ch, &w, &h));
  EXPECT_EQ(384, w);
  EXPECT_EQ(288, h);
  ASSERT_EQ(0, MediaSetFnRecvAdCallBack(ch, &CameraProbe::OnFrame));
  ASSERT_TRUE(WaitFor([] { return CameraProbe::frames.load() >= 3; }, 3000));
  EXPECT_EQ(0, CameraProbe::badArgs.load());
  EXPECT_EQ(1, State(ch).cameraRunning);
  // Its pictures reach the channel and start the picture once.
  EXPECT_EQ(kPictureBytes, GetChannelOrgRGB(ch, nullptr, 0));
  plat::WindowMessage m{};
  EXPECT_TRUE(plat::GetWindowMessage(wnd, &m, 1000));
  EXPECT_EQ(0x4ACu, m.msg);
  // At least three frames have been delivered by now, yet they caused a single message.
  EXPECT_FALSE(plat::GetWindowMessage(wnd, &m, 0));

  ASSERT_EQ(0, CloseChannel(ch));
  // Closing has to wait for a running callback, so none may be inside it here. The pause that
  // follows then shows that no further call starts.
  EXPECT_EQ(0, CameraProbe::inside.load());
  int after = CameraProbe::frames.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(after, CameraProbe::frames.load());
  EXPECT_EQ(openBefore, PelidorTestOpenChannelCount());
  plat::DestroyMessageWindow(wnd);
}

TEST(PelidorCamera, ActionsDataBinAndProfilerOption) {
  // Switched off before InitChannel so that no camera thread starts. Frames then come from
  // PelidorTestCameraStep, which makes the exact counts further down possible.
  PelidorTestSetCameraAutoRun(0);
  int ch = CreateChannel(1, 15, 0);
  ASSERT_EQ(0, InitChannel(ch, L"ZEV:USB:9"));
  EXPECT_EQ(0, State(ch).cameraRunning);
  for (int a : {1, 2, 3, 4}) EXPECT_EQ(0, MediaExecAction(ch, a)) << a;
  for (int a : {0, 5, -1}) EXPECT_EQ(-1, MediaExecAction(ch, a)) << a;
  // The refused actions 0, 5 and -1 change neither the last action nor the count, so both remain
  // at 4.
  EXPECT_EQ(4, State(ch).lastAction);
  EXPECT_EQ(4u, State(ch).actionCount);
  int other = CreateChannel(kPelidorKindCcdPicture, 1, 0);
  EXPECT_EQ(-1, MediaExecAction(other, 1));

  // The camera names no data-bin file until one is set.
  wchar_t path[260];
  EXPECT_EQ(-1, USBGetDataBinFile(ch, path, 260));
  ASSERT_EQ(0, SetChannelDataBin(ch, L"/opt/app/DATALOAD.BIN"));
  EXPECT_EQ(0, USBGetDataBinFile(ch, path, 260));
  EXPECT_EQ(std::wstring(L"/opt/app/DATALOAD.BIN"), path);
  EXPECT_EQ(-1, USBGetDataBinFile(ch, path, 5));  // does not fit
  EXPECT_EQ(-1, USBGetDataBinFile(other, path, 260));
  // Set before the next channel is initialised, since that camera is expected to name this file
  // without any call to SetChannelDataBin. The lower-case address checks that the case of the
  // prefix does not matter.
  PelidorTestSetCameraDataBin(L"/cam/own.bin");
  int named = CreateChannel(1, 15, 0);
  ASSERT_EQ(0, InitChannel(named, L"zev:usb:9"));
  EXPECT_EQ(0, USBGetDataBinFile(named, path, 260));
  EXPECT_EQ(std::wstring(L"/cam/own.bin"), path);
  PelidorTestSetCameraDataBin(nullptr);

  EXPECT_EQ(0, SetChannelLenAndAperture(ch, 2, 3));
  EXPECT_EQ(2, State(ch).lens);
  EXPECT_EQ(3, State(ch).aperture);

  // Bit 0 of the profiler option shows the camera picture.
  int opt = 0;
  ASSERT_EQ(0, MediaGetProfilerOption(ch, &opt));
  EXPECT_EQ(1, opt & 1);
  CameraProbe::channel = ch;
  CameraProbe::frames = 0;
  ASSERT_EQ(0, MediaSetFnRecvAdCallBack(ch, &CameraProbe::OnFrame));
  ASSERT_EQ(0, PelidorTestCameraStep(ch));
  std::vector<uint8_t> first = Current(ch);
  ASSERT_EQ(static_cast<size_t>(kPictureBytes), first.size());
  ASSERT_EQ(0, PelidorTestCameraStep(ch));
  std::vector<uint8_t> second = Current(ch);
  EXPECT_NE(first, second);  // the scene moves
  // Clears bit 0 and keeps the other option bits as they were read.
  ASSERT_EQ(0, MediaSetProfilerOption(ch, opt & ~1));
  ASSERT_EQ(0, PelidorTestCameraStep(ch));
  // With the bit off, a step leaves the picture alone, but the frame still reaches the callback
  // and the frame counter: both stand at 3 after three steps.
  EXPECT_EQ(second, Current(ch));
  EXPECT_EQ(3, CameraProbe::frames.load());
  EXPECT_EQ(0, CameraProbe::badArgs.load());
  EXPECT_EQ(3u, State(ch).cameraFrames);
  EXPECT_EQ(-1, PelidorTestCameraStep(other));

  CloseChannel(named);
  CloseChannel(other);
  CloseChannel(ch);
  PelidorTestSetCameraAutoRun(1);
}

// The camera sees the site from the simulated head's aim: 3 pixels a head
// unit, panning right moves the content left, tilting up moves it down.
struct AimProbe {
  static double pan, tilt;
  static std::vector<uint16_t> frame;
  static void Aim(void*, double* p, double* t) {
    *p = pan;
    *t = tilt;
  }
  static int OnFrame(int, const unsigned char* f, float, int bytes) {
    frame.assign(reinterpret_cast<const uint16_t*>(f), reinterpret_cast<const uint16_t*>(f) + bytes / 2);
    return 1;
  }
  static std::vector<uint16_t> At(int ch, double p, double t) {
    pan = p;
    tilt = t;
    PelidorTestCameraStep(ch);
    return frame;
  }
};
double AimProbe::pan = 0, AimProbe::tilt = 0;
std::vector<uint16_t> AimProbe::frame;

// Largest difference between frame b and frame a seen moved by (dx, dy),
// over the part both show.
int MovedDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int dx, int dy) {
  int worst = 0;
  for (int y = std::max(0, dy); y < 288 + std::min(0, dy); ++y)
    for (int x = std::max(0, dx); x < 384 + std::min(0, dx); ++x)
      worst = std::max(worst, std::abs(int(b[y * 384 + x]) - int(a[(y - dy) * 384 + (x - dx)])));
  return worst;
}

TEST(PelidorCamera, SeesTheSiteFromTheHeadsAim) {
  PelidorTestSetCameraAutoRun(0);
  int ch = CreateChannel(1, 15, 0);
  ASSERT_EQ(0, InitChannel(ch, L"ZEV:USB:9"));
  ASSERT_EQ(0, MediaSetFnRecvAdCallBack(ch, &AimProbe::OnFrame));
  PelidorSimSetAimSource(&AimProbe::Aim, nullptr);
  const std::vector<uint16_t> home = AimProbe::At(ch, 0, 0);
  ASSERT_EQ(home.size(), 384u * 288u);
  struct Case {
    double pan, tilt;
    int dx, dy;  // how the content moves in the picture
  } cases[] = {{10, 0, -30, 0}, {-4, 0, 12, 0}, {0, 10, 0, 30}, {0, -6, 0, -18}, {5, 5, -15, 15}};
  for (const Case& c : cases) {
    const std::vector<uint16_t> moved = AimProbe::At(ch, c.pan, c.tilt);
    double pan = 0, tilt = 0;
    PelidorSimGetAim(&pan, &tilt);
    EXPECT_EQ(pan, c.pan);
    EXPECT_EQ(tilt, c.tilt);
    // Equal but for the camera's noise of +-16 counts on each frame.
    EXPECT_LE(MovedDifference(home, moved, c.dx, c.dy), 32) << c.pan << "," << c.tilt;
    EXPECT_GT(MovedDifference(home, moved, 0, 0), 200) << "the picture did not move";
  }
  // The hot spots stay where they are in the site: a second frame from the
  // same aim shows the same picture.
  EXPECT_LE(MovedDifference(AimProbe::At(ch, 3, 2), AimProbe::At(ch, 3, 2), 0, 0), 32);
  PelidorSimSetAimSource(nullptr, nullptr);
  double pan = 1, tilt = 1;
  PelidorSimGetAim(&pan, &tilt);
  EXPECT_EQ(pan, 0.0);
  EXPECT_EQ(tilt, 0.0);
  CloseChannel(ch);
  PelidorTestSetCameraAutoRun(1);
}

TEST(PelidorCamera, CloseFromInsideTheCallbackDoesNotHang) {
  // Static, so that the callback can use them without a capture; a lambda with captures does not
  // convert to a function pointer.
  static std::atomic<int> closed{0};
  static std::atomic<int> chan{0};
  // Reset by hand, because statics keep their value when the test is repeated in one process.
  closed = 0;
  int ch = CreateChannel(1, 15, 0);
  chan = ch;
  ASSERT_EQ(0, InitChannel(ch, L"ZEV:USB:9"));
  ASSERT_EQ(0, MediaSetFnRecvAdCallBack(ch, [](int c, const unsigned char*, float, int) {
              // The flag is set after CloseChannel has returned 0 inside the callback. Waiting for
              // it therefore proves that the close did not wait for the very callback it was
              // called from.
              if (closed.load() == 0 && CloseChannel(chan.load()) == 0) closed = 1;
              return 0;
            }));
  ASSERT_TRUE(WaitFor([] { return closed.load() == 1; }, 3000));
  EXPECT_EQ(-1, CloseChannel(ch));
}

TEST(PelidorThreads, ChannelsTakeCallsFromManyThreadsAtOnce) {
  int ch = CreateChannel(kPelidorKindIrPicture, 1, 0);
  // Outlives the threads and the channel, so no copy can reach freed memory even if one is running
  // while the buffer is swapped.
  std::vector<uint8_t> reg(kPictureBytes);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> pic(kPictureBytes, static_cast<uint8_t>(t));
      // Two pushers of 40 frames each give the 80 expected at the end.
      for (int i = 0; i < 40; ++i) MediaSetFrameData(ch, pic.data(), kPictureBytes, i);
    });
  threads.emplace_back([&] {
    std::vector<uint8_t> out(kPictureBytes);
    while (!stop.load()) {
      // Results are not checked in this loop, as they depend on how the threads interleave; the
      // loop is there to overlap these calls with the pushes.
      GetChannelOrgRGB(ch, out.data(), kPictureBytes);
      SetChannelMsg(ch, L"x", 20, 700, 0xFFFFFF, 5);
      MediaChannelSetFPS(ch, 25.0);
      int w, h;
      GetChannelOriginalSize(ch, &w, &h);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      SetChannelOrgRealRGBBuf(ch, reg.data(), kPictureBytes);
      SetChannelOrgRealRGBBuf(ch, nullptr, 0);
    }
  });
  // The pushers end by themselves and are joined first. Setting stop earlier would let the other
  // two threads quit while frames were still being pushed.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  // A lower number would mean that two pushes updated the counter at the same time and one was
  // lost.
  EXPECT_EQ(80u, State(ch).framesPushed);
  EXPECT_EQ(0, CloseChannel(ch));
}

TEST(PelidorTestHooks, CallLogKeepsCallsAndArgumentsInOrderWhileOn) {
  auto log = [] {
    // The call with a null buffer returns the length without the terminator, so one more element
    // is needed.
    std::vector<wchar_t> buf(static_cast<size_t>(PelidorTestGetCallLog(nullptr, 0)) + 1);
    PelidorTestGetCallLog(buf.data(), static_cast<int>(buf.size()));
    return std::wstring(buf.data());
  };
  int ch = CreateChannel(4, 3, 0);
  ASSERT_GT(ch, 0);
  PelidorTestSetCallLog(1);
  const std::wstring c = std::to_wstring(ch);
  int w = 0;
  InitChannel(ch, L"CCD-1");
  ResizeChannel(ch, 640, -1);  // refused, still logged
  MediaChannelSetFPS(ch, 12.5);
  GetChannelOriginalSize(ch, &w, nullptr);
  SetChannelShowWnd(ch, 77);
  MediaSetFnRecvAdCallBack(ch, nullptr);
  // One line per call, in call order, with refused calls included. Pointers appear as ptr or null
  // and not as addresses, so the expected text is the same on every run.
  EXPECT_EQ(log(), L"InitChannel(" + c + L",\"CCD-1\")\n" + L"ResizeChannel(" + c + L",640,-1)\n" +
                       L"MediaChannelSetFPS(" + c + L",12.5)\n" + L"GetChannelOriginalSize(" + c + L",ptr,null)\n" +
                       L"SetChannelShowWnd(" + c + L",77)\n" + L"MediaSetFnRecvAdCallBack(" + c + L",null)\n");
  PelidorTestSetCallLog(0);
  CloseChannel(ch);
  // Switching the log off stops recording but does not empty it; the earlier lines remain until it
  // is switched on again.
  EXPECT_EQ(log().find(L"CloseChannel"), std::wstring::npos) << "off: nothing more is kept";
  PelidorTestSetCallLog(1);
  EXPECT_EQ(log(), L"") << "turning it on empties it";
  PelidorTestFailCreateChannel(1);
  EXPECT_EQ(CreateChannel(1, 15, 0), -1);
  int again = CreateChannel(1, 15, 0);
  EXPECT_GT(again, ch) << "only the next creation was refused";
  CloseChannel(again);
  // The refused creation is logged like the successful one. PelidorTestFailCreateChannel was also
  // called while the log was on and does not appear in it.
  EXPECT_EQ(log(), L"CreateChannel(1,15,0)\nCreateChannel(1,15,0)\nCloseChannel(" + std::to_wstring(again) + L")\n");
  PelidorTestSetCallLog(0);
}

}  // namespace
