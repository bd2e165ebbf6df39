// Load and unload, the start count and the health query.
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "devices/CaptureExports.h"
#include "devices/CaptureHealth.h"
#include "devices/CCDMonitor.h"
#include "kvtool/SysUtil.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "messages/ServerStore.h"
#include "platform/Path.h"
#include "pelidor/PelidorTest.h"
#include "platform/Tick.h"
#include "platform/Window.h"
#include "service/NetExports.h"
#include "tests/devices/CaptureTestUtil.h"
#include "tests/service/ServiceTestUtil.h"

namespace svctest {
namespace {

class Life : public ::testing::Test {
 protected:
  void SetUp() override { KvServiceAttach(); }
  void TearDown() override {
    KvServiceDetach();
    SetWorkMode(ClientMode);
  }
};

TEST_F(Life, AttachStoresTheFoldersUnderTheApplicationFolder) {
  std::wstring app = SysUtil::GetAppPath();
  EXPECT_EQ(GetUpdateFolderPath(), app + L"Update/");
  EXPECT_EQ(GetDataFolderPath(), app + L"Data/");
  EXPECT_EQ(GetDataFolder(), app + L"Data/");
}

TEST(LifeFolders, AnApplicationFolderTooLongIsRefusedNotCut) {
  plat::SetAppFolder("/tmp/" + std::string(260, 'a') + "/");
  KvServiceAttach();
  EXPECT_EQ(GetUpdateFolderPath(), L"");
  EXPECT_EQ(GetDataFolderPath(), L"");
  KvServiceDetach();
  // 259 characters fit.
  std::string fits = "/tmp/" + std::string(259 - 5 - 1 - 7, 'b') + "/";
  plat::SetAppFolder(fits);
  KvServiceAttach();
  EXPECT_EQ(GetUpdateFolderPath().size(), 259u);
  KvServiceDetach();
  plat::SetAppFolder("");
  SetDataFolder(L"");
}

TEST_F(Life, WorkModeIsStoredAsGivenAndOnlyOneValueIsStationMode) {
  const struct {
    int mode;
    bool station;
  } cases[] = {{1, true}, {0, false}, {2, false}, {7, false}, {-1, false}, {256 + 1, false}, {INT_MIN, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SetWorkMode(c.mode), c.mode);
    EXPECT_EQ(IsStationMode(), c.station) << c.mode;
  }
}

// Each running source whose last frame is a minute old counts, and so does
// the running engine whose cycle tick is.
TEST_F(Life, EveryStalledPartCountsInTheHealthQuery) {
  captest::FreshConfig("life_health");
  captest::ScriptedIo io;
  SetVideoIoOverride(&io);
  PelidorTestSetCameraAutoRun(1);
  HWND show = plat::CreateMessageWindow("life show"), msg = plat::CreateMessageWindow("life msg");
  StartCCD();
  ASSERT_GT(USBCreateChannel(show, msg), 0);
  // Both have delivered: their ticks are real ones, no later than now.
  EXPECT_TRUE(WaitFor([] { return CcdSourceState().lastTick != 0 && UsbIrSourceState().lastTick != 0; }));
  // Frames that come meanwhile stamp ticks well before the query's.
  EXPECT_EQ(IsSystemWork(plat::GetTickCount() + 70000), -2);
  EXPECT_EQ(IsSystemWork(plat::GetTickCount()), 0);

  CNetService* svc = CNetService::GetInstance();
  svc->Engine().SetDaemonAutoCycle(false);
  NetSetListenPort(0);
  NetSetUdpPort(0);
  ASSERT_EQ(NetStart(), 0);
  svc->Engine()._DaemonCycle(plat::GetTickCount());
  EXPECT_EQ(IsSystemWork(plat::GetTickCount() + 70000), -3);
  NetStop();

  USBCloseChannel();
  StopCCD();
  EXPECT_EQ(IsSystemWork(plat::GetTickCount() + 70000), 0) << "stopped sources are not watched";
  FreeUsbIrChannel();
  FreeCcdMonitor();
  SetVideoIoOverride(nullptr);
  plat::DestroyMessageWindow(show);
  plat::DestroyMessageWindow(msg);
}

TEST_F(Life, TheEngineStallsWhenItsCycleTickIsAMinuteOld) {
  EXPECT_EQ(IsSystemWork(plat::GetTickCount()), 0);  // nothing started
  CNetService* svc = CNetService::GetInstance();
  svc->Engine().SetDaemonAutoCycle(false);
  NetSetListenPort(0);
  NetSetUdpPort(0);
  ASSERT_EQ(NetStart(), 0);
  const uint32_t ticks[] = {1000u, 0xFFFFF000u};  // the second wraps
  for (uint32_t t : ticks) {
    svc->Engine()._DaemonCycle(t);
    EXPECT_EQ(IsSystemWork(t + 60000), -1) << t;
    EXPECT_EQ(IsSystemWork(t + 59999), 0) << t;
    EXPECT_EQ(IsSystemWork(t - 1), 0) << t;  // a tick later than now is alive
  }
  NetStop();
  EXPECT_EQ(IsSystemWork(ticks[1] + 60000), 0);  // a stopped engine is not watched
}

TEST_F(Life, AFailedStartCountsAndIsNotRetried) {
  RawListener busy(FreeTcpPort());
  CNetService* svc = CNetService::GetInstance();
  NetSetListenPort(busy.Port());
  NetSetUdpPort(0);
  EXPECT_EQ(NetStart(), -1);
  EXPECT_EQ(NetStart(), 0);
  EXPECT_FALSE(svc->Engine().IsRunning());
  EXPECT_EQ(svc->StartCount(), 2);
  NetStop();
  NetStop();
  EXPECT_EQ(svc->StartCount(), 0);
  NetStop();  // without a start: stays 0
  EXPECT_EQ(svc->StartCount(), 0);
}

TEST_F(Life, StartAndStopPairUp) {
  CNetService* svc = CNetService::GetInstance();
  NetSetListenPort(FreeTcpPort());
  NetSetUdpPort(0);
  ASSERT_EQ(NetStart(), 0);
  ASSERT_EQ(NetStart(), 0);
  NetStop();
  EXPECT_TRUE(svc->Engine().IsRunning());
  NetStop();
  EXPECT_FALSE(svc->Engine().IsRunning());
  ASSERT_EQ(NetStart(), 0);  // handlers stay installed across stop and start
  EXPECT_TRUE(svc->Engine().IsRunning());
  NetStop();
}

// Unload with a running station and dispatcher: the dispatcher lets go of
// the engine and its clients before the engine goes, and keeps running.
TEST_F(Life, UnloadLeavesARunningDispatcherWithoutEngine) {
  SetWorkMode(StationMode);
  NetSetListenPort(FreeTcpPort());
  NetSetUdpPort(0);
  ASSERT_EQ(NetStart(), 0);
  RawConn viewer = RawConn::Connect(NetGetListenPort());
  ASSERT_TRUE(viewer.Send(enginetest::MakePacket(0x0777, "")));
  const int port = viewer.LocalPort();
  ASSERT_GT(port, 0);
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance();
  // A stray connection of a parallel run may land on the port too: the
  // viewer's own context is looked for.
  ASSERT_TRUE(WaitFor([&] {
    bool joined = false;
    CNetService::GetInstance()->Engine().ForEachConnection([&](_PER_SOCKET_CONTEXT* c) {
      if (c->PeerPort() == port && d->GetHub().HasLiveClient(c)) joined = true;
    });
    return joined;
  }));
  NetStartDispatch();
  KvServiceDetach();
  EXPECT_EQ(d->GetHub().Set().GetEngine(), nullptr);
  EXPECT_TRUE(d->IsRunning());
  EXPECT_TRUE(d->GetHub().CollectLiveClients(nullptr).empty());
  EXPECT_EQ(CNetService::Peek(), nullptr);
  d.reset();
  KvServiceAttach();
  NetStopDispatch();
}

// A connection the engine announces while the library unloads (after the
// dispatcher let go of its clients) joins no dispatcher: its context goes
// with the engine.
std::atomic<_PER_SOCKET_CONTEXT*> g_lateConn{nullptr};
std::atomic<bool> g_lateSent{false};

void AnnounceLateConnection(int code, intptr_t p1, intptr_t) {
  // A worker leaving shows its text while the engine stops.
  if (code != NotifyMessage || !p1) return;
  if (std::wstring(reinterpret_cast<const wchar_t*>(p1)).find(L"退出线程") == std::wstring::npos) return;
  if (!g_lateSent.exchange(true)) OnIocpNotify(NotifyConnected, 1, reinterpret_cast<intptr_t>(g_lateConn.load()));
}

TEST_F(Life, AConnectionAnnouncedDuringTheUnloadJoinsNoDispatcher) {
  auto* late = new _PER_SOCKET_CONTEXT();
  g_lateConn.store(late);
  g_lateSent.store(false);
  SetWorkMode(StationMode);
  NetSetListenPort(0);
  NetSetUdpPort(0);
  NetSetFnNotiy(AnnounceLateConnection);
  ASSERT_EQ(NetStart(), 0);
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance();
  NetStartDispatch();
  KvServiceDetach();
  EXPECT_TRUE(g_lateSent.load());
  EXPECT_FALSE(d->GetHub().HasLiveClient(late));
  EXPECT_TRUE(d->GetHub().CollectLiveClients(nullptr).empty());
  d.reset();
  KvServiceAttach();
  NetStopDispatch();
  delete late;
}

class StationLife : public ServiceFixture {
 protected:
  StationLife() { mode_ = StationMode; }

