// The command search against the regular-expression search it replaced:
// on every input short enough for Boost.Regex to finish, both find the same
// match with the same groups, for the three command patterns and for the
// walk over target-list entries. Inputs where Boost.Regex gives up (its
// complexity limit) are not compared.
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/CommandPattern.h"

namespace {

constexpr size_t kMaxInput = 1024;

const char* const kPatterns[] = {
    "(qivupdate)\\s*((\\d+.\\d+.\\d+.\\d+;\\s*)*)FROM\\s+(\\d+.\\d+.\\d+.\\d+):(\\d+)",
    "(qivrestart)\\s*((\\d+.\\d+.\\d+.\\d+;\\s*)*)((server)|(windows))",
    "(qivgetip)\\s+from\\s+(\\d+.\\d+.\\d+.\\d+):(\\d+)",
    "(\\d+.\\d+.\\d+.\\d+);\\s*",
};
constexpr size_t kCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

struct Oracle {
  boost::regex re[kCount];
  Oracle() {
    for (size_t i = 0; i < kCount; ++i) re[i].assign(kPatterns[i], boost::regex::perl | boost::regex::icase);
  }
};

struct Matchers {
  const CommandPattern* p[kCount];
  Matchers() {
    for (size_t i = 0; i < kCount; ++i) p[i] = new CommandPattern(kPatterns[i]);
  }
};

const Oracle& TheOracle() {
  static const Oracle o;
  return o;
}
const Matchers& TheMatchers() {
  static const Matchers m;
  return m;
}

// 1 found, 0 not found, -1 gave up.
int OracleSearch(const std::string& text, size_t from, const boost::regex& re, boost::smatch* m) {
  try {
    return boost::regex_search(text.cbegin() + static_cast<long>(from), text.cend(), *m, re) ? 1 : 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// False when Boost gave up; traps on any difference.
bool Compare(const std::string& text, size_t from, size_t which, size_t* end) {
  boost::smatch want;
  const int o = OracleSearch(text, from, TheOracle().re[which], &want);
  if (o < 0) return false;
  CommandPattern::Match got;
  const bool found = TheMatchers().p[which]->Search(text, from, &got);
  if (found != (o == 1)) __builtin_trap();
  if (!found) return true;
  if (got.size() != want.size()) __builtin_trap();
  for (size_t g = 0; g < got.size(); ++g) {
    if (got[g].matched != want[g].matched) __builtin_trap();
    if (!got[g].matched) continue;
    const size_t b = static_cast<size_t>(want[g].first - text.cbegin());
    const size_t e = static_cast<size_t>(want[g].second - text.cbegin());
    if (got[g].begin != b || got[g].end != e) __builtin_trap();
  }
  *end = got[0].end;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const char* chars = reinterpret_cast<const char*>(data);
  const std::string text(chars, strnlen(chars, size));
  for (size_t i = 0; i < kCount; ++i) {
    if (!TheMatchers().p[i]->Valid()) __builtin_trap();
    size_t end = 0;
    if (i + 1 < kCount) {
      Compare(text, 0, i, &end);
      continue;
    }
    // The entries, each search starting where the last match ended.
    for (size_t from = 0; from < text.size(); from = end) {
      end = from;
      if (!Compare(text, from, i, &end) || end == from) break;
    }
  }
  return 0;
}
