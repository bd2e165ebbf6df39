// The USB IR camera channel over Pelidor's simulated camera: creation and
// its calls, raw frames into section 2, the show flag, the actions, and the
// record's life.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "devices/CCDMonitor.h"
#include "devices/CaptureExports.h"
#include "devices/CaptureHealth.h"
#include "devices/PTZControl.h"
#include "devices/UsbIrChannel.h"
#include "kvtool/SysUtil.h"
#include "messages/CLZW.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "pelidor/Pelidor.h"
#include "pelidor/PelidorTest.h"
#include "platform/Tick.h"
#include "platform/Window.h"
#include "tests/devices/CaptureTestUtil.h"
#include "tests/devices/SimLine.h"

namespace {

using captest::NextPeriod;
using devtest::Bytes;
using devtest::HexOf;

// Asks the library twice: the first call, with no buffer, gives the length, and the second fills a
// buffer one element longer, which leaves room for the terminator. The buffer starts zero-filled,
// and the returned string ends at its first zero.
std::wstring CallLog() {
  std::vector<wchar_t> buf(static_cast<size_t>(PelidorTestGetCallLog(nullptr, 0)) + 1);
  PelidorTestGetCallLog(buf.data(), static_cast<int>(buf.size()));
  return buf.data();
}

// The raw frame in section 2 of a slot, expanded; the value's bits.
Bytes ExpandSection2(FrameBuffer* slot, uint32_t* valueBits) {
  // Index 0 is what the tests call section 2. Bytes 4 to 7 hold the value and the compressed frame
  // starts at byte 8, so a section under 8 bytes gives an empty result and leaves *valueBits as it
  // was.
  const uint8_t* s = slot->Section(0);
  int len = slot->SectionLength(0);
  if (s == nullptr || len < 8) return {};
  std::memcpy(valueBits, s + 4, 4);
  // 300000 is also the longest length a test delivers, so a frame stored uncut would still expand
  // and show up as a wrong size.
  Bytes out(300000);
  int produced = 0;
  CLZW lzw;
  if (!lzw.Expand(s + 8, len - 8, out.data(), static_cast<int>(out.size()), produced)) return {};
  out.resize(static_cast<size_t>(produced));
  return out;
}

// The channel record, the camera settings and the source flags outlive a test, so SetUp and
// TearDown both put them back. A test has to close by hand just the channels that the record no
// longer holds.
class UsbIrChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captest::FreshConfig("usb");
    PelidorTestSetCameraAutoRun(0);  // frames by PelidorTestCameraStep
    PelidorTestSetCameraDataBin(nullptr);
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
    show_ = plat::CreateMessageWindow("usb show");
    msg_ = plat::CreateMessageWindow("usb msg");
    // This size comes back in the ResizeChannel line that the creation test expects.
    ASSERT_TRUE(plat::SetWindowSize(show_, 320, 240));
    // The tests compare with this count, not with zero, so a channel opened elsewhere does not
    // disturb them.
    channelsBefore_ = PelidorTestOpenChannelCount();
  }
  void TearDown() override {
    // The refused-creation test leaves the log on.
    PelidorTestSetCallLog(0);
    // Must come before FreeUsbIrChannel, which drops the record without closing its channel; in
    // the other order the count below would be one too high.
    USBCloseChannel();
    FreeUsbIrChannel();
    FreeCcdMonitor();
    FrameDispatcher::DestroyInstance();
    EXPECT_EQ(PelidorTestOpenChannelCount(), channelsBefore_) << "channel left open";
    PelidorTestSetCameraAutoRun(1);
    PelidorTestSetCameraDataBin(nullptr);
    plat::DestroyMessageWindow(show_);
    plat::DestroyMessageWindow(msg_);
    SetCcdSourceRunning(false);
    SetUsbIrSourceRunning(false);
  }
  static std::wstring N(intptr_t v) { return std::to_wstring(v); }
  // The slot the producers fill now (timer stopped).
  static FrameBuffer* CurrentSlot(FrameDispatcher& d) { return d.SlotAt(d.WriteIndex()); }

  HWND show_ = 0, msg_ = 0;
  int channelsBefore_ = 0;
};

