// kvhost: sample host of the service library. One program, four roles:
//   kvhost station | relay | viewer | demo [options]   (--help for each)
#include <cstdio>
#include <cstring>

#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/Roles.h"

namespace {

const char kUsage[] =
    "usage: kvhost ROLE [options]\n"
    "  station  a station: cameras, pan-tilt head, frames to every peer\n"
    "  relay    a relay between stations and viewers\n"
    "  viewer   a headless viewer on the viewer control\n"
    "  demo     the three on loopback, driven through a short tour\n"
    "'kvhost ROLE --help' describes each role's options.\n";

}  // namespace

// Each role function gets the whole argv plus 2, the index of the first argument after the role
// name, and its return value becomes the exit code.
int main(int argc, char** argv) {
  using namespace kvhost;
  // The argc test has to come first, because without arguments argv[1] is null. A missing role is
  // a usage error, so the text goes to stderr; help that was asked for goes to stdout and counts
  // as success.
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  const char* role = argv[1];
  if (!std::strcmp(role, "station")) return RunStation(argc, argv, 2);
  if (!std::strcmp(role, "relay")) return RunRelay(argc, argv, 2);
  if (!std::strcmp(role, "viewer")) return RunViewer(argc, argv, 2);
  if (!std::strcmp(role, "demo")) return RunDemo(argc, argv, 2);
  std::fprintf(stderr, "kvhost: unknown role '%s' (station, relay, viewer or demo)\n", role);
  return kExitUsage;
}
