#include "service/MaintenanceSettings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "kvtool/CLogger.h"
#include "kvtool/ConfigUtil.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {

// Accepts digits only, no sign or blank; leading zeros are allowed and count toward the 20
// characters. `out` is written only on success. With limit 255, "256" fails at its third digit.
bool ParseDecimal(const std::string& text, uint64_t limit, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

// A setting's number, or `def` when unset or malformed; within [lo, hi].
uint64_t NumberSetting(const char* key, uint64_t def, uint64_t lo, uint64_t hi) {
  const std::string& text = CDynamicConfigUtil::GetInstance()->GetValue(key);
  uint64_t v = def;
  if (!text.empty() && !ParseDecimal(text, UINT64_MAX / 10, &v)) {
    CLogger::Error(L"%s() line %d:设置%S的值[%S]无效，使用默认值", L"MaintenanceSettings::Load", __LINE__, key,
                   text.c_str());
    v = def;
  }
  // A well-formed number out of range is clamped without a log line: 5000 files become 3841, 0
  // becomes 1.
  return std::clamp(v, lo, hi);
}

}  // namespace

bool ParseIPv4Strict(const std::string& text, in_addr_t* out) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    // Scans up to four digits so that "1234" shows up as length 4 and is refused below.
    size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const size_t len = pos - start;
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return false;
    uint64_t v = 0;
    if (!ParseDecimal(text.substr(start, len), 255, &v)) return false;
    value = (value << 8) | static_cast<uint32_t>(v);
  }
  if (pos != text.size()) return false;
  *out = htonl(value);
  return true;
}

bool ParsePortStrict(const std::string& text, uint16_t* out) {
  uint64_t v = 0;
  if (!ParseDecimal(text, 65535, &v) || v == 0) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

MaintenanceSettings MaintenanceSettings::Load() {
  CDynamicConfigUtil* store = CDynamicConfigUtil::GetInstance();
  MaintenanceSettings s;
  const std::string hosts = store->GetValue("MaintenanceHosts");
  size_t i = 0;
  while (i < hosts.size()) {
    size_t end = hosts.find_first_of("; ,\t", i);
    if (end == std::string::npos) end = hosts.size();
    std::string item = hosts.substr(i, end - i);
    i = end + 1;
    if (item.empty()) continue;
    in_addr_t a;
    if (ParseIPv4Strict(item, &a))
      s.hosts.push_back(a);
    else
      CLogger::Error(L"%s() line %d:维护主机地址[%S]无效，已忽略", L"MaintenanceSettings::Load", __LINE__,
                     item.c_str());
  }
  s.publisher = store->GetValue("UpdatePublisher");
  std::string trust = plat::FixSeparators(store->GetValue("UpdateTrustStore"));
  if (!trust.empty() && trust[0] != '/') trust = plat::AppFolder() + trust;
  s.trustStore = trust;
  s.limits.maxFiles = static_cast<uint32_t>(NumberSetting("UpdateMaxFiles", 256, 1, kUpdateFileCountCeiling));
  s.limits.maxFileSize = NumberSetting("UpdateMaxFileSize", 256ull << 20, 1, kUpdateFileSizeCeiling);
  s.limits.maxTotalSize =
      NumberSetting("UpdateMaxTotalSize", 1ull << 30, 1, kUpdateFileCountCeiling * kUpdateFileSizeCeiling);
  s.limits.timeLimitMs = static_cast<uint32_t>(NumberSetting("UpdateTimeLimit", 60, 1, 86400) * 1000);
  return s;
}

bool MaintenanceSettings::IsMaintenanceHost(in_addr_t address) const {
  return std::find(hosts.begin(), hosts.end(), address) != hosts.end();
}
