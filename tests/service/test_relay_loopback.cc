// A relay on loopback: plain sockets play the stations and the viewers, the
// service in between answers from its store, joins viewers to stations,
// forwards their commands and re-sends the stations' frames.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/PerIoContext.h"
#include "kvtool/ConfigUtil.h"
#include "kvtool/FFmpegH264.h"
#include "messages/CLZW.h"
#include "messages/FrameBuffer.h"
#include "messages/Models.h"
#include "messages/ServerStore.h"
#include "pelidor/Pelidor.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/FrameDecode.h"
#include "service/NetExports.h"
#include "tests/service/PacketTestUtil.h"
#include "tests/service/ServiceTestUtil.h"

namespace svctest {
namespace {

using enginetest::MakePacket;

struct Calls {
  std::mutex m;
  std::vector<int> packets;
  std::vector<int> models;
};

Calls& C() {
  static Calls c;
  return c;
}

void OnPacket(void*, const PacketHeader* h, const char*, int) {
  std::lock_guard<std::mutex> g(C().m);
  C().packets.push_back(h->m_Type);
}

void OnModel(int, qiv::IModel* m) {
  std::lock_guard<std::mutex> g(C().m);
  C().models.push_back(m->GetType());
}

int CountOf(std::vector<int> Calls::*list, int type) {
  std::lock_guard<std::mutex> g(C().m);
  int n = 0;
  for (int t : C().*list) n += t == type;
  return n;
}

std::string SocketParamBody(uint32_t word) {
  RQSocketParamModel m;
  m.SetConnParam(word);
  std::string b(16, '\0');
  m.Serialize(&b[0], 16);
  return b;
}

std::string RedirectBody(const char* ip, int port) {
  RQRedirectModel m;
  m.SetAddress(ip);
  m.m_Port = static_cast<uint16_t>(port);
  std::string b(24, '\0');
  m.Serialize(&b[0], 24);
  return b;
}

class Relay : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    {
      std::lock_guard<std::mutex> g(C().m);
      C().packets.clear();
      C().models.clear();
    }
    folder_ = "/tmp/kv_relay_loopback_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder_);
    SetDataFolder(plat::Utf8ToWide(folder_));
    NetSetFnRecvPacketCallBack(OnPacket);
    NetSetFnRecvModelCallBack(OnModel);
  }
  void TearDown() override {
    for (int ch : channels_) {
      BindChannelToConn(ch, -1);
      CloseChannel(ch);
    }
    ServiceFixture::TearDown();
    std::filesystem::remove_all(folder_);
  }

  // A viewer: a plain client of the relay, taken on by its first packet,
  // and the relay's context of it.
  _PER_SOCKET_CONTEXT* Viewer(RawConn* peer, uint32_t connParam = 0x10, int recvBuffer = 0) {
    *peer = RawConn::Connect(listenPort_, "127.0.0.1", recvBuffer);
    if (!peer->Valid() || !peer->Send(MakePacket(0x0025, SocketParamBody(connParam)))) return nullptr;
    const int port = peer->LocalPort();
    _PER_SOCKET_CONTEXT* found = nullptr;
    WaitFor([&] {
      svc_->Engine().ForEachConnection([&](_PER_SOCKET_CONTEXT* c) {
        if (c->PeerPort() == port && c->m_ConnParam.load() == connParam) found = c;
      });
      return found != nullptr;
    });
    return found;
  }
  // A station link and the station's end of it.
  _PER_SOCKET_CONTEXT* Station(RawListener& l, RawConn* peer, const wchar_t* sn) {
    int id = ConnectTo(l, peer);
    if (id == -1) return nullptr;
    _PER_SOCKET_CONTEXT* c = svc_->FindConn(id);
    if (c && sn) SetConnSerialNo(c, sn);
    return c;
  }
  bool Redirect(RawConn& viewer, int stationPort, const char* ip = "127.0.0.1") {
    const int before = CountOf(&Calls::models, 0x0026);
    return viewer.Send(MakePacket(0x0026, RedirectBody(ip, stationPort))) &&
           WaitFor([&] { return CountOf(&Calls::models, 0x0026) == before + 1; });
  }
  int Channel(int kind, int connId) {
    int ch = CreateChannel(kind, 1, 0);
    channels_.push_back(ch);
    BindChannelToConn(ch, connId);
    return ch;
  }

