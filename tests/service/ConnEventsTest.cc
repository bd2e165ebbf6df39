// Connection events: frame-buffer uses on every path that gives one back,
// the station's distribution, the reconnection of a lost link.
#include <vector>

#include "engine/PerIoContext.h"
#include "messages/FrameBuffer.h"
#include "messages/FrameDispatcher.h"
#include "pelidor/Pelidor.h"
#include "pelidor/PelidorTest.h"
#include "platform/Socket.h"
#include "platform/SocketTest.h"
#include "platform/Tick.h"
#include "service/NetExports.h"
#include "tests/service/ServiceTestUtil.h"

namespace svctest {
namespace {

// A negative result becomes a marker text, so a channel without an overlay differs from one whose
// overlay is empty.
std::wstring Overlay(int ch) {
  wchar_t buf[128] = {0};
  if (PelidorTestGetOverlayText(ch, buf, 128) < 0) return L"<none>";
  return buf;
}

// Prepares a frame send without putting it on the connection's queue; callers that want it queued
// call PushSend themselves. The use added here belongs to the I/O context until a completion, an
// error or the connection's destruction gives it back.
_PER_IO_CONTEXT* QueueFrame(_PER_SOCKET_CONTEXT* conn, FrameBuffer* frame) {
  _PER_IO_CONTEXT* io = conn->GetIoContext();
  io->m_OpType = IoOpSend;
  io->m_BufKind = IoBufFrame;
  io->m_pFrameBuffer = frame;
  frame->AddUse();
  return io;
}

using ConnEvents = ServiceFixture;

// A viewer that connects to the service on `port` and speaks once: its
// context once the service has accepted it, null after the wait's bound.
_PER_SOCKET_CONTEXT* AcceptedViewer(CNetService* svc, int port, RawConn* peer) {
  *peer = RawConn::Connect(port);
  if (!peer->Send(enginetest::MakePacket(0x0777, ""))) return nullptr;
  _PER_SOCKET_CONTEXT* viewer = nullptr;
  WaitFor([&] {
    svc->Engine().ForEachConnection([&](_PER_SOCKET_CONTEXT* c) {
      if (c->m_dwFlags.load() & ConnAccepted) viewer = c;
    });
    return viewer != nullptr;
  });
  return viewer;
}

// Every path that gives a use back gives exactly one, and only once.
TEST_F(ConnEvents, EachPathGivesItsFrameUseBackOnce) {
  // Lambdas without captures convert to plain function pointers, so the void send completion and
  // the int error handler fit one table. released is the number of uses the path should give back.
  struct Path {
    const char* name;
    int (*run)(_PER_SOCKET_CONTEXT*, _PER_IO_CONTEXT*);
    int released;
  };
  const Path paths[] = {
      {"send done", [](_PER_SOCKET_CONTEXT* c, _PER_IO_CONTEXT* io) { OnIoSendDone(c, io, 100); return 0; }, 1},
      {"send dropped", [](_PER_SOCKET_CONTEXT* c, _PER_IO_CONTEXT* io) { OnIoSendDone(c, io, 0); return 0; }, 1},
      {"I/O failed", [](_PER_SOCKET_CONTEXT* c, _PER_IO_CONTEXT* io) { return OnIoError(2024, c, io, 0); }, 1},
      {"disconnected", [](_PER_SOCKET_CONTEXT* c, _PER_IO_CONTEXT* io) { return OnIoError(2027, c, io, 0); }, 1},
      {"other error", [](_PER_SOCKET_CONTEXT* c, _PER_IO_CONTEXT* io) { return OnIoError(2031, c, io, 0); }, 0},
  };
  for (const Path& p : paths) {
    auto* conn = new _PER_SOCKET_CONTEXT();
    FrameBuffer frame;
    frame.AddUse();  // the set's own hold, so that a release never frees it
    _PER_IO_CONTEXT* io = QueueFrame(conn, &frame);
    EXPECT_EQ(p.run(conn, io), 0);
    // Two uses are held, the test's and the I/O context's: a releasing path leaves 2 - 1 = 1,
    // while the 2031 path leaves both.
    EXPECT_EQ(frame.UseCount(), 2 - p.released) << p.name;
    p.run(conn, io);  // a second call finds nothing to give back
    EXPECT_EQ(frame.UseCount(), 2 - p.released) << p.name;
    // A use still held by a queued send goes with the context.
    {
      // The queue is changed under the send lock, and the inner scope lets go of the lock before
      // the connection that owns it is deleted.
      plat::CsGuard g(conn->m_csSend);
      conn->PushSend(io);
    }
    delete conn;
    // On the 2031 path this drops the remaining use, 2 to 1. On the others the queued context no
    // longer holds one, so the count must stay at 1.
    EXPECT_EQ(frame.UseCount(), 1) << p.name;
  }
}

TEST_F(ConnEvents, AClosedConnectionDropsItsQueueAndTellsTheHost) {
  auto* conn = new _PER_SOCKET_CONTEXT();
  conn->m_ClientAddr = plat::MakeAddr("127.0.0.1", 4321);
  FrameBuffer frames[3];
  {
    // The scope ends before the notification, so the lock is free when the queue is emptied.
    plat::CsGuard g(conn->m_csSend);
    for (FrameBuffer& f : frames) {
      f.AddUse();
      conn->PushSend(QueueFrame(conn, &f));
    }
  }
  // The connection travels as an integer in the last parameter, and the handler works on it
  // directly; it need not be registered with the engine.
  EXPECT_EQ(OnIocpNotify(NotifyDisconnected, 1, reinterpret_cast<intptr_t>(conn)), 0);
  for (FrameBuffer& f : frames) EXPECT_EQ(f.UseCount(), 1);
  EXPECT_EQ(conn->QueuedCount(), 0);
  std::vector<HostNotice> seen = Host().Notices();
  // The host first gets a text with the number of dropped sends, here 3, and then the disconnect
  // itself.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, NotifyMessage);
  EXPECT_EQ(seen[0].text, L"清除客户端 127.0.0.1:4321 发送缓存:3");
  EXPECT_EQ(seen[1].code, NotifyDisconnected);
  delete conn;
  // The uses went with the queue, so destroying the connection must not give them back again.
  for (FrameBuffer& f : frames) EXPECT_EQ(f.UseCount(), 1);
}

TEST_F(ConnEvents, ARefusedOrSentFrameGivesItsUseBack) {
  RawListener l(FreeTcpPort());
  RawConn peer;
  int id = ConnectTo(l, &peer);
  ASSERT_NE(id, -1);
  _PER_SOCKET_CONTEXT* conn = svc_->FindConn(id);
  FrameBuffer frame;
  frame.Prepare(0x10);
  const uint8_t section[] = {1, 2, 3, 4, 5};
  frame.SetSection9(section, sizeof(section));
  frame.Finish();
  frame.AddUse();
  // One use is the test's own hold; the other is handed to ASendFrame, which gives it back whether
  // the send succeeds or is refused.
  frame.AddUse();
  ASSERT_TRUE(svc_->Engine().ASendFrame(conn, &frame));
  PacketHeader h{};
  std::string body;
  ASSERT_TRUE(peer.RecvPacket(&h, &body));
  EXPECT_EQ(h.m_Type, 0x8106);
  // The peer can receive the packet before the sender's completion has run, so the count is waited
  // for.
  EXPECT_TRUE(WaitFor([&] { return frame.UseCount() == 1; }));

  _PER_SOCKET_CONTEXT closed;
  frame.AddUse();
  // A context that was never connected refuses the frame, yet the use just added is still taken
  // back: 2 to 1.
  EXPECT_FALSE(svc_->Engine().ASendFrame(&closed, &frame));
  EXPECT_EQ(frame.UseCount(), 1);
  frame.ReleaseUse();
}

// The expected codes are written as numbers to pin the values the host sees. 1234 is no valid
// pointer, so these notifications must pass it on without following it.
TEST_F(ConnEvents, OtherNotificationsReachTheHostUnchanged) {
  EXPECT_EQ(OnIocpNotify(NotifyNoResponse, 0, 1234), 0);
  EXPECT_EQ(OnIocpNotify(NotifyThroughput, 17, 3), 0);
  std::vector<HostNotice> seen = Host().Notices();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, 2031);
  EXPECT_EQ(seen[0].p1, 0);
  EXPECT_EQ(seen[0].p2, 1234);
  EXPECT_EQ(seen[1].code, 2034);
  EXPECT_EQ(seen[1].p1, 17);
  EXPECT_EQ(seen[1].p2, 3);
}

class StationEvents : public ServiceFixture {
 protected:
  // The constructor runs before SetUp, so the mode is already in place when the fixture sets
  // itself up.
  StationEvents() { mode_ = StationMode; }
};

TEST_F(StationEvents, ConnectionsJoinTheDispatcherOnceAndLeaveIt) {
  RawListener l(FreeTcpPort());
  RawConn peer;
  int id = ConnectTo(l, &peer);
  ASSERT_NE(id, -1);
  _PER_SOCKET_CONTEXT* conn = svc_->FindConn(id);
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::GetInstance();
  EXPECT_EQ(d->GetHub().Set().GetEngine(), &svc_->Engine());
  EXPECT_TRUE(d->GetHub().HasLiveClient(conn));
  // The connection has already joined by itself; announcing it again must not add a second entry.
  OnIocpNotify(NotifyConnected, 1, reinterpret_cast<intptr_t>(conn));
  EXPECT_EQ(d->GetHub().EntryCount(), 1u);
  OnIocpNotify(NotifyDisconnected, 1, reinterpret_cast<intptr_t>(conn));
  EXPECT_FALSE(d->GetHub().HasLiveClient(conn));
  // A dispatcher made after the stop sends through the engine as well.
  NetStopDispatch();
  EXPECT_EQ(FrameDispatcher::GetInstance()->GetHub().Set().GetEngine(), &svc_->Engine());
}

TEST_F(ConnEvents, InClientModeTheDispatcherIsLeftAlone) {
  SetWorkMode(7);  // anything but 1
  RawListener l(FreeTcpPort());
  RawConn peer;
  int id = ConnectTo(l, &peer);
  ASSERT_NE(id, -1);
  // Current() may give null, and the test accepts either no dispatcher or one with an empty hub.
  std::shared_ptr<FrameDispatcher> d = FrameDispatcher::Current();
  EXPECT_TRUE(!d || d->GetHub().EntryCount() == 0u);
}

// A lost link: overlay, numbered failures, then the new link takes the old
// one's channels, settings, uses, serial number and viewers.
TEST_F(ConnEvents, ALostLinkIsMadeAgainWithEverythingItHeld) {
  RawListener station(FreeTcpPort());
  RawConn peer;
  const int oldId = ConnectTo(station, &peer);
  ASSERT_NE(oldId, -1);
  ASSERT_EQ(NetConnect(L"127.0.0.1", station.Port()), oldId);  // a second use
  ASSERT_EQ(NetSetConnParam(oldId, 0x10), 0);
  _PER_SOCKET_CONTEXT* old = svc_->FindConn(oldId);
  ASSERT_TRUE(SetConnSerialNo(old, L"SN-42"));
  int ch = CreateChannel(4, 0, 0);
  BindChannelToConn(ch, oldId);

  // A viewer accepted by the service and joined to the link.
  RawConn viewerPeer;
  _PER_SOCKET_CONTEXT* viewer = AcceptedViewer(svc_, listenPort_, &viewerPeer);
  ASSERT_NE(viewer, nullptr);
  old->m_Hub.AddClient(viewer, ConnId(viewer));

  station.Close();
  peer.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 1; }));
  uint32_t now = plat::GetTickCount();
  auto cycle = [&] {
    viewer->m_dwLastActivity.store(now);  // the viewer stays in touch
    Cycle(now);
  };
  cycle();
  EXPECT_EQ(Overlay(ch), L"网络断线，重新连接中...");
  PelidorTestChannelState st{};
  PelidorTestGetState(ch, &st);
  EXPECT_EQ(st.overlayFontHeight, 20);
  EXPECT_EQ(st.overlayFontWeight, 700);
  EXPECT_EQ(st.overlayColour, 0xFFFFFFu);
  EXPECT_EQ(st.overlayPosition, 5);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    now += 10001;
    cycle();
    EXPECT_EQ(Overlay(ch), L"第" + std::to_wstring(attempt) + L"次重试连接失败");
  }
  EXPECT_EQ(Host().Count(NotifyReconnectRequest), 5);
  EXPECT_EQ(svc_->GetConnOfChannel(ch), oldId);

  ASSERT_TRUE(station.Open());
  now += 10001;
  cycle();
  RawConn again = station.Accept();
  ASSERT_TRUE(again.Valid());
  const int newId = svc_->GetConnOfChannel(ch);
  EXPECT_NE(newId, oldId);
  std::list<int> left;
  EXPECT_EQ(svc_->GetChannelsOfConn(oldId, left), 0);
  EXPECT_EQ(Overlay(ch), L"<none>");
  _PER_SOCKET_CONTEXT* conn = svc_->FindConn(newId);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->m_ConnParam.load(), 0x10u);
  EXPECT_EQ(conn->m_nUseCount.load(), 2);
  EXPECT_EQ(GetConnSerialNo(conn), L"SN-42");
  EXPECT_TRUE(conn->m_Hub.HasLiveClient(viewer));
  int reconnected = 0;
  for (const HostNotice& n : Host().Notices())
    if (n.code == NotifyReconnected && n.p1 == oldId && n.p2 == newId) ++reconnected;
  EXPECT_EQ(reconnected, 1);

  PacketHeader h{};
  std::string body;
  ASSERT_TRUE(again.RecvPacket(&h, &body));
  EXPECT_EQ(h.m_Type, 0x0010);
  ASSERT_TRUE(again.RecvPacket(&h, &body));
  EXPECT_EQ(h.m_Type, 0x0025);
  EXPECT_EQ(Hex(body.substr(0, 10)), "00 00 00 00 01 01 01 01 01 00");
  CloseChannel(ch);
}

