/*
 * Holds two process-wide settings stores: a station id read from an INI file into one atomic word,
 * and a key-value map kept in an XML file. The id starts from the default file on first use and
 * falls back to 0 whenever loading fails. The map needs a base folder before it can be saved;
 * setting one swaps the current entries for those in that folder's file. One mutex covers the map,
 * yet readers get references that outlive the lock, because value strings go into an append-only
 * deque.
 */
#include "kvtool/ConfigUtil.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "platform/Path.h"
#include "platform/Text.h"

namespace pt = boost::property_tree;

namespace {

const char kDynamicFile[] = "DynamicConfig.xml";
const char kRoot[] = "config";
const char kComment[] = "<xmlcomment>";

// Accepts decimal or 0x-prefixed text with blanks around it: "0x1F" gives 31, and "017" gives 17
// because base 10 is forced. "0x", "12a" and "4294967296" fail, leaving *out untouched. Signs are
// refused up front since strtoull would wrap "-1" to a huge value.
bool ParseU32(const std::string& text, DWORD* out) {
  std::string s = text;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos || s[start] == '-' || s[start] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const char* p = s.c_str() + start;
  const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  unsigned long long v = std::strtoull(p, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || end == p || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// Keys become XML element names, so this check keeps the saved file parseable.
bool ValidKey(const char* key) {
  if (!key || !*key) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (const char* p = key; *p; ++p)
    if (!alpha(*p) && !(*p >= '0' && *p <= '9') && *p != '-') return false;
  return true;
}

}  // namespace

static_assert(sizeof(std::atomic<DWORD>) == 4, "station id word");

CConfigUtil::CConfigUtil() : m_dwReserved{0, 0, 0}, m_dwStationId(0) {
  // Three 4-byte reserved words come first, 3 * 4 = 12; adding or moving a member before the id
  // breaks this layout.
  static_assert(offsetof(CConfigUtil, m_dwStationId) == 12, "station id is the fourth word");
}

CConfigUtil* CConfigUtil::GetInstance() {
  // The object is never deleted, so the pointer stays usable during static destruction. A failed
  // load is ignored here and leaves id 0.
  static CConfigUtil* instance = [] {
    auto* c = new CConfigUtil;
    c->Load(DefaultPath());
    return c;
  }();
  return instance;
}

std::string CConfigUtil::DefaultPath() { return plat::AppFolder() + "Data/config.ini"; }

bool CConfigUtil::Load(const std::string& path) {
  // Resetting first means each failure path below ends with id 0; a concurrent reader can briefly
  // see that 0 during a reload.
  SetStationId(0);
  std::ifstream in(plat::FixSeparators(path));
  if (!in) return false;
  try {
    pt::ptree tree;
    pt::read_ini(in, tree);
    auto id = tree.get_optional<std::string>("Station.Id");
    DWORD v = 0;
    if (!id || !ParseU32(*id, &v)) return false;
    SetStationId(v);
    return true;
  } catch (const pt::ptree_error&) {
    return false;
  }
}

CDynamicConfigUtil* CDynamicConfigUtil::GetInstance() {
  static CDynamicConfigUtil* instance = new CDynamicConfigUtil;
  return instance;
}

// Call with m_mutex held. A deque's push_back does not move existing elements, so addresses handed
// out earlier stay good. Nothing is erased, so memory grows with each changed value.
const std::string* CDynamicConfigUtil::Keep(std::string value) {
  m_values.push_back(std::move(value));
  return &m_values.back();
}

void CDynamicConfigUtil::SetBasePath(const wchar_t* folder) {
  std::string dir = plat::FixSeparators(plat::WideToUtf8(folder));
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::lock_guard<std::mutex> lock(m_mutex);
  m_path = dir.empty() ? std::string() : dir + kDynamicFile;
  // Only the map is emptied; m_values keeps the old strings for callers still holding references.
  m_entries.clear();
  if (m_path.empty()) return;
  std::ifstream in(m_path);
  if (!in) return;
  pt::ptree tree;
  try {
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  } catch (const pt::ptree_error&) {
    return;
  }
  auto root = tree.get_child_optional(kRoot);
  if (!root) return;
  std::string pending;
  for (const auto& node : *root) {
    if (node.first == kComment) {
      // A comment belongs to the element right after it; of two comments in a row the later one
      // wins.
      pending = node.second.data();
      continue;
    }
    // Elements with children, which includes attributes, are skipped along with their comment. A
    // repeated key takes its last value.
    if (ValidKey(node.first.c_str()) && node.second.empty()) {
      m_entries[node.first] = Entry{Keep(node.second.data()), pending};
    }
    pending.clear();
  }
}

const std::string& CDynamicConfigUtil::GetValue(const char* key) {
  static const std::string kEmpty;
  if (!key) return kEmpty;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(key);
  return it == m_entries.end() ? kEmpty : *it->second.value;
}

bool CDynamicConfigUtil::SetValue(const char* key, const char* value, const char* comment) {
  if (!ValidKey(key)) return false;
  std::string v = value ? value : "";
  std::string c = comment ? comment : "";
  // "--" cannot stand inside an XML comment.
  for (size_t p; (p = c.find("--")) != std::string::npos;) c.replace(p, 2, "- -");
  // A final '-' would join the closing "-->" into "--->". For example "a---" becomes "a- - -"
  // above and gets a space here.
  if (!c.empty() && c.back() == '-') c += ' ';
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(key);
  // An unchanged value reuses its stored string, so repeated identical calls add nothing to
  // m_values; just the comment is replaced.
  if (it != m_entries.end() && *it->second.value == v) {
    it->second.comment = c;
    return true;
  }
  m_entries[key] = Entry{Keep(std::move(v)), c};
  return true;
}

bool CDynamicConfigUtil::SaveConfig() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_path.empty()) return false;
  pt::ptree root;
  for (const auto& e : m_entries) {
    // The '\0' separator makes the whole name one path element instead of splitting it at ptree's
    // usual '.'.
    if (!e.second.comment.empty()) root.add(pt::ptree::path_type(kComment, '\0'), e.second.comment);
    root.add(pt::ptree::path_type(e.first, '\0'), *e.second.value);
  }
  pt::ptree tree;
  tree.add_child(kRoot, root);
  // A fresh installation may not have the base folder yet.
  plat::MakeDirs(m_path.substr(0, m_path.rfind('/') + 1));
  // Writing beside the target and renaming at the end leaves the previous file intact when the
  // write fails.
  std::string tmp = m_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    try {
      pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 2));
    } catch (const pt::ptree_error&) {
      return false;
    }
    // Buffered output may fail only when flushed, so the stream is tested after this and before
    // the rename.
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), m_path.c_str()) == 0;
}

std::string CDynamicConfigUtil::GetConfigPath() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_path;
}