  std::string folder_;
  std::vector<int> channels_;
};

// A viewer joins the station link it names, one at a time; a second
// naming changes nothing; names that are no station link join nothing.
TEST_F(Relay, ARedirectJoinsOneStationLink) {
  RawListener la(FreeTcpPort()), lb(FreeTcpPort());
  RawConn pa, pb, pv, pw;
  _PER_SOCKET_CONTEXT* a = Station(la, &pa, L"SN-A");
  _PER_SOCKET_CONTEXT* b = Station(lb, &pb, L"SN-B");
  _PER_SOCKET_CONTEXT* v = Viewer(&pv);
  _PER_SOCKET_CONTEXT* w = Viewer(&pw);
  ASSERT_TRUE(a && b && v && w);

  ASSERT_TRUE(Redirect(pv, la.Port()));
  EXPECT_TRUE(a->m_Hub.HasLiveClient(v));
  EXPECT_EQ(GetConnSerialNo(v), L"SN-A");

  SetConnSerialNo(v, L"X");
  ASSERT_TRUE(Redirect(pv, la.Port()));
  EXPECT_EQ(a->m_Hub.EntryCount(), 1u);
  EXPECT_EQ(GetConnSerialNo(v), L"X");

  ASSERT_TRUE(Redirect(pv, lb.Port()));
  EXPECT_FALSE(a->m_Hub.HasLiveClient(v));
  EXPECT_TRUE(b->m_Hub.HasLiveClient(v));
  EXPECT_EQ(GetConnSerialNo(v), L"SN-B");

  // Nobody listens there; the other viewer is an accepted link; a viewer
  // cannot name itself.
  ASSERT_TRUE(Redirect(pw, 1));
  ASSERT_TRUE(Redirect(pw, pv.LocalPort()));
  ASSERT_TRUE(Redirect(pw, pw.LocalPort()));
  ASSERT_TRUE(Redirect(pw, la.Port(), ""));
  EXPECT_FALSE(a->m_Hub.HasClient(w));
  EXPECT_FALSE(b->m_Hub.HasClient(w));
  EXPECT_FALSE(v->m_Hub.HasClient(w));
  EXPECT_FALSE(w->m_Hub.HasClient(w));
  EXPECT_EQ(GetConnSerialNo(w), L"");
}

// A viewer that switches stations leaves the old hub without holding the
// connected-list lock: while that hub's lock is held elsewhere and the join
// waits for it, accepts and other joins can still take the list.
TEST_F(Relay, ASwitchingViewerLeavesItsOldHubWithTheListFree) {
  RawListener la(FreeTcpPort()), lb(FreeTcpPort());
  RawConn pa, pb, pv;
  _PER_SOCKET_CONTEXT* a = Station(la, &pa, L"SN-A");
  _PER_SOCKET_CONTEXT* b = Station(lb, &pb, L"SN-B");
  _PER_SOCKET_CONTEXT* v = Viewer(&pv);
  ASSERT_TRUE(a && b && v);
  ASSERT_TRUE(Redirect(pv, la.Port()));
  ASSERT_TRUE(WaitFor([&] { return v->m_nRecvPosted.load() == 1; }));  // the join's receive is posted again

  std::atomic<bool> walked{false};
  std::thread walker;
  {
    plat::CsGuard held(a->m_Hub.Lock());
    ASSERT_TRUE(pv.Send(MakePacket(0x0026, RedirectBody("127.0.0.1", lb.Port()))));
    // The receive stays in a worker's hands until the join is done.
    ASSERT_TRUE(WaitFor([&] { return v->m_nRecvPosted.load() == 0; }));
    walker = std::thread([&] {
      svc_->Engine().ForEachConnection([](_PER_SOCKET_CONTEXT*) {});
      walked.store(true);
    });
    EXPECT_TRUE(WaitFor([&] { return walked.load(); }));
  }
  walker.join();
  EXPECT_TRUE(WaitFor([&] { return b->m_Hub.HasLiveClient(v) && !a->m_Hub.HasLiveClient(v); }));
  EXPECT_EQ(GetConnSerialNo(v), L"SN-B");
}

