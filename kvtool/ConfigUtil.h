// Process-wide settings: the fixed station settings (CConfigUtil) and the
// key-value store that the library changes at run time (CDynamicConfigUtil).
#pragma once
#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/WinTypes.h"

// Station settings, read once from "Data/config.ini" under the application
// folder:
//   [Station]
//   Id=17
// A missing or unreadable file, or a bad value, leaves the defaults (id 0).
// The station id is the object's fourth 32-bit word. Thread safe.
class KV_EXPORT CConfigUtil {
 public:
  static CConfigUtil* GetInstance();

  DWORD GetStationId() const { return m_dwStationId.load(std::memory_order_relaxed); }
  void SetStationId(DWORD id) { m_dwStationId.store(id, std::memory_order_relaxed); }

  // Reads the settings file at `path` (UTF-8, "\" allowed). Missing file or
  // a bad value: false, and the defaults are set.
  bool Load(const std::string& path);
  // The default file: "Data/config.ini" under the application folder.
  static std::string DefaultPath();

  CConfigUtil(const CConfigUtil&) = delete;
  CConfigUtil& operator=(const CConfigUtil&) = delete;

 private:
  CConfigUtil();

  [[maybe_unused]] DWORD m_dwReserved[3];
  std::atomic<DWORD> m_dwStationId;
};

// Key-value store persisted as "DynamicConfig.xml" in its base folder.
// Values are narrow (UTF-8) texts; each may carry a comment that is kept in
// the file. Thread safe.
class KV_EXPORT CDynamicConfigUtil {
 public:
  static CDynamicConfigUtil* GetInstance();

  // Sets the folder of the store and loads its file; the values held so far
  // are replaced by the file's (none when it does not exist or is broken).
  void SetBasePath(const wchar_t* folder);
  // The value of `key`, "" when absent. The reference stays valid for the
  // life of the process, also after a later SetValue of the same key.
  const std::string& GetValue(const char* key);
  // Keys are letters, digits, '_' and '-', starting with a letter or '_'.
  // False for an invalid key or a value holding a zero character.
  bool SetValue(const char* key, const char* value, const char* comment);
  // Writes the store to its file, making the base folder when missing.
  // False without a base folder or on a write failure.
  bool SaveConfig();
  // Path of the store's file ("" before SetBasePath).
  std::string GetConfigPath();

  CDynamicConfigUtil(const CDynamicConfigUtil&) = delete;
  CDynamicConfigUtil& operator=(const CDynamicConfigUtil&) = delete;

 private:
  CDynamicConfigUtil() = default;
  struct Entry {
    const std::string* value;
    std::string comment;
  };
  const std::string* Keep(std::string value);

  std::mutex m_mutex;                // guards all members
  std::string m_path;
  std::map<std::string, Entry> m_entries;
  std::deque<std::string> m_values;  // every value ever handed out
};