TEST_F(UsbIrChannelTest, CreationCallsTheLibraryInOrder) {
  const std::wstring defaultBin = SysUtil::GetAppPath() + L"DATALOAD.BIN";
  struct {
    const wchar_t* cameraBin;  // the camera's own data-bin file, or none
    std::wstring want;
  } cases[] = {{nullptr, defaultBin}, {L"/cal/station7.bin", L"/cal/station7.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8(c.want));
    PelidorTestSetCameraDataBin(c.cameraBin);
    // The log is on just around the creation, so the queries and the close further down add
    // nothing to the text compared.
    PelidorTestSetCallLog(1);
    int ch = USBCreateChannel(show_, msg_);
    PelidorTestSetCallLog(0);
    ASSERT_GT(ch, 0);
    const std::wstring h = N(ch);
    // The whole log is compared as one string, so a missing, extra or reordered call fails the
    // test.
    std::wstring want = L"CreateChannel(1,15,0)\n"
                        L"AddChannelMsgHandler(" + h + L"," + N(msg_) + L")\n"
                        L"InitChannel(" + h + L",\"ZEV:USB:9\")\n"
                        L"USBGetDataBinFile(" + h + L",ptr,260)\n";
    // The default file is set just when the camera names none; with /cal/station7.bin this line
    // must be absent.
    if (c.cameraBin == nullptr) want += L"SetChannelDataBin(" + h + L",\"" + defaultBin + L"\")\n";
    want += L"GetChannelOriginalSize(" + h + L",ptr,ptr)\n"
            L"SetChannelLenAndAperture(" + h + L",0,0)\n"
            L"MediaChannelSetFPS(" + h + L",20)\n"
            L"SetChannelShowWnd(" + h + L"," + N(show_) + L")\n"
            L"MediaExecAction(" + h + L",4)\n"
            L"MediaSetFnRecvAdCallBack(" + h + L",ptr)\n"
            L"ResizeChannel(" + h + L",320,240)\n";
    EXPECT_EQ(plat::WideToUtf8(CallLog()), plat::WideToUtf8(want));

    wchar_t path[260] = {};
    EXPECT_EQ(USBGetDataBinPath(path, 260), 0);
    EXPECT_EQ(std::wstring(path), c.want);
    PelidorChannelInfo info{};
    EXPECT_EQ(USBGetChannelInfo(&info), 0);
    EXPECT_EQ(info.channel, ch);
    EXPECT_EQ(info.isCamera, 1);
    EXPECT_EQ(std::wstring(info.address), L"ZEV:USB:9");
    EXPECT_EQ(UsbIrChannel::Current()->FrameBytes(), 221184);
    EXPECT_TRUE(UsbIrSourceState().active);
    EXPECT_EQ(ActiveSourceCount.load(), 1);
    USBCloseChannel();
    EXPECT_EQ(ActiveSourceCount.load(), 0);
  }
}

TEST_F(UsbIrChannelTest, RefusedCreationStoresNothingAndSkipsTheResize) {
  PelidorTestSetCallLog(1);
  // One creation is refused: the two further down succeed without a reset.
  PelidorTestFailCreateChannel(1);
  EXPECT_EQ(USBCreateChannel(show_, msg_), -1);
  // A single line means that no message handler was added, no window was set and no resize was
  // asked for.
  EXPECT_EQ(CallLog(), L"CreateChannel(1,15,0)\n");
  EXPECT_EQ(UsbIrChannel::Current()->Channel(), 0);
  EXPECT_EQ(ActiveSourceCount.load(), 0);
  EXPECT_FALSE(UsbIrSourceState().active);
  // Without a channel the call fails before the null pointer matters.
  EXPECT_EQ(USBGetChannelInfo(nullptr), -1);
  wchar_t path[8];
  EXPECT_EQ(USBGetDataBinPath(path, 8), -1);

  // A second creation makes a second channel; the record keeps the newer.
  int first = USBCreateChannel(show_, msg_);
  int second = USBCreateChannel(show_, msg_);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  EXPECT_EQ(UsbIrChannel::Current()->Channel(), second);
  EXPECT_EQ(PelidorTestOpenChannelCount(), channelsBefore_ + 2);
  // Closes the newer channel, the one in the record. The first is still open, so one more than at
  // the start remains.
  USBCloseChannel();
  USBCloseChannel();  // the second changes nothing
  EXPECT_EQ(PelidorTestOpenChannelCount(), channelsBefore_ + 1);
  EXPECT_EQ(CloseChannel(first), 0);  // the host's duty
}

TEST_F(UsbIrChannelTest, RawFramesReachSection2NeverLongerThanDelivered) {
  SetCcdSourceRunning(false);
  auto d = FrameDispatcher::GetInstance();
  int ch = USBCreateChannel(show_, msg_);
  ASSERT_GT(ch, 0);
  // The camera's own frame: 384 x 288 x 2 bytes.
  ASSERT_EQ(PelidorTestCameraStep(ch), 0);
  uint32_t bits = 0;
  EXPECT_EQ(ExpandSection2(CurrentSlot(*d), &bits).size(), 221184u);

  struct {
    int delivered;  // the library's length argument
    size_t buffer;  // bytes really there
    // Works out as the smaller of the delivered length and the frame size: 1000 stays 1000, 300000
    // is cut to 221184. Zero and negative lengths push nothing.
    size_t want;    // raw bytes in section 2, 0: nothing pushed
  } cases[] = {{221184, 221184, 221184}, {1000, 1000, 1000}, {300000, 300000, 221184}, {0, 16, 0}, {-4, 16, 0}};
  float value = 20.5f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivered);
    // Moves on to a fresh slot, so a case cannot pass on what the case before it stored. The slot
    // has to be looked up after this step.
    NextPeriod(*d);
    FrameBuffer* slot = CurrentSlot(*d);
    // Exactly the bytes there: reading one more is caught by ASan.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[c.buffer]);
    // Multiplying by the odd 7 runs through all 256 byte values before repeating (3, 10, 17, ...),
    // so a frame shifted by a few bytes would not match.
    for (size_t i = 0; i < c.buffer; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    // A new value for each case, 21.5 for the first, tells a stale value from the one just sent.
    value += 1.0f;
    EXPECT_EQ(OnRecvAdData(ch, frame.get(), value, c.delivered), 0);
    if (c.want == 0) {
      EXPECT_EQ(slot->m_ProducerFlags.load(), 0u);
      continue;
    }
    Bytes raw = ExpandSection2(slot, &bits);
    ASSERT_EQ(raw.size(), c.want);
    EXPECT_EQ(std::memcmp(raw.data(), frame.get(), c.want), 0);
    float got;
    std::memcpy(&got, &bits, 4);
    EXPECT_EQ(got, value) << "the value's 4 bytes unchanged";
  }
  // The check below subtracts unsigned ticks, so it also holds when the tick count wraps.
  const uint32_t before = UsbIrSourceState().lastTick;
  plat::AdvanceTick(1000);
  OnRecvAdData(ch, nullptr, 0.0f, 0);
  EXPECT_GE(UsbIrSourceState().lastTick - before, 1000u) << "every frame stamps the tick";
}

