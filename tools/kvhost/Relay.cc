// kvhost relay: keeps a link to each station, stores what the stations say
// about themselves, serves viewers and passes their commands on. It carries
// out no command itself.
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/IocpCallbacks.h"
#include "pelidor/Pelidor.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "service/NetExports.h"
#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/Roles.h"

namespace kvhost {

const char kRelayUsage[] =
    "usage: kvhost relay [--port P] [--app-folder DIR] --station HOST:PORT...\n"
    "  A relay: links to its stations and serves viewers, who name a station\n"
    "  exactly as given here (dotted IPv4 address and port; no host names).\n"
    "  --port P            TCP port for viewers (default 9908)\n"
    "  --app-folder DIR    application folder: logs, Data/<station>/ (default: the\n"
    "                      program's folder)\n"
    "  --station HOST:PORT a station to link to; repeat it, or list several after\n"
    "                      one --station. The first connect is retried until the\n"
    "                      station answers; the service reconnects lost links.\n"
    "  Stops on Ctrl-C or SIGTERM.\n";

namespace {

constexpr char kRole[] = "relay";
// The sections a relay takes from a station: raw IR frames and CCD pictures.
constexpr int kStationSections = 0x01 | 0x08;

// One entry per station named on the command line. A conn of -1 means the first connect has not
// succeeded yet, which is what the main loop looks for when it retries.
struct StationLink {
  Endpoint station;
  int conn = -1;  // under g_linkMu once linked
  int irChannel = 0;
  int ccdChannel = 0;
  bool announced = false;  // "link up" printed for the current link
};

std::mutex g_linkMu;
// Points at the vector local to RunRelay() while the relay runs and is null otherwise. The vector
// must not grow once it is published here, since the notification walks it from another thread.
std::vector<StationLink>* g_links = nullptr;

// Housekeeping thread: a lost station link came back as a new connection.
void OnRelayNotify(int code, intptr_t param1, intptr_t param2) {
  if (code != NotifyReconnected) return;  // (old socket, new socket)
  std::lock_guard<std::mutex> g(g_linkMu);
  if (!g_links) return;
  for (StationLink& l : *g_links)
    if (l.conn == static_cast<int>(param1)) {
      l.conn = static_cast<int>(param2);
      // Makes the next status pass print the "relay linked" line again, this time for the new
      // socket.
      l.announced = false;
    }
}

// The link's connection as the notification last left it.
int LinkConn(const StationLink& l) {
  std::lock_guard<std::mutex> g(g_linkMu);
  return l.conn;
}

// Only the call's success matters; the value read into p is discarded.
bool LinkAlive(int conn) {
  int p = 0;
  return conn != -1 && NetGetConnParam(conn, &p) == 0;
}

}  // namespace

// Reads the whole command line before BeginRole(), which may restart the process and so run the
// parsing again. After that it starts the service, loops until a stop signal and takes things down
// in a fixed order.
int RunRelay(int argc, char** argv, int first) {
  int port = 9908;
  std::string appFolder;
  std::vector<StationLink> links;
  ArgReader r(argc, argv, first);
  bool inStations = false;
  while (r.Next()) {
    std::string n = r.Name(), v;
    if (r.IsHelp()) {
      std::fputs(kRelayUsage, stdout);
      return kExitOk;
    }
    if (n.rfind("--", 0) != 0 && inStations) {
      v = n;
    } else {
      inStations = false;
      if (n != "--port" && n != "--app-folder" && n != "--station")
        return Fail(kRole, {kExitUsage, "unknown argument '" + n + "' (see kvhost relay --help)"});
      if (!r.Value(&v)) return Fail(kRole, {kExitUsage, n + " needs a value"});
      if (n == "--port") {
        if (!ParsePort(v, &port)) return Fail(kRole, {kExitUsage, "bad port '" + v + "'"});
        continue;
      }
      if (n == "--app-folder") {
        appFolder = v;
        continue;
      }
      inStations = true;
    }
    StationLink l;
    if (!ParseEndpoint(v, &l.station))
      return Fail(kRole, {kExitUsage, "bad station address '" + v + "' (expected A.B.C.D:PORT)"});
    links.push_back(l);
  }
  if (links.empty()) return Fail(kRole, {kExitUsage, "no --station given (see kvhost relay --help)"});

  HostError e;
  if (!BeginRole(kRole, appFolder, argv, &e)) return Fail(kRole, e);
  std::string why;
  // Gives a plain reason on stderr for a taken port. The probe does not hold the port, so the
  // result of NetStart() still has to be checked.
  if (!TcpPortFree(port, &why)) return Fail(kRole, {kExitFailed, "port " + std::to_string(port) + " " + why});

  {
    // Published before the callback is registered, so a notification finds the links in place.
    std::lock_guard<std::mutex> g(g_linkMu);
    g_links = &links;
  }
  SetWorkMode(ClientMode);
  NetSetListenPort(port);
  NetSetUdpPort(0);
  NetSetFnNotiy(OnRelayNotify);
  if (NetStart() != 0) {
    NetStop();
    return Fail(kRole, {kExitFailed, "the network service did not start on port " + std::to_string(port) + " (see " +
                                         plat::AppFolder() + "kvhost-relay.log)"});
  }
  // One IR-kind and one CCD-kind channel per station link: the relay builds
  // the viewers' multi-view pictures from them.
  for (StationLink& l : links) {
    l.irChannel = CreateChannel(1, 15, 0);
    l.ccdChannel = CreateChannel(4, 15, 0);
  }
  Say("relay ready port=%d stations=%zu", port, links.size());

  // Status times advance by a fixed 1000 ms, so after a connect that blocks for 3 seconds the
  // overdue status lines follow on successive turns until the schedule is caught up. The connect
  // time starts at 0, which makes the first turn try at once.
  int64_t nextStatus = NowMs() + 1000;
  int64_t nextTry = 0;
  while (!StopSignal::Wait(100)) {
    int64_t now = NowMs();
    if (now >= nextTry) {
      nextTry = now + 1000;
      for (StationLink& l : links) {
        int conn = LinkConn(l);
        // Retries only links that never connected. A lost link keeps its old number and waits for
        // OnRelayNotify() to replace it.
        if (conn != -1) continue;
        std::wstring ip = plat::Utf8ToWide(l.station.ip);
        conn = NetConnect(ip.c_str(), l.station.port);
        if (conn == -1) continue;
        BindChannelToConn(l.irChannel, conn);
        BindChannelToConn(l.ccdChannel, conn);
        NetSetConnParam(conn, kStationSections);
        NetRQDatabin(conn);
        // Locked only for the store, after the service calls, for the lock order explained in the
        // status pass below.
        std::lock_guard<std::mutex> g(g_linkMu);
        l.conn = conn;
      }
    }
    if (now >= nextStatus) {
      nextStatus += 1000;
      for (StationLink& l : links) {
        // The service's calls are made without g_linkMu: its notification
        // takes that lock under the engine's own.
        int conn = LinkConn(l);
        bool up = LinkAlive(conn);
        // Zeroed so that a link that is not up prints an empty serial number.
        wchar_t sn[32] = {};
        if (up) NetGetConnSerialNo(conn, sn, 32);
        PelidorChannelInfo ir{}, ccd{};
        GetChannelInfo(l.irChannel, &ir);
        GetChannelInfo(l.ccdChannel, &ccd);
        bool announce;
        {
          std::lock_guard<std::mutex> g(g_linkMu);
          // The notification may have swapped l.conn while the service was being asked without the
          // lock. If 12 was read and the link is now 15, the findings about 12 are not recorded,
          // and the next pass judges and announces 15.
          announce = up && !l.announced && l.conn == conn;
          if (l.conn == conn) l.announced = up;
        }
        if (announce) Say("relay linked station=%s conn=%d", l.station.Text().c_str(), conn);
        // "connecting" means no connection was ever made; "down" means there is a number but the
        // service no longer answers for it.
        Say("relay status station=%s link=%s sn=%s ir=%u ccd=%u", l.station.Text().c_str(),
            conn == -1 ? "connecting" : up ? "up" : "down", plat::WideToUtf8(sn).c_str(), ir.pictureCount,
            ccd.pictureCount);
      }
    }
  }
  Say("relay stopping (signal %d)", StopSignal::Which());
  {
    // Cutting the callback off first keeps it from changing the links during shutdown, so the loop
    // below reads l.conn without the lock.
    std::lock_guard<std::mutex> g(g_linkMu);
    g_links = nullptr;
  }
  for (StationLink& l : links) {
    if (l.conn != -1) NetDisconnect(l.conn);
    BindChannelToConn(l.irChannel, -1);
    BindChannelToConn(l.ccdChannel, -1);
  }
  NetStop();
  // Channels are closed in a second loop because NetStop() has to come between unbinding and
  // closing them.
  for (StationLink& l : links) {
    CloseChannel(l.irChannel);
    CloseChannel(l.ccdChannel);
  }
  Say("relay stopped");
  return kExitOk;
}

}  // namespace kvhost
