/*
 * Exercises the Vexilo control from outside, as a host page would: methods are called by name, and
 * the results are read from return values, the stored error text, the channel's test state and the
 * calls recorded by a fake network layer. Taking that record also empties it, so tests take it
 * before the step they check. Control moves from idle through connecting to a running picture, and
 * the last change happens only when a posted ready message is pumped on the test's thread. The
 * closing tests cover the script parser and the default file extension, which need no control.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "pelidor/Pelidor.h"
#include "pelidor/PelidorTest.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "tests/viewer/VexiloFixture.h"
#include "viewer/VexiloIds.h"

namespace {

using vexhost::Arg;
using Calls = std::vector<std::string>;

// The connection id the fake network hands out here; recorded calls print it in decimal, 4097.
constexpr int kConn = 0x1001;

// Keeps one activated control per test. The ASSERT macros in its helpers leave only the helper, so
// a test whose set-up step fails still runs its next lines.
class ControlTest : public vextest::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    // Registration has to come first, because Create finds the control by its ProgId.
    ASSERT_EQ(vextest::RunEntry("DllRegisterServer"), S_OK);
    ASSERT_EQ(host_.Create(kVexiloProgId), S_OK);
    ASSERT_EQ(host_.Activate(192, 144), S_OK);
    channel_ = vextest::ChannelOf(host_);
    ASSERT_GT(channel_, 0);
    // Drops what creation and activation recorded, so a test's first Take holds only its own
    // calls.
    fakenet::Take();
  }
  void TearDown() override {
    // The control goes while its registration still exists.
    host_.Release();
    // A test may have installed a dialog that captures its locals by reference; those are gone by
    // now, so the hook must not outlive the test.
    vexhost::SetSaveDialog(nullptr);
    RegistryFixture::TearDown();
  }

  // Checks that the call itself went through and returns the method's own result separately: 1, 0
  // and -1 are all valid answers of a successful call. The check is an EXPECT because ASSERT can't
  // be used in a function that returns a value.
  short Call(const wchar_t* name, std::vector<Arg> args = {}) {
    vexhost::CallResult r = host_.Call(name, args);
    EXPECT_EQ(r.hr, S_OK) << plat::WideToUtf8(name);
    return r.value;
  }
  // Reading the text does not clear it, so an earlier refusal can still be seen here after later
  // calls have succeeded.
  std::wstring Error() { return host_.Call(L"getErrorText", {}).text; }
  std::wstring Overlay() {
    wchar_t buf[64];
    return PelidorTestGetOverlayText(channel_, buf, 64) < 0 ? L"<none>" : buf;
  }
  PelidorTestChannelState State() {
    PelidorTestChannelState s{};
    PelidorTestGetState(channel_, &s);
    return s;
  }
  // Both addresses are needed: connect answers -1 while either is missing.
  void SetAddresses() {
    ASSERT_EQ(Call(L"setServerIP", {Arg(L"127.0.0.2")}), 1);
    ASSERT_EQ(Call(L"setMonitorIP", {Arg(L"127.0.0.3")}), 1);
  }
  // A picture reaches the channel; its ready message is pumped on this thread.
  void PictureStarts() {
    std::vector<uint8_t> pic(384 * 288 * 4, 0x40);
    // Compared with the count before the frame, not with a fixed number, since a test can start
    // pictures more than once.
    const uint32_t before = State().readyPosts;
    ASSERT_EQ(MediaSetFrameData(channel_, pic.data(), static_cast<int>(pic.size()), 0), 0);
    ASSERT_GT(State().readyPosts, before);
    // Without this pump the ready message stays queued and the control remains in its connecting
    // state.
    host_.Pump(0);
  }
  // Leaves the control linked, with its picture running and the record empty. Manual control is
  // still closed, so movement commands need startOp first.
  void Connected(const wchar_t* kind = L"IRZ") {
    SetAddresses();
    ASSERT_EQ(Call(L"connect", {Arg(kind)}), 1);
    PictureStarts();
    fakenet::Take();
  }
  std::string Ch() { return std::to_string(channel_); }

  vexhost::ControlHost host_;
  // Stays valid as a plain number after host_ is released, which lets a test ask whether the
  // channel was closed.
  int channel_ = -1;
};

// Network calls are those of the second control, while the overlay, frame rate and channel info
// belong to the fixture's control, which is idle as well. Releasing a control that never connected
// records NetStop alone, with nothing to unbind or disconnect.
TEST_F(ControlTest, ConstructionStartsTheServiceAndShowsIdle) {
  // Checked on a second control so its construction is seen whole.
  fakenet::Reset();
  vexhost::ControlHost second;
  ASSERT_EQ(second.Create(kVexiloProgId), S_OK);
  EXPECT_EQ(fakenet::Take(), (Calls{"NetSetListenPort(0)", "NetSetUdpPort(0)", "NetStart()"}));
  EXPECT_NE(fakenet::PacketCallback(), nullptr);
  EXPECT_NE(fakenet::ModelCallback(), nullptr);
  EXPECT_EQ(Overlay(), L"视频监控系统");
  EXPECT_DOUBLE_EQ(State().fps, 5.0);
  PelidorChannelInfo info{};
  ASSERT_EQ(GetChannelInfo(channel_, &info), 0);
  EXPECT_EQ(std::wstring(info.address), L"CCD-0:127.0.0.1:9905");
  EXPECT_EQ(Error(), L"");
  second.Release();
  EXPECT_EQ(fakenet::Take(), Calls{"NetStop()"});
}

TEST_F(ControlTest, SettersByText) {
  // One setter call on a new control, with the effect read back through the next connect.
  struct Case {
    const wchar_t* method;
    const wchar_t* arg;
    short result;
    const char* error;   // stored on refusal
    const char* connect; // NetConnect / redirect as seen afterwards; null: not checked
  };
  const Case cases[] = {
      {L"setServerIP", L"010.001.000.009", 1, "", "NetConnect(10.1.0.9,9908)"},
      {L"setServerIP", L" 1. 2.3.4", 1, "", "NetConnect(1.2.3.4,9908)"},
      {L"setServerIP", L"1.2.3.4:80 trailing", 1, "", "NetConnect(1.2.3.4,9908)"},
      {L"setServerIP", L"300.-1.0.999", 1, "", "NetConnect(300.-1.0.999,9908)"},
      {L"setServerIP", L"1.2.3", 0, "setServerIP#Error", nullptr},
      {L"setServerIP", L"", 0, "setServerIP#Error", nullptr},
      {L"setServerIP", L"a.b.c.d", 0, "setServerIP#Error", nullptr},
      // The reprint would not fit 29 characters.
      {L"setServerIP", L"-2147483648.-2147483648.-2147483648.-2147483648", 0, "setServerIP#Error", nullptr},
      {L"setServerPort", L"9000", 1, "", "NetConnect(127.0.0.2,9000)"},
      {L"setServerPort", L"9001abc", 1, "", "NetConnect(127.0.0.2,9001)"},
      {L"setServerPort", L"-5", 1, "", "NetConnect(127.0.0.2,-5)"},
      {L"setServerPort", L"abc", 0, "setServerPort#Error", nullptr},
      {L"setMonitorIP", L"127.000.000.004", 1, "", "NetSetRedirectParam(4097,127.0.0.4,9905)"},
      {L"setMonitorIP", L"127.0.0", 0, "setMonitorIP#Error", nullptr},
      {L"setMonitorPort", L"9915", 1, "", "NetSetRedirectParam(4097,127.0.0.3,9915)"},
      {L"setMonitorPort", L"port", 0, "setMonitorPort#Error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8(c.method) + " " + plat::WideToUtf8(c.arg));
    // A new control for each case, so neither the error text nor the link of one case reaches the
    // next.
    vexhost::ControlHost h;
    ASSERT_EQ(h.Create(kVexiloProgId), S_OK);
    // Valid addresses first, so that connect can succeed when the case itself sets only a port or
    // one address.
    h.Call(L"setServerIP", {Arg(L"127.0.0.2")});
    h.Call(L"setMonitorIP", {Arg(L"127.0.0.3")});
    vexhost::CallResult r = h.Call(c.method, {Arg(c.arg)});
    EXPECT_EQ(r.value, c.result);
    EXPECT_EQ(plat::WideToUtf8(h.Call(L"getErrorText", {}).text), c.error);
    if (c.connect) {
      fakenet::Take();
      ASSERT_EQ(h.Call(L"connect", {Arg(L"IR")}).value, 1);
      Calls got = fakenet::Take();
      // Searched for, not compared as a whole: a connect records several calls and a case is about
      // one of them.
      EXPECT_NE(std::find(got.begin(), got.end(), c.connect), got.end()) << ::testing::PrintToString(got);
    }
  }
}

// Tells the two refusals apart: -1 means an address is missing and nothing was tried, 0 means the
// attempt failed or a link already exists.
TEST_F(ControlTest, ConnectSequenceAndRefusals) {
  // No address yet: nothing happens.
  EXPECT_EQ(Call(L"connect", {Arg(L"IRZ")}), -1);
  EXPECT_EQ(Error(), L"IP address is not set");
  EXPECT_EQ(fakenet::Take(), Calls{});
  EXPECT_EQ(Call(L"startOp"), -1);  // still idle

  ASSERT_EQ(Call(L"setServerIP", {Arg(L"127.0.0.2")}), 1);
  EXPECT_EQ(Call(L"connect", {Arg(L"IRZ")}), -1);  // the monitor is missing
  ASSERT_EQ(Call(L"setMonitorIP", {Arg(L"127.0.0.3")}), 1);

  // A failed attempt: connecting text stays, a later connect tries again.
  fakenet::SetConnectResult(-1);
  EXPECT_EQ(Call(L"connect", {Arg(L"ccdz")}), 0);
  EXPECT_EQ(Error(), L"connection error");
  EXPECT_EQ(Overlay(), L"视频设备正在连接中...");
  EXPECT_EQ(fakenet::Take(), Calls{"NetConnect(127.0.0.2,9908)"});

  fakenet::SetConnectResult(kConn);
  // The failed attempt left no link behind, so the same call now runs the full sequence: connect,
  // bind the channel to the new id, then set the connection and redirect parameters on that id.
  // The lower-case "ccdz" selects the CCD picture.
  EXPECT_EQ(Call(L"connect", {Arg(L"ccdz")}), 1);
  EXPECT_EQ(fakenet::Take(), (Calls{"NetConnect(127.0.0.2,9908)", "BindChannelToConn(" + Ch() + ",4097)",
                                    "NetSetConnParam(4097,16)", "NetSetRedirectParam(4097,127.0.0.3,9905)"}));
  EXPECT_EQ(State().machineType, 9);
  EXPECT_EQ(State().frameKind, kPelidorKindCcdPicture);
  EXPECT_DOUBLE_EQ(State().fps, 25.0);

  // A second connect is refused but still sets the camera kind.
  EXPECT_EQ(Call(L"connect", {Arg(L"IR")}), 0);
  EXPECT_EQ(Error(), L"connection error");
  EXPECT_EQ(fakenet::Take(), Calls{});
  // The channel keeps the CCD picture it was given by the first connect; only the control's own
  // camera kind has become IR.
  EXPECT_EQ(State().frameKind, kPelidorKindCcdPicture);
  PictureStarts();
  ASSERT_EQ(Call(L"startOp"), 1);
  // The focus command follows the camera kind, not the method's name, so opCCDNear now asks for
  // the IR focus.
  EXPECT_EQ(Call(L"opCCDNear"), 1);
  EXPECT_EQ(fakenet::Take(), Calls{"NetIrFocusNear(" + Ch() + ")"});
}

// An unrecognised kind does not stop the connect; the link is made with the kind already set.
TEST_F(ControlTest, UnknownKindKeepsTheLast) {
  SetAddresses();
  EXPECT_EQ(Call(L"connect", {Arg(L"thermal")}), 1);
  EXPECT_EQ(State().frameKind, kPelidorKindIrPicture);  // kind 1 after construction
}

// Walks through the answers of a command: -1 without a running picture, 0 while manual control is
// closed, 1 once the command is sent.
TEST_F(ControlTest, LinkStatesAndReadyMessage) {
  // The ready message while idle changes nothing.
  plat::PostMessage(host_.window(), kPelidorChannelReadyMsg, static_cast<WPARAM>(channel_), 0);
  host_.Pump(0);
  EXPECT_EQ(Call(L"startOp"), -1);

  SetAddresses();
  ASSERT_EQ(Call(L"connect", {Arg(L"IRZ")}), 1);
  // connect has returned 1, but commands are refused until the ready message has been handled.
  EXPECT_EQ(Call(L"opLeft"), -1);
  EXPECT_EQ(Error(), L"Network is not connected");
  EXPECT_EQ(Call(L"opAuto"), -1);
  EXPECT_EQ(Call(L"stopOP"), -1);
  EXPECT_EQ(Call(L"TaskUpdate", {Arg(L"127.0.0.9"), Arg(short{1})}), -1);
  PictureStarts();
  EXPECT_EQ(Overlay(), L"<none>");  // cleared when the picture starts
  EXPECT_EQ(State().overlayFontHeight, 20);
  EXPECT_EQ(Call(L"opLeft"), 0);
  EXPECT_EQ(Error(), L"Manual control is not open");
  ASSERT_EQ(Call(L"startOp"), 1);
  fakenet::Take();
  EXPECT_EQ(Call(L"opLeft"), 1);
  EXPECT_EQ(fakenet::Take(), Calls{"PTZLeft(" + Ch() + ",500,61)"});
  // Later ready messages change nothing.
  SetChannelMsg(channel_, L"kept", 20, 700, 0xFFFFFF, 5);
  // Handling the first ready message cleared the overlay, so a text set afterwards would vanish if
  // this one were acted on too.
  plat::PostMessage(host_.window(), kPelidorChannelReadyMsg, static_cast<WPARAM>(channel_), 0);
  host_.Pump(0);
  EXPECT_EQ(Overlay(), L"kept");
  ASSERT_EQ(Call(L"stopOP"), 1);
  // stopOP closes manual control but not the link, hence 0 and not -1.
  EXPECT_EQ(Call(L"opRight"), 0);
  // The refusal text stays through later successes.
  ASSERT_EQ(Call(L"startOp"), 1);
  EXPECT_EQ(Error(), L"Manual control is not open");
}

// The near and far methods for CCD and IR are interchangeable: the camera kind picks the call.
// Auto focus uses the IR call for both kinds.
TEST_F(ControlTest, PanTiltFamilyByCameraKind) {
  struct Case {
    const wchar_t* method;
    const char* ir;   // what the station is asked for with an IR camera kind
    const char* ccd;  // and with a CCD kind
  };
  // '#' stands for the channel number, which is known only once the control exists.
  const Case cases[] = {
      {L"opLeft", "PTZLeft(#,500,61)", "PTZLeft(#,500,61)"},
      {L"opRight", "PTZRight(#,500,61)", "PTZRight(#,500,61)"},
      {L"opTop", "PTZUp(#,500,61)", "PTZUp(#,500,61)"},
      {L"opDown", "PTZDown(#,500,61)", "PTZDown(#,500,61)"},
      {L"opCCDNear", "NetIrFocusNear(#)", "NetCCDFocusNear(#)"},
      {L"opIRNear", "NetIrFocusNear(#)", "NetCCDFocusNear(#)"},
      {L"opCCDFar", "NetIrFocusFar(#)", "NetCCDFocusFar(#)"},
      {L"opIRFar", "NetIrFocusFar(#)", "NetCCDFocusFar(#)"},
      {L"opAuto", "NetIrAutoFocus(#)", "NetIrAutoFocus(#)"},
  };
  const wchar_t* kinds[] = {L"IR", L"CCD"};
  for (const wchar_t* kind : kinds) {
    vexhost::ControlHost h;
    ASSERT_EQ(h.Create(kVexiloProgId), S_OK);
    ASSERT_EQ(h.Activate(64, 48), S_OK);
    const int ch = vextest::ChannelOf(h);
    h.Call(L"setServerIP", {Arg(L"127.0.0.2")});
    h.Call(L"setMonitorIP", {Arg(L"127.0.0.3")});
    ASSERT_EQ(h.Call(L"connect", {Arg(kind)}).value, 1);
    std::vector<uint8_t> pic(384 * 288 * 4, 1);
    MediaSetFrameData(ch, pic.data(), static_cast<int>(pic.size()), 0);
    // Handles the ready message; without it startOp would answer -1.
    h.Pump(0);
    ASSERT_EQ(h.Call(L"startOp", {}).value, 1);
    for (const Case& c : cases) {
      fakenet::Take();
      EXPECT_EQ(h.Call(c.method, {}).value, 1);
      // Compares pointers, not text; this holds because kind is copied from the same array.
      std::string want = kind == kinds[0] ? c.ir : c.ccd;
      want.replace(want.find('#'), 1, std::to_string(ch));
      EXPECT_EQ(fakenet::Take(), Calls{want}) << plat::WideToUtf8(kind) << " " << plat::WideToUtf8(c.method);
    }
  }
}

TEST_F(ControlTest, SnapshotsThroughTheDialog) {
  const std::string dir = vextest::MakeTempDir("kvvexsnap");
  plat::SaveFileRequest seen;
  std::wstring answer;
  bool confirm = false;
  // Records the request and answers as the test has set: the return value says whether the user
  // confirmed, whatever the path holds.
  vexhost::SetSaveDialog([&](const plat::SaveFileRequest& r, std::wstring* path) {
    seen = r;
    *path = answer;
    return confirm;
  });
  // Cancelled, in any link state.
  EXPECT_EQ(Call(L"photoCCD"), 0);
  EXPECT_EQ(Error(), L"File name or path error");
  ASSERT_EQ(seen.filters.size(), 2u);
  EXPECT_EQ(seen.filters[0].first, L"Qiv Files(*.qiv)");
  EXPECT_EQ(seen.filters[0].second, L"*.qiv;");
  EXPECT_EQ(seen.filters[1].first, L"Image Files(*.jpg;*.bmp;*.png;*.gif)");
  EXPECT_EQ(seen.filters[1].second, L"*.jpg;*.jpeg;*.bmp;*.png;*.gif");
  EXPECT_EQ(seen.filterIndex, 1);
  EXPECT_EQ(seen.defaultExtension, L"qiv");
  EXPECT_EQ(seen.flags, 0x80802u);  // no "file must exist": a new file is the normal case
  EXPECT_EQ(seen.owner, 0);
  EXPECT_EQ(seen.maxChars, 260u);

  // Chosen: the current picture is written to a new file.
  PictureStarts();
  confirm = true;
  // The non-ASCII name shows that the path survives the conversion to the file system's UTF-8.
  answer = plat::Utf8ToWide(dir) + L"/快照.qiv";
  EXPECT_EQ(Call(L"photoIR"), 1);
  std::string file;
  ASSERT_TRUE(plat::ReadWholeFile(plat::WideToUtf8(answer), &file));
  // A 12-byte header and then the pixels at four bytes each: 12 + 442368 = 442380 bytes.
  ASSERT_EQ(file.size(), 12u + 384 * 288 * 4);
  EXPECT_EQ(file.substr(0, 4), "QIV1");
  // The width is stored low byte first: 0x80 and 0x01 give 128 + 256 = 384.
  EXPECT_EQ(static_cast<uint8_t>(file[4]) | (static_cast<uint8_t>(file[5]) << 8), 384);
  EXPECT_EQ(static_cast<uint8_t>(file[12]), 0x40);  // the picture's first byte
  // A path too long for 260 characters counts as cancelled.
  answer = L"/" + std::wstring(300, L'a') + L".qiv";
  // The dialog still confirms here; the path has 1 + 300 + 4 = 305 characters, over the limit of
  // 260.
  EXPECT_EQ(Call(L"photoCCD"), 0);
  std::system(("rm -rf " + dir).c_str());
}

// ocxVideoStop answers 0 whether or not there was a link; the recorded calls show the difference.
TEST_F(ControlTest, VideoStopBlacksOutAndKeepsTheSettings) {
  // Idle: still black with the idle overlay.
  PictureStarts();
  EXPECT_EQ(Call(L"ocxVideoStop"), 0);
  EXPECT_EQ(fakenet::Take(), Calls{});
  // Filled with 0xFF beforehand, so the zeros counted below must have come from the channel.
  std::vector<uint8_t> frame(384 * 288 * 4, 0xFF);
  ASSERT_EQ(PelidorTestGetLastFrame(channel_, frame.data(), static_cast<int>(frame.size())), 384 * 288 * 4);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size()));
  EXPECT_EQ(Overlay(), L"视频监控系统");
  EXPECT_EQ(State().overlayFontHeight, 40);

  Connected();
  ASSERT_EQ(Call(L"startOp"), 1);
  EXPECT_EQ(Call(L"ocxVideoStop"), 0);
  // The link is closed first and the channel unbound second, the reverse of what destruction does.
  EXPECT_EQ(fakenet::Take(), (Calls{"NetDisconnect(4097)", "BindChannelToConn(" + Ch() + ",-1)"}));
  EXPECT_DOUBLE_EQ(State().fps, 5.0);
  // The surface is black but for the overlay text.
  std::vector<uint8_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(host_.ReadSurface(&px, &w, &h));
  ASSERT_EQ(w, 192);
  // Only the top 20 rows are read, which the overlay text does not reach, and one colour byte of
  // each pixel.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(px[(y * w + x) * 4 + 1], 0) << x << "," << y;
  EXPECT_EQ(Call(L"opLeft"), -1);

  // Manual mode survives for the next connection.
  fakenet::SetConnectResult(0x1002);
  ASSERT_EQ(Call(L"connect", {Arg(L"IRZ")}), 1);
  PictureStarts();
  fakenet::Take();
  // Succeeds without a new startOp, although the link and its id have changed.
  EXPECT_EQ(Call(L"opDown"), 1);
  EXPECT_EQ(fakenet::Take(), Calls{"PTZDown(" + Ch() + ",500,61)"});
}

TEST_F(ControlTest, TaskUpdateAndSelfTest) {
  Connected();
  struct Case {
    const wchar_t* ip;
    short type;
    const char* call;  // null: none
    const char* error;
  };
  // The method answers 1 in each case, so the recorded call and the error text tell the outcomes
  // apart: types 3 and -1 send nothing and store no error. The bad address must stay last, since
  // its error text would remain and fail any later row that expects none.
  const Case cases[] = {
      {L"127.0.0.7", 0, "TASKUpdate(127.0.0.7,0)", ""},
      {L"127.0.0.7", 2, "TASKUpdate(127.0.0.7,2)", ""},
      {L"127.0.0.8", 3, nullptr, ""},
      {L"127.0.0.8", -1, nullptr, ""},
      {L"127.0.0", 1, nullptr, "setMonitorIP#Error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(L"TaskUpdate", {Arg(c.ip), Arg(c.type)}), 1);
    EXPECT_EQ(fakenet::Take(), c.call ? Calls{c.call} : Calls{}) << plat::WideToUtf8(c.ip) << " " << c.type;
    EXPECT_EQ(plat::WideToUtf8(Error()), c.error);
  }

  // The self test takes its relay and station addresses from these variables; they are removed
  // again below so that later tests in the process don't see them.
  setenv("KV_VEXILO_TEST_RELAY", "127.0.0.5", 1);
  setenv("KV_VEXILO_TEST_STATION", "127.0.0.6", 1);
  vexhost::ControlHost h;
  ASSERT_EQ(h.Create(kVexiloProgId), S_OK);
  fakenet::Take();
  EXPECT_EQ(h.Call(L"VexiloTest", {}).value, 0);
  Calls got = fakenet::Take();
  // Guards the indexing below, which reads up to the fourth call.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "NetConnect(127.0.0.5,9908)");
  EXPECT_EQ(got[3], "NetSetRedirectParam(4097,127.0.0.6,9905)");
  unsetenv("KV_VEXILO_TEST_RELAY");
  unsetenv("KV_VEXILO_TEST_STATION");
}

// Goes through IDispatch directly, because the test needs the returned BSTR itself and not the
// host helper's converted text.
TEST_F(ControlTest, ErrorTextIsTheCallersCopy) {
  EXPECT_EQ(Error(), L"");
  Call(L"setServerPort", {Arg(L"x")});
  IDispatch* d = host_.dispatch();
  const OLECHAR* name[] = {L"getErrorText"};
  DISPID id = 0;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  // "setServerPort" has 13 characters and "#Error" 6, which makes 19.
  EXPECT_EQ(SysStringLen(r.bstrVal), 19u);
  r.bstrVal[0] = L'X';  // the caller's own copy
  VariantClear(&r);
  EXPECT_EQ(Error(), L"setServerPort#Error");
}

// With the channel unbound first, it no longer refers to the connection when that is closed.
// NetStop comes last, after the calls that still need the service.
TEST_F(ControlTest, DestructionUnbindsBeforeDisconnecting) {
  Connected();
  host_.Release();
  EXPECT_EQ(fakenet::Take(), (Calls{"BindChannelToConn(" + Ch() + ",-1)", "NetDisconnect(4097)", "NetStop()"}));
  PelidorTestChannelState s;
  EXPECT_EQ(PelidorTestGetState(channel_, &s), -1);  // closed
}

void HostNotify(int code, intptr_t p1, intptr_t p2);
// Atomic because the count is raised on the thread that plays the engine.
std::atomic<int> g_hostSeen{0};
void HostNotify(int code, intptr_t p1, intptr_t p2) {
  if (code == 2029) ++g_hostSeen;
}

// The notification may arrive on any thread, so the control only posts it on and does its own
// network calls when its thread pumps messages.
TEST_F(ControlTest, ReconnectedLinkIsTakenOverOnTheControlsThread) {
  Connected();
  ASSERT_TRUE(host_.SetNetNotify(HostNotify));
  NetNotifyFn notify = fakenet::Notify();
  ASSERT_NE(notify, nullptr);
  g_hostSeen = 0;
  // The engine's housekeeping thread reports the new link, and one that no control owns.
  std::thread daemon([&] {
    // The arguments are the old and the new connection id. No control owns 0x7777, so this report
    // leads to no network call, yet it still reaches the host.
    notify(2029, 0x7777, 0x7778);
    notify(2029, kConn, 0x2002);
    notify(2034, 1, 2);
  });
  daemon.join();
  // Both 2029 reports were passed on to the host's function; 2034 is not counted by it.
  EXPECT_EQ(g_hostSeen, 2);
  EXPECT_EQ(fakenet::Take(), Calls{});  // nothing on the engine's thread
  host_.Pump(0);
  // The new id 0x2002, printed as 8194, gets its parameters again without another NetConnect or
  // bind call from the control.
  EXPECT_EQ(fakenet::Take(), (Calls{"NetSetConnParam(8194,16)", "NetSetRedirectParam(8194,127.0.0.3,9905)"}));
  // Stopping shows which id the control now holds: it disconnects 8194 and not the old 4097.
  EXPECT_EQ(Call(L"ocxVideoStop"), 0);
  EXPECT_EQ(fakenet::Take(), (Calls{"NetDisconnect(8194)", "BindChannelToConn(" + Ch() + ",-1)"}));
  host_.SetNetNotify(nullptr);
}

TEST_F(ControlTest, PaintsIntoForeignSurfacesAndResizes) {
  PictureStarts();
  HDC mem = plat::CreateSurfaceDC(10, 10);
  ASSERT_EQ(host_.DrawInto(mem, 10, 10), S_OK);
  std::vector<uint8_t> px;
  int w, h;
  ASSERT_TRUE(plat::ReadSurface(mem, &px, &w, &h));
  // The picture is a uniform 0x40, so its value survives the scaling down to 10 by 10.
  EXPECT_EQ(px[0], 0x40);
  plat::DeleteSurfaceDC(mem);
  // Its own window: the channel paints it, Draw adds nothing.
  const uint64_t paints = host_.PaintCount();
  ASSERT_EQ(host_.DrawInto(plat::GetWindowDC(host_.window()), 192, 144), S_OK);
  EXPECT_EQ(host_.PaintCount(), paints);
  ASSERT_EQ(host_.Resize(320, 240), S_OK);
  EXPECT_EQ(State().displayWidth, 320);
  EXPECT_EQ(State().displayHeight, 240);
  ASSERT_TRUE(host_.ReadSurface(&px, &w, &h));
  EXPECT_EQ(w, 320);
  // The last pixel of the last row, at byte (239 * 320 + 319) * 4 = 307196, shows that the picture
  // fills the enlarged surface.
  EXPECT_EQ(px[(239 * 320 + 319) * 4], 0x40);
}

TEST(ScriptTest, ParsesCallsAsAPageWould) {
  std::vector<vexhost::ScriptCall> calls;
  std::wstring err;
  // Calls may be separated by a semicolon or a line break, and the last needs neither. Blanks
  // around names and arguments are skipped, and a backslash keeps a quote inside its string.
  ASSERT_TRUE(vexhost::ParseScript(L" setServerIP(\"127.0.0.2\"); connect( \"IRZ\" )\nTaskUpdate(\"a\\\"b\", -3);startOp()",
                                   &calls, &err));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, L"setServerIP");
  EXPECT_EQ(calls[0].args[0].text, L"127.0.0.2");
  EXPECT_EQ(calls[2].args[0].text, L"a\"b");
  EXPECT_FALSE(calls[2].args[1].isString);
  EXPECT_EQ(calls[2].args[1].value, -3);
  EXPECT_TRUE(calls[3].args.empty());
  // In order: no closing bracket, no brackets, no name, an empty argument after the comma, an
  // unclosed string, a number beyond the 32767 of a short, and a minus without digits.
  const wchar_t* bad[] = {L"connect(\"IRZ\"", L"connect IRZ", L"(1)", L"x(1,)", L"x(\"open)", L"x(40000)", L"x(-)"};
  for (const wchar_t* b : bad) {
    calls.clear();
    EXPECT_FALSE(vexhost::ParseScript(b, &calls, &err)) << plat::WideToUtf8(b);
  }
}

// Only the last part of the path counts, so the dot in "/tmp/a.b/snap" is no extension. A leading
// dot, as in ".hidden", isn't one either, while the trailing dot of "snap." is enough to leave the
// name alone.
TEST(ScriptTest, DefaultExtensionOfSavedNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"/tmp/snap", "/tmp/snap.qiv"},       {"/tmp/snap.jpg", "/tmp/snap.jpg"},
               {"/tmp/a.b/snap", "/tmp/a.b/snap.qiv"}, {"/tmp/.hidden", "/tmp/.hidden.qiv"},
               {"snap", "snap.qiv"},                 {"snap.", "snap."}};
  for (const auto& c : cases) EXPECT_EQ(vexhost::WithDefaultExtension(c.in, L"qiv"), c.out) << c.in;
  // With no default extension there is nothing to add, not even a dot.
  EXPECT_EQ(vexhost::WithDefaultExtension("/tmp/snap", L""), "/tmp/snap");
}

}  // namespace
