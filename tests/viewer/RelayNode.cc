// A relay process for the end-to-end tests: listens for viewers on PORT and
// keeps a link to the station at STATION_IP:STATION_PORT, until killed.
//   vexilo_relay_node PORT STATION_IP STATION_PORT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Text.h"
#include "service/NetExports.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vexilo_relay_node PORT STATION_IP STATION_PORT\n");
    return 2;
  }
  SetWorkMode(ClientMode);
  NetSetListenPort(std::atoi(argv[1]));
  NetSetUdpPort(0);
  if (NetStart() != 0) return 1;
  const std::wstring ip = plat::Utf8ToWide(argv[2]);
  const int link = NetConnect(ip.c_str(), std::atoi(argv[3]));
  std::printf("relay %s link %d\n", argv[1], link);
  std::fflush(stdout);
  for (;;) pause();
}
