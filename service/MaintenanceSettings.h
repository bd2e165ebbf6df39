// The station's maintenance settings, kept in the configuration store
// (CDynamicConfigUtil, base folder "Data/"):
//   MaintenanceHosts    addresses that may send update and restart commands
//                       and serve updates: dotted decimal, separated by ';',
//                       ',' or blanks. Unset: no host, so no update and no
//                       restart is carried out.
//   UpdatePublisher     common name of the certificate that must have signed
//                       a received "QIVService.exe". Unset: nothing swapped.
//   UpdateTrustStore    PEM file of the certificates trusted for that
//                       signature; relative to the application folder
//                       unless absolute. Unset: nothing swapped.
//   UpdateMaxFiles      most files in one update (default 256, at most 3841)
//   UpdateMaxFileSize   most bytes of one file (default 256 MiB, at most
//                       4 GiB - 1, what a block states and the signature
//                       check covers)
//   UpdateMaxTotalSize  most bytes of one update (default 1 GiB, at most
//                       what the most files of the most bytes come to)
//   UpdateTimeLimit     seconds one download may take (default 60, 1 to
//                       86400), and each file's declared size adds 1 s a
//                       MiB
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// Limits of one download.
struct UpdateLimits {
  uint32_t maxFiles = 256;
  uint64_t maxFileSize = 256ull << 20;
  uint64_t maxTotalSize = 1ull << 30;
  uint32_t timeLimitMs = 60000;  // before any file's allowance
};

// What each MiB (or part) of a file's declared size adds to the time limit.
constexpr uint32_t kUpdateMsPerMiB = 1000;

// A count below this can never begin with the bytes 02 0F of a packet tag.
constexpr uint32_t kUpdateFileCountCeiling = 3841;
// A block's size field has 32 bits.
constexpr uint64_t kUpdateFileSizeCeiling = UINT32_MAX;

struct MaintenanceSettings {
  std::vector<in_addr_t> hosts;  // network order
  std::string publisher;
  std::string trustStore;        // full path, "" when unset
  UpdateLimits limits;

  // Reads the store now. Malformed entries are left out (logged).
  static MaintenanceSettings Load();
  bool IsMaintenanceHost(in_addr_t address) const;
};

// Dotted decimal only: four parts of 1 to 3 digits, each 0-255, no leading
// zero ("010.0.0.5"), no octal, hex or short forms, nothing before or after.
// `out` in network order.
bool ParseIPv4Strict(const std::string& text, in_addr_t* out);
// Decimal 1-65535, digits only.
bool ParsePortStrict(const std::string& text, uint16_t* out);