// The relay stores what the station says and answers its viewers from the
// store; a viewer that named no station gets no answer.
TEST_F(Relay, RequestsAreAnsweredFromTheStore) {
  RawListener ls(FreeTcpPort());
  RawConn ps, pv;
  _PER_SOCKET_CONTEXT* s = Station(ls, &ps, nullptr);
  _PER_SOCKET_CONTEXT* v = Viewer(&pv);
  ASSERT_TRUE(s && v);
  ASSERT_TRUE(pv.Send(MakePacket(0x0010, "")));
  ASSERT_TRUE(WaitFor([] { return CountOf(&Calls::packets, 0x0010) == 1; }));

  const std::string data("\x01\x02\x00\xFE bin", 8);
  const std::string databin = pkttest::DatabinBody(data);
  ASSERT_TRUE(ps.Send(MakePacket(0x8010, pkttest::ServerInfoBody("SN-7")) + MakePacket(0x8090, databin)));
  ASSERT_TRUE(WaitFor([] { return CountOf(&Calls::models, 0x8090) == 1; }));
  EXPECT_EQ(GetConnSerialNo(s), L"SN-7");

  ASSERT_TRUE(Redirect(pv, ls.Port()));
  ASSERT_TRUE(pv.Send(MakePacket(0x0010, "") + MakePacket(0x0090, std::string(16, '\0'))));
  PacketHeader h{};
  std::string body;
  ASSERT_TRUE(pv.RecvPacket(&h, &body));  // nothing came for the first request
  ASSERT_EQ(h.m_Type, 0x8010);
  REServerModel info;
  ASSERT_TRUE(info.Parse(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(info.m_Info.sn(), "SN-7");
  ASSERT_TRUE(pv.RecvPacket(&h, &body));
  ASSERT_EQ(h.m_Type, 0x8090);
  EXPECT_EQ(body, databin);
  ASSERT_TRUE(WaitFor([] { return CountOf(&Calls::packets, 0x0090) == 1; }));
  const std::wstring path = plat::Utf8ToWide(folder_ + "SN-7/SN-7.bin");
  EXPECT_EQ(Host().CountText(L"客户端 127.0.0.1:" + std::to_wstring(pv.LocalPort()) + L" 请求Databin文件:" + path), 1);
  EXPECT_TRUE(pv.Quiet(100));
}

// Pan-tilt and lens commands go to the station the viewer joined, header
// and body unchanged; the CCD window command stays with the relay.
TEST_F(Relay, CommandsTravelToTheJoinedStation) {
  RawListener ls(FreeTcpPort());
  RawConn ps, pv, pw;
  _PER_SOCKET_CONTEXT* s = Station(ls, &ps, L"SN-C");
  ASSERT_TRUE(s && Viewer(&pv) && Viewer(&pw));
  ASSERT_TRUE(Redirect(pv, ls.Port()));

  std::string ptz = MakePacket(0x0020, std::string("\x03\x00\x00\x00\x00\xF4\x01\x00\x00\x3D\x00\x00\x00", 13), 1234);
  reinterpret_cast<PacketHeader*>(&ptz[0])->m_SourceId = 55;
  const std::string lens = MakePacket(0x0021, std::string("\x02\x01", 2) + std::string(14, '\0'), 99);
  ASSERT_TRUE(pv.Send(MakePacket(0x0022, std::string(16, '\x01')) + ptz + lens));
  ASSERT_TRUE(pw.Send(ptz));  // joined nowhere: goes nowhere
  std::string got;
  ASSERT_TRUE(ps.RecvExact(&got, ptz.size() + lens.size()));
  EXPECT_EQ(Hex(got), Hex(ptz + lens));
  EXPECT_TRUE(ps.Quiet(200));
  ASSERT_TRUE(WaitFor([] { return CountOf(&Calls::packets, 0x0020) == 2; }));
  EXPECT_EQ(CountOf(&Calls::packets, 0x0021), 1);
  EXPECT_EQ(CountOf(&Calls::packets, 0x0022), 1);
}

// A viewer that named one station and then another: its commands go to the
// second one only, also while the first one's hub still holds its entry.
TEST_F(Relay, CommandsFollowAViewerThatSwitchedStations) {
  RawListener la(FreeTcpPort()), lb(FreeTcpPort());
  RawConn pa, pb, pv;
  ASSERT_TRUE(Station(la, &pa, L"SN-A") && Station(lb, &pb, L"SN-B") && Viewer(&pv));
  ASSERT_TRUE(Redirect(pv, la.Port()));
  ASSERT_TRUE(Redirect(pv, lb.Port()));
  const std::string ptz = MakePacket(0x0020, std::string(1, '\x0d') + std::string(18, '\0'));
  ASSERT_TRUE(pv.Send(ptz));
  std::string body;
  ASSERT_TRUE(pb.RecvPacketOfType(0x0020, &body));
  EXPECT_TRUE(pa.Quiet(300));
}

// The station's frames go to every viewer that wants section 9, in one
// section 9 built from the relay's own channels; viewers with the same
// ConnParam share a packet, others get nothing.
TEST_F(Relay, FramesFanOutAsOneMultiViewSection) {
  RawListener ls(FreeTcpPort());
  RawConn ps, v1, v2, v3;
  _PER_SOCKET_CONTEXT* s = Station(ls, &ps, L"SN-F");
  ASSERT_TRUE(s && Viewer(&v1) && Viewer(&v2) && Viewer(&v3, 0x08));
  const int link = static_cast<int>(s->m_Socket.load());
  Channel(kFrameKindRawIR, link);
  int ccd = Channel(kFrameKindCCD, link);
  for (RawConn* v : {&v1, &v2, &v3}) ASSERT_TRUE(Redirect(*v, ls.Port()));

  std::vector<uint8_t> raw(384 * 288 * 2, 0x10);
  CLZW lzw;
  std::vector<uint8_t> code(221312);
  int packed = 0;
  lzw.Compress(raw.data(), static_cast<int>(raw.size()), code.data(), static_cast<int>(code.size()), packed);
  pkttest::Encoder enc(384, 288);
  const DWORD firstNumber = s->m_Hub.Set().FrameNumber();
  const int frames = 3;
  for (int i = 0; i < frames; ++i) {
    std::string s2 = pkttest::Section(2, std::string(4, '\0') + std::string(reinterpret_cast<char*>(code.data()), packed));
    std::string s8 = pkttest::Section(8, enc.Encode(pkttest::TwoTone(384, 288, 288, 180 + i, 0)));
    ASSERT_TRUE(ps.Send(MakePacket(0x8106, pkttest::FrameBody(100 + i, {s2, s8}))));
  }
  CFFmpeg_H264 dec;
  dec.SetResolution(384, 576);
  dec.SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
  ASSERT_TRUE(dec.OpenDecoder(0));
  const uint32_t station = CConfigUtil::GetInstance()->GetStationId();
  for (RawConn* v : {&v1, &v2}) {
    for (int i = 0; i < frames; ++i) {
      PacketHeader h{};
      std::string body;
      ASSERT_TRUE(v->RecvPacket(&h, &body));
      ASSERT_EQ(h.m_Type, 0x8106);
      EXPECT_EQ(h.m_SourceId, station);
      ASSERT_GT(body.size(), 35u);
      EXPECT_EQ(pkttest::GetU32(body.data()), firstNumber + i);
      EXPECT_EQ(Hex(body.substr(4, 6)), "01 09 0a 00 00 00");
      EXPECT_EQ(Hex(body.substr(10, 4)), "09 00 00 00");
      EXPECT_EQ(body.substr(14, 21), pkttest::ViewRecords({{1, 384, 288}, {4, 384, 288}}));
      if (v != &v1) continue;
      BYTE* pic = nullptr;
      int picLen = 0;
      ASSERT_TRUE(dec.DeCode(reinterpret_cast<const BYTE*>(body.data() + 35), static_cast<int>(body.size() - 35), &pic, &picLen));
      EXPECT_NEAR(pkttest::MeanLevel(pic + 288 * 384 * 4, 384, 288), 180 + i, 12);
    }
  }
  EXPECT_TRUE(v3.Quiet(200));
  EXPECT_TRUE(WaitFor([&] { return s->m_Hub.Set().FrameNumber() == firstNumber + frames; }));
  EXPECT_EQ(pkttest::Pushes(ccd), static_cast<uint32_t>(frames));
}

// A station's own section 9 is relayed as it came, without encoding; the
// entries of viewers that went are erased by the next relay.
TEST_F(Relay, AStationsSection9IsRelayedUnchanged) {
  RawListener ls(FreeTcpPort());
  RawConn ps, v1, v2;
  _PER_SOCKET_CONTEXT* s = Station(ls, &ps, L"SN-9");
  _PER_SOCKET_CONTEXT* gone = Viewer(&v2);
  ASSERT_TRUE(s && Viewer(&v1) && gone);
  ASSERT_TRUE(Redirect(v1, ls.Port()));
  ASSERT_TRUE(Redirect(v2, ls.Port()));
  s->m_Hub.RemoveClient(gone);

  const std::string s9 = pkttest::Section(9, pkttest::ViewRecords({{4, 384, 288}}) + "not really h264");
  ASSERT_TRUE(ps.Send(MakePacket(0x8106, pkttest::FrameBody(5, {pkttest::Section(7, "abc"), s9}))));
  PacketHeader h{};
  std::string body;
  ASSERT_TRUE(v1.RecvPacket(&h, &body));
  EXPECT_EQ(Hex(body.substr(4, 6)), "01 09 0a 00 00 00");
  EXPECT_EQ(Hex(body.substr(10)), Hex(s9));
  EXPECT_EQ(s->m_Hub.EntryCount(), 1u);
  EXPECT_TRUE(v2.Quiet(200));

  // Every entry gone: the relay still runs, erases them and sends nothing.
  const DWORD number = s->m_Hub.Set().FrameNumber();
  s->m_Hub.RemoveAllClients();
  ASSERT_TRUE(ps.Send(MakePacket(0x8106, pkttest::FrameBody(6, {s9}))));
  ASSERT_TRUE(WaitFor([&] { return s->m_Hub.EntryCount() == 0; }));
  EXPECT_EQ(s->m_Hub.Set().FrameNumber(), number);
  EXPECT_TRUE(v1.Quiet(200));
}

// Viewers with the same ConnParam share one frame buffer per packet, one
// use each; a viewer whose connection closed is erased by the next relay.
TEST_F(Relay, ViewersShareOneBufferAndClosedOnesAreErased) {
  RawListener ls(FreeTcpPort());
  RawConn ps, v1, v2, v3;
  _PER_SOCKET_CONTEXT* s = Station(ls, &ps, L"SN-S");
  _PER_SOCKET_CONTEXT* a = Viewer(&v1);
  _PER_SOCKET_CONTEXT* b = Viewer(&v2);
  _PER_SOCKET_CONTEXT* c = Viewer(&v3);
  ASSERT_TRUE(s && a && b && c);
  for (RawConn* v : {&v1, &v2, &v3}) ASSERT_TRUE(Redirect(*v, ls.Port()));
  // Nothing leaves the two first viewers while the test looks at their queues.
  for (_PER_SOCKET_CONTEXT* held : {a, b})
    ASSERT_TRUE(WaitFor([held] {
      int32_t idle = 0;
      return held->QueuedCount() == 0 && held->m_nSendInFlight.compare_exchange_strong(idle, 1);
    }));
  const std::string s9 = pkttest::Section(9, pkttest::ViewRecords({{4, 384, 288}}) + "xyz");
  const DWORD number = s->m_Hub.Set().FrameNumber();
  ASSERT_TRUE(ps.Send(MakePacket(0x8106, pkttest::FrameBody(1, {s9}))));
  PacketHeader h{};
  std::string body;
  ASSERT_TRUE(v3.RecvPacket(&h, &body));
  auto queued = [](_PER_SOCKET_CONTEXT* conn) {
    // Each queued piece is taken out and put back at the end, in order.
    plat::CsGuard g(conn->m_csSend);
    std::vector<FrameBuffer*> frames;
    for (size_t n = conn->QueuedCountLocked(); n > 0; --n) {
      _PER_IO_CONTEXT* io = conn->PopSend();
      if (io->m_BufKind == IoBufFrame) frames.push_back(io->m_pFrameBuffer);
      conn->PushSend(io);
    }
    return frames;
  };
  std::vector<FrameBuffer*> qa = queued(a), qb = queued(b);
  ASSERT_EQ(qa.size(), 1u);
  ASSERT_EQ(qb.size(), 1u);
  EXPECT_EQ(qa[0], qb[0]);
  // One use for each held viewer; the third viewer's send gives its use back.
  EXPECT_TRUE(WaitFor([&] { return qa[0]->UseCount() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return s->m_Hub.Set().FrameNumber() == number + 1; }));  // the round ends after the sends

  v3.Close();
  ASSERT_TRUE(WaitFor([c] { return c->IsClosed(); }));
  ASSERT_TRUE(ps.Send(MakePacket(0x8106, pkttest::FrameBody(2, {s9}))));
  ASSERT_TRUE(WaitFor([&] { return queued(a).size() == 2; }));
  EXPECT_EQ(s->m_Hub.EntryCount(), 2u);
  EXPECT_FALSE(s->m_Hub.HasClient(c));
}

// A viewer that stops reading holds up about a second of frames in the
// relay, kernel and queue together. Once it reads again, behind what its own
// receive buffer held, it gets at most that second of frames from the start
// of its stall (the kernel's share), then only frames at most 2 s old (36
// frame numbers of 55 ms), the newest among them. The stall is counted in
// frames (15 s at 18 a second), each relayed before the next is sent.
TEST_F(Relay, AStalledViewerResumesWithRecentFrames) {
  RawListener ls(FreeTcpPort());
  RawConn ps, pv;
  _PER_SOCKET_CONTEXT* s = Station(ls, &ps, L"SN-L");
  ASSERT_TRUE(s && Viewer(&pv, 0x10, 64 * 1024));
  ASSERT_TRUE(Redirect(pv, ls.Port()));
  // Frames of a real size; the station's own section 9 is relayed as it is.
  const std::string s9 = pkttest::Section(9, pkttest::ViewRecords({{4, 384, 288}}) + std::string(37000, 'v'));
  const std::string frame = MakePacket(0x8106, pkttest::FrameBody(1, {s9}));
  auto push = [&] {
    const DWORD before = s->m_Hub.Set().FrameNumber();
    return ps.Send(frame) && WaitFor([&] { return s->m_Hub.Set().FrameNumber() != before; });
  };
  PacketHeader h{};
  std::string body;
  // Healthy for 3 s of frames: each one arrives.
  for (int i = 0; i < 3 * 18; ++i) {
    ASSERT_TRUE(push()) << i;
    ASSERT_TRUE(pv.RecvPacket(&h, &body)) << i;
  }
  for (int i = 0; i < 15 * 18; ++i) ASSERT_TRUE(push()) << i;
  const DWORD newest = s->m_Hub.Set().FrameNumber() - 1;
  int held = 0;
  ASSERT_EQ(ioctl(pv.Fd(), FIONREAD, &held), 0);
  // One more frame marks the end of what waited for the viewer.
  ASSERT_TRUE(push());
  size_t offset = 0;
  int stale = 0, recent = 0;
  bool gotNewest = false;
  for (;;) {
    ASSERT_TRUE(pv.RecvPacket(&h, &body));
    ASSERT_EQ(h.m_Type, 0x8106);
    const DWORD number = pkttest::GetU32(body.data());
    if (number == newest + 1) break;
    gotNewest |= number == newest;
    if (offset >= static_cast<size_t>(held)) {
      if (newest - number <= 36) {
        ++recent;
      } else {
        EXPECT_EQ(recent, 0) << "frame " << number << " came after recent ones";
        ++stale;
      }
    }
    offset += h.m_TotalSize;
  }
  EXPECT_TRUE(gotNewest);
  EXPECT_LE(stale, 18) << "behind the " << held << " bytes of the receive buffer";
}

// A viewer that names another station while its first station's link waits
// for reconnection does not come back to the first station with the link.
TEST_F(Relay, AViewerThatMovedOnStaysAwayFromAReconnectedLink) {
  RawListener la(FreeTcpPort()), lb(FreeTcpPort());
  RawConn pa, pb, pv, pw;
  _PER_SOCKET_CONTEXT* a = Station(la, &pa, L"SN-A");
  _PER_SOCKET_CONTEXT* b = Station(lb, &pb, L"SN-B");
  _PER_SOCKET_CONTEXT* v = Viewer(&pv);
  _PER_SOCKET_CONTEXT* w = Viewer(&pw);
  ASSERT_TRUE(a && b && v && w);
  ASSERT_TRUE(Redirect(pv, la.Port()));
  ASSERT_TRUE(Redirect(pw, la.Port()));

  la.Close();
  pa.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 1; }));
  ASSERT_TRUE(Redirect(pv, lb.Port()));
  EXPECT_TRUE(b->m_Hub.HasLiveClient(v));

  ASSERT_TRUE(la.Open());
  uint32_t now = plat::GetTickCount();
  for (int i = 0; i < 3 && svc_->Engine().ReconnectCount() > 0; ++i) {
    for (_PER_SOCKET_CONTEXT* c : {v, w, b}) c->m_dwLastActivity.store(now);
    Cycle(now);
    now += 10001;
  }
  ASSERT_EQ(svc_->Engine().ReconnectCount(), 0u);
  RawConn again = la.Accept();
  ASSERT_TRUE(again.Valid());
  _PER_SOCKET_CONTEXT* a2 = nullptr;
  svc_->Engine().ForEachConnection([&](_PER_SOCKET_CONTEXT* c) {
    if (c->PeerPort() == la.Port()) a2 = c;
  });
  ASSERT_NE(a2, nullptr);
  EXPECT_TRUE(a2->m_Hub.HasLiveClient(w));
  EXPECT_FALSE(a2->m_Hub.HasLiveClient(v));
  EXPECT_TRUE(b->m_Hub.HasLiveClient(v));
}