  // A viewer the station took on (its first packet came), joined to the
  // dispatcher; null when that did not happen in time.
  _PER_SOCKET_CONTEXT* Viewer(RawConn* peer) {
    *peer = RawConn::Connect(listenPort_);
    if (!peer->Valid() || !peer->Send(enginetest::MakePacket(0x0777, ""))) return nullptr;
    const int port = peer->LocalPort();
    _PER_SOCKET_CONTEXT* found = nullptr;
    WaitFor([&] {
      std::shared_ptr<FrameDispatcher> d = FrameDispatcher::Current();
      svc_->Engine().ForEachConnection([&](_PER_SOCKET_CONTEXT* c) {
        if (c->PeerPort() == port && d && d->GetHub().HasLiveClient(c)) found = c;
      });
      return found != nullptr;
    });
    return found;
  }
};

// Raw IR frames go in until `viewer` receives a frame packet.
bool ReceivesFrame(RawConn& viewer) {
  std::vector<uint8_t> raw(221184, 0x11);
  std::string body;
  for (int i = 0; i < 1000; ++i) {
    if (auto live = FrameDispatcher::Current())
      live->PushAdFrame(raw.data(), static_cast<int>(raw.size()), 1.0f);
    if (!viewer.Quiet(10)) return viewer.RecvPacketOfType(0x8106, &body);
  }
  return false;
}

// Twenty stops and starts with viewers joined and frames flowing: at each
// stop every connection leaves the dispatcher, whether it ran or not, before
// the engine frees the contexts; the viewers of the next start get frames.
TEST_F(StationLife, StopAndStartWithViewersJoinedAndFramesFlowing) {
  SetUsbIrSourceRunning(true);
  for (int round = 0; round < 20; ++round) {
    RawConn early;
    _PER_SOCKET_CONTEXT* e = Viewer(&early);
    ASSERT_NE(e, nullptr) << round;
    std::shared_ptr<FrameDispatcher> d = FrameDispatcher::Current();
    const bool ran = round % 2 == 1;
    if (ran) {
      NetStartDispatch();
      ASSERT_TRUE(ReceivesFrame(early)) << round;
    }
    NetStop();
    EXPECT_FALSE(d->GetHub().HasLiveClient(e)) << round;
    d.reset();
    ASSERT_EQ(NetStart(), 0);
    RawConn late;
    ASSERT_NE(Viewer(&late), nullptr) << round;
    NetStartDispatch();
    EXPECT_TRUE(ReceivesFrame(late)) << round;
    NetStopDispatch();
  }
  SetUsbIrSourceRunning(false);
}

// A connection the engine announces while the service stops (after the
// dispatcher let go of its clients) joins no dispatcher; after the next
// start connections join again.
TEST_F(StationLife, AConnectionAnnouncedDuringTheStopJoinsNoDispatcher) {
  auto* late = new _PER_SOCKET_CONTEXT();
  g_lateConn.store(late);
  g_lateSent.store(false);
  NetSetFnNotiy(AnnounceLateConnection);
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance();
  NetStop();
  EXPECT_TRUE(g_lateSent.load());
  EXPECT_FALSE(d->GetHub().HasLiveClient(late));
  ASSERT_EQ(NetStart(), 0);
  OnIocpNotify(NotifyConnected, 1, reinterpret_cast<intptr_t>(late));
  EXPECT_TRUE(d->GetHub().HasLiveClient(late));
  d->GetHub().RemoveClient(late);
  NetSetFnNotiy(OnHostNotify);
  d.reset();
  NetStopDispatch();
  delete late;
}

}  // namespace
}  // namespace svctest
