// The UDP command parsing on arbitrary datagrams. No maintenance host is
// set, so nothing is carried out; the searches, the target lists and the
// strict address parsing run on every input.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/Maintenance.h"
#include "service/MaintenanceSettings.h"
#include "service/MaintenanceTest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetStationAddressForTest("127.0.0.5");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000001);
  const int rc = OnUdpData(nullptr, text, static_cast<int>(size), &from, false);
  if (rc < 0 || rc > 4) __builtin_trap();

  const std::string s(text, size);
  IsTargetedStation(s);
  // Dotted decimal exactly as inet_pton reads it.
  in_addr_t strict = 0;
  in_addr pton{};
  const bool a = ParseIPv4Strict(s, &strict);
  const bool b = s.find('\0') == std::string::npos && inet_pton(AF_INET, s.c_str(), &pton) == 1;
  if (a != b || (a && strict != pton.s_addr)) __builtin_trap();
  uint16_t port = 0;
  if (ParsePortStrict(s, &port) && port == 0) __builtin_trap();
  return 0;
}