TEST_F(UsbIrChannelTest, ShowFlagAndProfilerBit) {
  uint8_t frame[16] = {};
  USBShowIR(1);  // no channel: nothing changes
  EXPECT_EQ(OnRecvAdData(0, frame, 0.0f, 16), 0);
  int ch = USBCreateChannel(show_, msg_);
  ASSERT_GT(ch, 0);
  // Starts from 6 (binary 110), so the cases show that showing sets just the lowest bit, giving 7,
  // and that hiding clears it again while the other two stay.
  ASSERT_EQ(MediaSetProfilerOption(ch, 6), 0);
  struct {
    // The option depends on zero or not, but the frame callback returns the flag as given: 5 sets
    // option 7 and returns 5.
    int show, option, returned;
  } cases[] = {{1, 7, 1}, {0, 6, 0}, {5, 7, 5}, {-1, 7, -1}, {0, 6, 0}};
  for (const auto& c : cases) {
    USBShowIR(c.show);
    int option = 0;
    ASSERT_EQ(MediaGetProfilerOption(ch, &option), 0);
    EXPECT_EQ(option, c.option) << "show " << c.show;
    EXPECT_EQ(OnRecvAdData(ch, frame, 0.0f, 16), c.returned) << "show " << c.show;
  }
  USBShowIR(3);
  USBCloseChannel();
  USBShowIR(0);  // no channel: the flag stays
  EXPECT_EQ(OnRecvAdData(ch, frame, 0.0f, 16), 3);
}