// The host linked to the station again while the old link waited: the
// reconnection reuses that link and adds the old link's uses to it.
TEST_F(ConnEvents, AReconnectionThatReusesALiveLinkAddsTheUses) {
  RawListener station(FreeTcpPort());
  RawConn peer;
  const int oldId = ConnectTo(station, &peer);
  ASSERT_NE(oldId, -1);
  ASSERT_EQ(NetConnect(L"127.0.0.1", station.Port()), oldId);
  int ch = CreateChannel(1, 0, 0);
  BindChannelToConn(ch, oldId);
  station.Close();
  peer.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 1; }));
  ASSERT_TRUE(station.Open());
  RawConn fresh;
  // The old link is waiting for its retry and is not reused, so this connect makes a link with a
  // new id and one use.
  const int liveId = ConnectTo(station, &fresh);
  ASSERT_NE(liveId, -1);
  ASSERT_NE(liveId, oldId);
  uint32_t now = plat::GetTickCount();
  Cycle(now);
  // The first cycle starts the wait, and the second, 10001 ms later, makes the attempt that finds
  // the live link.
  Cycle(now + 10001);
  EXPECT_EQ(svc_->Engine().ReconnectCount(), 0u);
  EXPECT_EQ(svc_->GetConnOfChannel(ch), liveId);
  _PER_SOCKET_CONTEXT* live = svc_->FindConn(liveId);
  ASSERT_NE(live, nullptr);
  // Two uses from the old link plus one from the live link make 3.
  EXPECT_EQ(live->m_nUseCount.load(), 3);
  // The attempt leaves no second connection to the same station behind.
  EXPECT_EQ(svc_->Engine().ConnectedCount(), 1u);
  CloseChannel(ch);
}

