// The roles as separate processes: a relay started before its station keeps
// trying until the station answers, a viewer outlives a relay that is killed
// and started again, and every role stops with exit code 0 on SIGINT or
// SIGTERM.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/File.h"
#include "platform/Path.h"
#include "tests/TestPorts.h"
#include "tests/kvhost/KvHostProc.h"
#include "tools/kvhost/Child.h"
#include "tools/kvhost/HostCommon.h"

namespace {

bool Starts(const std::string& l, const char* p) { return l.rfind(p, 0) == 0; }

TEST(KvHostRoles, LinksComeBackAndEveryRoleStopsOnSignals) {
  const kvtest::TempFolder tmp("roles");
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  setenv("KV_REGISTRY_ROOT", (dir + "registry").c_str(), 1);
  setenv("KVHOST_WITH_PARENT", "1", 1);  // none outlives the test
  const std::string station = std::to_string(testports::FreePort());
  const std::string relayPort = std::to_string(testports::FreePort());
  kvhost::Child relay("relay", nullptr), st("station", nullptr), viewer("viewer", nullptr);
  std::string why, line;
  auto startRelay = [&] {
    return relay.Start(KVHOST_EXE,
                       {"relay", "--port", relayPort, "--app-folder", dir + "relay", "--station", "127.0.0.1:" + station},
                       dir + "relay.out", &why);
  };

  ASSERT_TRUE(startRelay()) << why;
  ASSERT_TRUE(relay.WaitLine(0, [](const std::string& l) { return Starts(l, "relay ready"); }, 20000, &line));
  // Nobody answers yet: the relay goes on trying, it does not give up.
  size_t mark = relay.Mark();
  ASSERT_TRUE(relay.WaitLine(mark, [](const std::string& l) { return Starts(l, "relay status"); }, 10000, &line));
  EXPECT_NE(line.find("link=connecting"), std::string::npos) << line;
  ASSERT_TRUE(relay.WaitLine(relay.Mark(), [](const std::string& l) { return Starts(l, "relay status"); }, 10000, &line));
  EXPECT_NE(line.find("link=connecting"), std::string::npos) << line;
  EXPECT_TRUE(relay.Running());

  // The station's camera names no data-bin file: the station hands out the
  // default one of its application folder, and the relay stores it.
  const std::string databin("KV-DATABIN\x00\x01\x02\xFF", 14);
  ASSERT_TRUE(plat::MakeDirs(dir + "station"));
  ASSERT_TRUE(plat::WriteWholeFile(dir + "station/DATALOAD.BIN", databin));
  ASSERT_TRUE(st.Start(KVHOST_EXE,
                       {"station", "--port", station, "--udp-port", "0", "--app-folder", dir + "station"},
                       dir + "station.out", &why))
      << why;
  ASSERT_TRUE(st.WaitLine(0, [](const std::string& l) { return Starts(l, "station ready"); }, 20000, &line));
  ASSERT_TRUE(relay.WaitLine(mark, [](const std::string& l) { return Starts(l, "relay linked"); }, 20000, &line));
  // The relay learnt the station's serial number from its answer.
  ASSERT_TRUE(relay.WaitLine(relay.Mark(), [](const std::string& l) { return Starts(l, "relay status"); }, 10000,
                             &line));
  EXPECT_NE(line.find("link=up sn=KVST-" + station), std::string::npos) << line;
  const std::string sn = "KVST-" + station, stored = dir + "relay/Data/" + sn + "/" + sn + ".bin";
  std::string got;
  for (int i = 0; i < 100 && !(plat::ReadWholeFile(stored, &got) && got == databin); ++i) usleep(50 * 1000);
  EXPECT_EQ(got, databin) << stored;
  EXPECT_TRUE(plat::FileExists(dir + "relay/Data/" + sn + "/ServerInfo.dat"));

  ASSERT_TRUE(viewer.Start(KVHOST_EXE,
                           {"viewer", "--relay", "127.0.0.1:" + relayPort, "--station", "127.0.0.1:" + station,
                            "--kind", "CCD", "--app-folder", dir + "viewer"},
                           dir + "viewer.out", &why))
      << why;
  ASSERT_TRUE(viewer.WaitLine(0, [](const std::string& l) { return Starts(l, "viewer status") && l.find("state=connected") != std::string::npos; },
                              20000, &line));
  // A lens operation of a CCD viewer reaches the station as a CCD lens
  // command (device 2, focus near 5).
  // Each of the viewer's operations reaches the station as its command: the
  // focus of a CCD viewer drives the CCD lens (device 2), auto focus is the
  // IR lens's, and speed 16 goes out as 61.
  const struct {
    const char* op;
    const char* station;
  } ops[] = {
      {"near", "command lens device=2 action=5"},
      {"far", "command lens device=2 action=6"},
      {"auto", "command lens device=1 action=1"},
      {"down", "command pan-tilt down duration=500 speed=61 preset=0"},
  };
  for (const auto& o : ops) {
    mark = st.Mark();
    viewer.Send(o.op);
    ASSERT_TRUE(st.WaitLine(mark, [](const std::string& l) { return Starts(l, "command "); }, 10000, &line)) << o.op;
    EXPECT_EQ(line, o.station) << o.op;
  }

  // The relay goes away and comes back on its port: the viewer keeps
  // running, connects again and gets its picture back.
  int code = -1;
  relay.Signal(SIGKILL);
  ASSERT_TRUE(relay.WaitExit(5000, &code));
  mark = viewer.Mark();
  ASSERT_TRUE(viewer.WaitLine(mark, [](const std::string& l) { return Starts(l, "viewer reconnecting"); }, 10000, &line));
  ASSERT_TRUE(startRelay()) << why;
  mark = viewer.Mark();
  ASSERT_TRUE(viewer.WaitLine(mark,
                              [](const std::string& l) {
                                double fps = 0;
                                return std::sscanf(l.c_str(), "viewer status pictures=%*u fps=%lf", &fps) == 1 && fps >= 5;
                              },
                              30000, &line));
  EXPECT_EQ(line.find("reconnections=0"), std::string::npos) << line;
  EXPECT_TRUE(viewer.Running());

  // The viewer stops on its own command (the demo stops it by signal).
  viewer.Send("quit");
  ASSERT_TRUE(viewer.WaitExit(15000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(viewer.LastLine([](const std::string& l) { return Starts(l, "viewer stopping (quit)"); }), "");
  relay.Signal(SIGTERM);
  ASSERT_TRUE(relay.WaitExit(15000, &code));
  EXPECT_EQ(code, 0);
  st.Signal(SIGINT);
  ASSERT_TRUE(st.WaitExit(15000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(st.LastLine([](const std::string& l) { return Starts(l, "station stopped"); }), "");
  EXPECT_NE(relay.LastLine([](const std::string& l) { return Starts(l, "relay stopped"); }), "");
  EXPECT_NE(viewer.LastLine([](const std::string& l) { return Starts(l, "viewer stopped"); }), "");
  unsetenv("KV_REGISTRY_ROOT");
  unsetenv("KVHOST_WITH_PARENT");
}

}  // namespace