// A viewer that closes while its station's link waits for reconnection is
// gone from that link's hub, and the reconnected link carries no connection
// that merely sits where the viewer's context was.
TEST_F(Relay, AViewerThatClosedDuringAnOutageStaysAwayFromTheReconnectedLink) {
  RawListener la(FreeTcpPort());
  RawConn pa, pv;
  _PER_SOCKET_CONTEXT* a = Station(la, &pa, L"SN-A");
  _PER_SOCKET_CONTEXT* v = Viewer(&pv);
  ASSERT_TRUE(a && v);
  ASSERT_TRUE(Redirect(pv, la.Port()));

  la.Close();
  pa.Close();
  ASSERT_TRUE(WaitFor([&] { return svc_->Engine().ReconnectCount() == 1; }));
  uint32_t now = plat::GetTickCount();
  auto cycle = [&] {
    svc_->Engine().ForEachConnection([now](_PER_SOCKET_CONTEXT* c) { c->m_dwLastActivity.store(now); });
    Cycle(now);
  };
  cycle();  // the link's loss is announced
  pv.Close();
  ASSERT_TRUE(WaitFor([&] { return v->IsClosed(); }));
  cycle();  // and the viewer's close
  EXPECT_FALSE(a->m_Hub.HasLiveClient(v));

  // The viewer's context is freed; a new station link may be made where it was.
  now += 30001;
  cycle();
  now += 1;
  cycle();
  RawListener lc(FreeTcpPort());
  RawConn pc;
  _PER_SOCKET_CONTEXT* c = Station(lc, &pc, nullptr);
  ASSERT_NE(c, nullptr);
  if (c != v) GTEST_SKIP() << "the new link sits elsewhere (the allocator did not reuse the address)";
  ASSERT_EQ(NetSetConnParam(ConnId(c), 0x10), 0);

  ASSERT_TRUE(la.Open());
  for (int i = 0; i < 3 && svc_->Engine().ReconnectCount() > 0; ++i) {
    now += 10001;
    cycle();
  }
  ASSERT_EQ(svc_->Engine().ReconnectCount(), 0u);
  RawConn again = la.Accept();
  ASSERT_TRUE(again.Valid());
  _PER_SOCKET_CONTEXT* a2 = nullptr;
  svc_->Engine().ForEachConnection([&](_PER_SOCKET_CONTEXT* x) {
    if (x->PeerPort() == la.Port()) a2 = x;
  });
  ASSERT_NE(a2, nullptr);
  EXPECT_FALSE(a2->m_Hub.HasLiveClient(c));
  const std::string s9 = pkttest::Section(9, pkttest::ViewRecords({{4, 384, 288}}) + "xyz");
  ASSERT_TRUE(again.Send(MakePacket(0x8106, pkttest::FrameBody(1, {s9}))));
  std::string body;
  EXPECT_FALSE(pc.RecvPacketOfType(0x8106, &body, 1000));
}

}  // namespace
}  // namespace svctest
