// Every role refuses bad input the same way: a non-zero exit code, one line
// on stderr that names the role and the reason, and no process left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/TestPorts.h"
#include "tests/kvhost/KvHostProc.h"

namespace {

// Sockets that hold ports for a case.
int Hold(int type, int* port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) listen(s, 1);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

TEST(KvHostBadInput, EachRoleRefusesWithOneLineAndLeavesNothingRunning) {
  const kvtest::TempFolder tmp("bad");
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  int tcpHeld = 0, udpHeld = 0;
  int tcp = Hold(SOCK_STREAM, &tcpHeld), udp = Hold(SOCK_DGRAM, &udpHeld);
  const std::string p = std::to_string(testports::FreePort()), nobody = std::to_string(testports::FreePort());
  const std::string tcpPort = std::to_string(tcpHeld), udpPort = std::to_string(udpHeld);
  const std::string app = dir + "app";
  setenv("KV_REGISTRY_ROOT", (dir + "registry").c_str(), 1);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string line;  // the stderr line, exactly
  } cases[] = {
      {"station: port in use", {"station", "--port", tcpPort, "--udp-port", "0", "--app-folder", app}, 1,
       "kvhost station: port " + tcpPort + " is in use"},
      {"station: UDP port in use", {"station", "--port", p, "--udp-port", udpPort, "--app-folder", app}, 1,
       "kvhost station: UDP port " + udpPort + " is in use"},
      {"station: missing serial device",
       {"station", "--port", p, "--udp-port", "0", "--serial", "/dev/kvhost-no-such-tty", "--app-folder", app}, 1,
       "kvhost station: serial device /dev/kvhost-no-such-tty: No such file or directory"},
      {"station: missing camera",
       {"station", "--port", p, "--udp-port", "0", "--camera", "/dev/kvhost-no-such-video", "--app-folder", app}, 1,
       "kvhost station: camera /dev/kvhost-no-such-video: No such file or directory"},
      {"station: a file is no camera",
       {"station", "--port", p, "--udp-port", "0", "--camera", "/dev/null", "--app-folder", app}, 1,
       "kvhost station: camera /dev/null: not a video capture device"},
      {"station: bad port", {"station", "--port", "70000"}, 2, "kvhost station: bad port '70000'"},
      {"relay: port in use", {"relay", "--port", tcpPort, "--station", "127.0.0.1:" + p, "--app-folder", app}, 1,
       "kvhost relay: port " + tcpPort + " is in use"},
      {"relay: bad address", {"relay", "--port", p, "--station", "127.0.0.1"}, 2,
       "kvhost relay: bad station address '127.0.0.1' (expected A.B.C.D:PORT)"},
      {"relay: host names are not resolved", {"relay", "--port", p, "--station", "localhost:9905"}, 2,
       "kvhost relay: bad station address 'localhost:9905' (expected A.B.C.D:PORT)"},
      {"relay: no station", {"relay", "--port", p}, 2, "kvhost relay: no --station given (see kvhost relay --help)"},
      {"viewer: unreachable relay",
       {"viewer", "--relay", "127.0.0.1:" + nobody, "--station", "127.0.0.1:" + p, "--app-folder", app}, 1,
       "kvhost viewer: relay 127.0.0.1:" + nobody + " unreachable (connection error)"},
      {"viewer: bad address", {"viewer", "--relay", "300.0.0.1:9908", "--station", "127.0.0.1:9905"}, 2,
       "kvhost viewer: bad relay address '300.0.0.1:9908' (expected A.B.C.D:PORT)"},
      {"viewer: bad kind", {"viewer", "--relay", "127.0.0.1:9908", "--station", "127.0.0.1:9905", "--kind", "UV"}, 2,
       "kvhost viewer: bad kind 'UV' (IR or CCD)"},
      {"demo: bad time", {"demo", "--seconds", "0", "--out", dir + "demo"}, 2,
       "kvhost demo: bad --seconds '0' (a whole number of seconds)"},
      {"unknown role", {"gateway"}, 2, "kvhost: unknown role 'gateway' (station, relay, viewer or demo)"},
  };
  for (const Case& c : cases) {
    kvtest::RunResult r = kvtest::RunKvHost(c.args, 30000);
    EXPECT_EQ(r.code, c.code) << c.what << "\nstderr: " << r.err << "\nstdout: " << r.out;
    EXPECT_EQ(r.err, c.line + "\n") << c.what;
    EXPECT_TRUE(r.groupEmpty) << c.what << ": a process was left behind";
  }
  close(tcp);
  close(udp);
}

// Help that was asked for is a normal result: it exits with 0 and goes to stdout, while stderr
// stays empty.
TEST(KvHostBadInput, HelpOfEveryRole) {
  for (const char* role : {"station", "relay", "viewer", "demo"}) {
    kvtest::RunResult r = kvtest::RunKvHost({role, "--help"}, 10000);
    EXPECT_EQ(r.code, 0) << role;
    // With start position 0, rfind can match only at the very beginning, so this asks whether the
    // output starts with the usage line of that role.
    EXPECT_EQ(r.out.rfind(std::string("usage: kvhost ") + role, 0), 0u) << role << ": " << r.out;
    EXPECT_TRUE(r.err.empty()) << role << ": " << r.err;
  }
}

}  // namespace