// A viewer whose close is announced is marked gone in every hub it joined.
TEST_F(ConnEvents, AClosedViewerIsGoneFromEveryHub) {
  RawListener a(FreeTcpPort()), b(FreeTcpPort());
  RawConn pa, pb;
  int ida = ConnectTo(a, &pa), idb = ConnectTo(b, &pb);
  ASSERT_NE(ida, -1);
  ASSERT_NE(idb, -1);
  _PER_SOCKET_CONTEXT* sa = svc_->FindConn(ida);
  _PER_SOCKET_CONTEXT* sb = svc_->FindConn(idb);
  auto* viewer = new _PER_SOCKET_CONTEXT();
  sa->m_Hub.AddClient(viewer, 7);
  sb->m_Hub.AddClient(viewer, 7);
  sb->m_Hub.AddClient(sa, ConnId(sa));
  OnIocpNotify(NotifyDisconnected, 1, reinterpret_cast<intptr_t>(viewer));
  EXPECT_FALSE(sa->m_Hub.HasLiveClient(viewer));
  EXPECT_FALSE(sb->m_Hub.HasLiveClient(viewer));
  EXPECT_TRUE(sb->m_Hub.HasLiveClient(sa));
  // A later walk erases the entries; the context may then go.
  sa->m_Hub.CollectLiveClients(nullptr);
  sb->m_Hub.CollectLiveClients(nullptr);
  EXPECT_FALSE(sa->m_Hub.HasClient(viewer));
  delete viewer;
}