TEST_F(UsbIrChannelTest, ActionsByTypeAndRange) {
  constexpr int kPort = 43;
  ptzsim::SimHead sim;
  ASSERT_TRUE(sim.Open());
  plat::SetSerialDevicePath(kPort, sim.SlavePath());
  ASSERT_EQ(OpenCtrlCom(kPort), 0);
  // The last byte of these frames is the sum of the five bytes after FF, modulo 256: for kTele
  // 01+00+20+00+00 = 21.
  const Bytes kLensStop = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Bytes kTele = {0xFF, 0x01, 0x00, 0x20, 0x00, 0x00, 0x21};
  const Bytes kWide = {0xFF, 0x01, 0x00, 0x40, 0x00, 0x00, 0x41};
  const Bytes kSet1 = {0xFF, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05};
  const Bytes kGo1 = {0xFF, 0x01, 0x00, 0x07, 0x00, 0x01, 0x09};

  EXPECT_EQ(USBExecAction(1, 2), -1) << "no channel";
  int ch = USBCreateChannel(show_, msg_);
  ASSERT_GT(ch, 0);
  PelidorTestChannelState st{};
  struct {
    // Type 1 with actions 1 to 4 goes to the camera and returns 0. Type 2 with actions 5 to 9 goes
    // to the head and returns -1 although frames are sent, so the result alone does not tell
    // whether anything happened.
    int type, action, result;
    int cameraAction;  // Pelidor's last action afterwards, 0: none new
    std::vector<Bytes> frames;
  } cases[] = {
      {1, 1, 0, 1, {}},  {1, 2, 0, 2, {}},  {1, 3, 0, 3, {}},  {1, 4, 0, 4, {}},
      {1, 5, -1, 0, {}}, {1, 0, -1, 0, {}}, {2, 4, -1, 0, {}}, {2, 10, -1, 0, {}},
      {3, 1, -1, 0, {}}, {0, 5, -1, 0, {}}, {-1, 1, -1, 0, {}},
      {2, 5, -1, 0, {kTele, kLensStop, kLensStop, kLensStop}},
      {2, 6, -1, 0, {kWide, kLensStop, kLensStop, kLensStop}},
      {2, 7, -1, 0, {kGo1, kLensStop, kLensStop, kLensStop}},
      {2, 8, -1, 0, {kSet1, kLensStop, kLensStop, kLensStop}},
      {2, 9, -1, 0, {kGo1, kLensStop, kLensStop, kLensStop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "," + std::to_string(c.action));
    ASSERT_EQ(PelidorTestGetState(ch, &st), 0);
    const uint32_t actionsBefore = st.actionCount;
    // UpToMarker returns what was logged since this point, so clearing any later could lose the
    // action's own frames.
    sim.ClearFrames();
    EXPECT_EQ(USBExecAction(c.type, c.action), c.result);
    // The marker goes out through the same control as the action, hence after its frames. It also
    // proves the empty rows: once it has arrived, nothing earlier is still on the way.
    std::vector<std::string> line =
        devtest::UpToMarker(sim, [] { CPTZControl::GetInstance()->PZTSetPresetAddr(0x77, 0); });
    EXPECT_EQ(line, HexOf(c.frames));
    ASSERT_EQ(PelidorTestGetState(ch, &st), 0);
    // The count is needed because creating the channel already executes action 4, so the last
    // action alone would not prove a new one.
    EXPECT_EQ(st.actionCount, actionsBefore + (c.cameraAction ? 1u : 0u));
    if (c.cameraAction) {
      EXPECT_EQ(st.lastAction, c.cameraAction);
    }
  }
  EXPECT_DOUBLE_EQ(USBGetIRFPS(), 18.0);
  EXPECT_DOUBLE_EQ(USBGetCCDFPS(), 20.0);
  // The control is freed while the simulated head is still open, then the path and the static port
  // number, which outlives the instance, are put back.
  CPTZControl::FreeInstance();
  plat::SetSerialDevicePath(kPort, "");
  CPTZControl::ms_ptz_ccd_com_port = 2;
  sim.Close();
}

TEST_F(UsbIrChannelTest, SourceCountWithTheCcdCaptureRunning) {
  captest::ScriptedIo io;
  SetVideoIoOverride(&io);
  StartCCD();
  ASSERT_TRUE(CcdSourceState().active);
  EXPECT_EQ(ActiveSourceCount.load(), 1);
  ASSERT_GT(USBCreateChannel(show_, msg_), 0);
  EXPECT_EQ(ActiveSourceCount.load(), 2);
  USBCloseChannel();
  EXPECT_EQ(ActiveSourceCount.load(), 1);
  // Closing again must not take away the count that belongs to the CCD capture.
  USBCloseChannel();
  EXPECT_EQ(ActiveSourceCount.load(), 1);
  StopCCD();
  EXPECT_EQ(ActiveSourceCount.load(), 0);
  // The monitor goes before the override is removed, and both before the local io ends.
  FreeCcdMonitor();
  SetVideoIoOverride(nullptr);
}

TEST_F(UsbIrChannelTest, FreedRecordIsNeverReachedAndNotMadeAgainByFrames) {
  PelidorTestSetCameraAutoRun(1);
  auto d = FrameDispatcher::GetInstance();
  int ch = USBCreateChannel(show_, msg_);
  ASSERT_GT(ch, 0);
  PelidorTestChannelState st{};
  // Waits, for up to 2000 polls, until three frames have come, so that the record is freed with
  // the camera delivering.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(PelidorTestGetState(ch, &st), 0);
    if (st.cameraFrames >= 3) break;
    plat::Sleep(5);
  }
  ASSERT_GE(st.cameraFrames, 3u);
  const int before = PelidorTestOpenChannelCount();
  FreeUsbIrChannel();  // as at unload, the camera still running
  EXPECT_EQ(UsbIrChannel::Current(), nullptr);
  EXPECT_EQ(PelidorTestOpenChannelCount(), before) << "the channel is not closed here";
  uint8_t frame[16] = {};
  EXPECT_EQ(OnRecvAdData(ch, frame, 0.0f, 16), 0);
  EXPECT_EQ(UsbIrChannel::Current(), nullptr) << "a frame makes no record";
  // With the record gone, USBCloseChannel can no longer find this channel, so it is closed by its
  // handle.
  ASSERT_EQ(CloseChannel(ch), 0);
  SetUsbIrSourceRunning(false);
}

}  // namespace
