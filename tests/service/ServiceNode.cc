// One process of the end-to-end test: a station, a relay or a viewer, with
// its own application folder, driven line by line over a control socket.
//
// svc_node <station|relay|viewer> <control port> <application folder> <listen port>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "kvtool/ConfigUtil.h"
#include "messages/CaptureSources.h"
#include "messages/FrameDispatcher.h"
#include "messages/Models.h"
#include "messages/ServerStore.h"
#include "pelidor/Pelidor.h"
#include "pelidor/PelidorTest.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/LibraryLife.h"
#include "service/NetExports.h"
#include "tests/service/NodeProtocol.h"

using namespace svcnode;

namespace {

// Set once in main, before the feeder thread starts. It picks which form of "connect" Handle runs;
// a station matches neither and gets "err unknown".
std::string g_role;
int g_listenPort = 0;

// Station: the last pan-tilt command its host received.
std::mutex g_ptzMutex;
// StationPacket writes these three and the "ptz" command reads them, both under g_ptzMutex, so a
// reply never mixes the count of one packet with the source or body of another.
int g_ptzCount = 0;
uint32_t g_ptzSource = 0;
std::string g_ptzBody;

// Relay and viewer: the link and its two channels.
int g_link = -1;
// Both ids stay 0 until a "connect" succeeds, and main closes just those above 0.
int g_chA = 0;  // relay: raw IR (kind 1); viewer: IR picture (kind 2)
int g_chB = 0;  // CCD picture (kind 4)

// Hex keeps a binary body free of spaces and newlines, which would split the reply line. The bytes
// are taken as unsigned so that 0x80 and up cannot index `d` negatively; 0xA5 gives "a5".
std::string HexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A station's host answers the description and data-bin requests itself.
void StationPacket(void* conn, const PacketHeader* header, const char* body, int length) {
  if (!header) return;
  if (header->m_Type == 0x0010) {
    REServerModel m;
    m.m_Info.set_id(static_cast<int32_t>(kStationId));
    m.m_Info.set_name("Station 1");
    m.m_Info.set_sn(kStationSn);
    m.m_Info.set_ip(kStationIp);
    m.m_Info.set_port(g_listenPort);
    m.m_Info.set_irfps(25);
    m.m_Info.set_ccdfps(25);
    m.m_Info.set_etype(qiv::SINGLE);
    NetSockSendModel(conn, &m);
  } else if (header->m_Type == 0x0090) {
    REDatabinModel m;
    std::string bytes = DatabinBytes();
    m.SetData(bytes.data(), static_cast<int>(bytes.size()));
    NetSockSendModel(conn, &m);
  } else if (header->m_Type == 0x0020) {
    std::lock_guard<std::mutex> g(g_ptzMutex);
    ++g_ptzCount;
    g_ptzSource = header->m_SourceId;
    // A zero or negative length is stored as an empty body, for which "ptz" prints no hex digits.
    g_ptzBody.assign(body, static_cast<size_t>(length > 0 ? length : 0));
  }
}

std::string Utf8(const wchar_t* w) { return plat::WideToUtf8(w); }

std::string OverlayOf(int ch) {
  wchar_t buf[128] = {0};
  if (PelidorTestGetOverlayText(ch, buf, 128) < 0) return "<none>";
  return Utf8(buf);
}

std::string SerialOfLink(int link) {
  wchar_t sn[40] = {0};
  if (NetGetConnSerialNo(link, sn, 40) != 0) return "";
  return Utf8(sn);
}

// A file that cannot be opened reads as an empty string, so callers see a missing file and an
// empty one alike.
std::string ReadFile(const std::wstring& path) {
  std::ifstream in(plat::WideToUtf8(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The link's channel of `kindA` and its CCD picture channel, bound to it.
void BindLinkChannels(int kindA) {
  g_chA = CreateChannel(kindA, 0, 0);
  g_chB = CreateChannel(4, 0, 0);
  BindChannelToConn(g_chA, g_link);
  BindChannelToConn(g_chB, g_link);
}

// Runs one command and returns its single reply line. A number missing from the command reads as
// 0, so a plain "cycle" runs the cycle without moving the clock.
std::string Handle(const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  CNetService* svc = CNetService::GetInstance();
  if (cmd == "quit") {
    *quit = true;
    return "ok";
  }
  if (cmd == "cycle") {
    int64_t advance = 0;
    in >> advance;
    // The clock moves first, so the cycle gets the advanced time. Since main turns the automatic
    // cycle off, timed work waits for this command instead of real time.
    plat::AdvanceTick(advance);
    svc->Engine()._DaemonCycle(plat::GetTickCount());
    return "ok";
  }
  if (cmd == "reconnecting") return "ok " + std::to_string(svc->Engine().ReconnectCount());
  if (cmd == "ptz") {
    std::lock_guard<std::mutex> g(g_ptzMutex);
    return "ok " + std::to_string(g_ptzCount) + " " + std::to_string(g_ptzSource) + " " + HexOf(g_ptzBody);
  }
  if (cmd == "connect" && g_role == "relay") {
    int port = 0;
    in >> port;
    g_link = NetConnect(plat::Utf8ToWide(kStationIp).c_str(), port);
    // On failure no channels are made and g_link stays -1.
    if (g_link == -1) return "err connect";
    BindLinkChannels(1);
    NetSetConnParam(g_link, 0x09);
    NetRQDatabin(g_link);
    return "ok " + std::to_string(g_link);
  }
  if (cmd == "connect" && g_role == "viewer") {
    int relayPort = 0, stationPort = 0;
    in >> relayPort >> stationPort;
    g_link = NetConnect(L"127.0.0.1", relayPort);
    if (g_link == -1) return "err connect";
    BindLinkChannels(2);
    NetSetConnParam(g_link, 16);
    // The link itself goes to the relay on loopback; the station's address and port travel as the
    // redirect target.
    NetSetRedirectParam(g_link, plat::Utf8ToWide(kStationIp).c_str(), stationPort);
    NetRQDatabin(g_link);
    return "ok " + std::to_string(g_link);
  }
  // Asks the service which connection the channel is bound to now, rather than repeating g_link,
  // so a changed binding shows in the reply.
  if (cmd == "link") return "ok " + std::to_string(svc->GetConnOfChannel(g_chA));
  if (cmd == "sn") return "ok " + SerialOfLink(svc->GetConnOfChannel(g_chA));
  if (cmd == "serverinfo") {
    std::string sn = SerialOfLink(svc->GetConnOfChannel(g_chA));
    std::string bytes = ReadFile(GetServerInfoPath(plat::Utf8ToWide(sn)));
    qiv::ServerInfo info;
    // Empty input is refused on its own because protobuf can parse zero bytes as a message with no
    // fields set.
    if (bytes.empty() || !info.ParseFromString(bytes)) return "err parse";
    return "ok " + info.sn();
  }
  if (cmd == "irframe") {
    // The expected frame is 8 + 221184 = 221192 bytes; the 16 spare bytes leave room for a
    // slightly longer one.
    std::vector<uint8_t> got(8 + kRawIrBytes + 16);
    int n = PelidorTestGetLastFrame(g_chA, got.data(), static_cast<int>(got.size()));
    std::vector<uint8_t> want = RawIrFrame();
    float value = 0;
    // The IR value sits in bytes 4 to 7 of the frame. With a shorter frame `value` stays 0, which
    // does not match kIrValue.
    if (n >= 8) memcpy(&value, got.data() + 4, 4);
    // The length is checked first, so memcmp runs on a whole frame only. A full match replies "ok
    // 221192 1 1".
    bool same = n == 8 + kRawIrBytes && memcmp(got.data() + 8, want.data(), want.size()) == 0;
    return "ok " + std::to_string(n) + " " + (same ? "1" : "0") + " " + (value == kIrValue ? "1" : "0");
  }
  if (cmd == "overlay") return "ok " + OverlayOf(g_chA) + "|" + OverlayOf(g_chB);
  if (cmd == "frames") {
    PelidorTestChannelState a{}, b{};
    PelidorTestGetState(g_chA, &a);
    PelidorTestGetState(g_chB, &b);
    return "ok " + std::to_string(a.framesPushed) + " " + std::to_string(a.lastFrameLength) + " " +
           std::to_string(b.framesPushed) + " " + std::to_string(b.lastFrameLength);
  }
  if (cmd == "ptzleft") return "ok " + std::to_string(PTZLeft(g_chA, 500, 61));
  if (cmd == "databin") {
    std::string sn = SerialOfLink(g_link);
    std::string bytes = ReadFile(GetServerBinPath(plat::Utf8ToWide(sn)));
    // Size and hash stand in for the content, which is binary and would not fit a line; the other
    // side can hash DatabinBytes() and compare.
    return "ok " + sn + " " + std::to_string(bytes.size()) + " " + std::to_string(Fnv(bytes.data(), bytes.size()));
  }
  if (cmd == "disconnect") return "ok " + std::to_string(NetDisconnect(g_link));
  return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  g_role = argv[1];
  const int ctlPort = atoi(argv[2]);
  const std::string folder = argv[3];
  g_listenPort = atoi(argv[4]);
  plat::SetAppFolder(folder);
  KvServiceAttach();
  StartLog(plat::Utf8ToWide(folder + "node.log").c_str());
  const bool station = g_role == "station";
  CConfigUtil::GetInstance()->SetStationId(station ? kStationId : g_role == "relay" ? kRelayId : kViewerId);
  CNetService* svc = CNetService::GetInstance();
  svc->Engine().SetDaemonAutoCycle(false);
  SetWorkMode(station ? StationMode : ClientMode);
  NetSetListenPort(g_listenPort);
  NetSetUdpPort(0);
  if (station) NetSetFnRecvPacketCallBack(StationPacket);
  if (NetStart() != 0) return 3;

  std::atomic<bool> feeding{station};
  std::thread feeder;
  if (station) {
    NetStartDispatch();
    SetUsbIrSourceRunning(true);
    SetCcdSourceRunning(true);
    feeder = std::thread([&feeding] {
      std::vector<uint8_t> raw = RawIrFrame();
      for (int n = 0; feeding.load(); ++n) {
        if (auto live = FrameDispatcher::Current())
          live->PushAdFrame(raw.data(), static_cast<int>(raw.size()), kIrValue);
        std::vector<uint8_t> ccd = CcdWindow(n);
        if (auto live = FrameDispatcher::Current())
          live->PushCcdFrame(ccd.data(), static_cast<int>(ccd.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ctlPort));
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 4;
  WriteLine(fd, "hello " + g_role);
  std::string pending, line;
  bool quit = false;
  while (!quit && ReadLine(fd, &line, &pending, -1)) WriteLine(fd, Handle(line, &quit));

  feeding = false;
  if (feeder.joinable()) feeder.join();
  if (station) {
    SetUsbIrSourceRunning(false);
    SetCcdSourceRunning(false);
    NetStopDispatch();
  }
  NetStop();
  for (int ch : {g_chA, g_chB})
    if (ch > 0) CloseChannel(ch);
  KvServiceDetach();
  ::close(fd);
  return 0;
}