// Links waiting for reconnection survive a stop; their hubs let go of the
// viewers that the stop freed.
TEST_F(ConnEvents, AStopLeavesNoViewerInTheHubsOfWaitingLinks) {
  RawListener station(FreeTcpPort());
  RawConn peer;
  const int id = ConnectTo(station, &peer);
  ASSERT_NE(id, -1);
  _PER_SOCKET_CONTEXT* link = svc_->FindConn(id);
  RawConn viewerPeer;
  _PER_SOCKET_CONTEXT* viewer = AcceptedViewer(svc_, listenPort_, &viewerPeer);
  ASSERT_NE(viewer, nullptr);
  link->m_Hub.AddClient(viewer, ConnId(viewer));
  station.Close();
  peer.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 1; }));
  NetStop();
  EXPECT_EQ(svc_->Engine().ReconnectCount(), 1u);
  EXPECT_FALSE(link->m_Hub.HasLiveClient(viewer));
  ASSERT_EQ(NetStart(), 0);
}

// Two lost links whose old sockets had the same number (a one-handle range
// gives the second link the first one's freed handle): each attempt makes
// the link of its own record.
class ReusedHandles : public ServiceFixture {
 protected:
  void TearDown() override {
    plat::SetSocketHandleRangeForTest(0, 0);
    ServiceFixture::TearDown();
  }
};

TEST_F(ReusedHandles, EachReconnectionMakesTheLinkOfItsOwnRecord) {
  plat::SetSocketHandleRangeForTest(0x50000, 1);
  RawListener la(FreeTcpPort()), lb(FreeTcpPort());
  RawConn pa, pb;
  const int idA = ConnectTo(la, &pa);
  ASSERT_NE(idA, -1);
  la.Close();
  pa.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 1; }));
  const int idB = ConnectTo(lb, &pb);
  ASSERT_EQ(idB, idA);
  lb.Close();
  pb.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 2; }));

  ASSERT_TRUE(lb.Open());  // B is back, A stays away
  uint32_t now = plat::GetTickCount();
  for (int i = 0; i < 3; ++i) {
    Cycle(now);
    now += 10001;
  }
  RawConn again = lb.Accept(2000);
  EXPECT_TRUE(again.Valid());
  EXPECT_EQ(svc_->Engine().ReconnectCount(), 1u);
}

}  // namespace
}  // namespace svctest
