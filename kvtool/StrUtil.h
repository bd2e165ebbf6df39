// Wide and narrow text conversions. Narrow ("ANSI") text is UTF-8 here.
#pragma once
#include <string>

#include "platform/WinTypes.h"

class KV_EXPORT StrUtil {
 public:
  // Wide to narrow; null gives "".
  static std::string ts2s(const wchar_t* text);
  static std::string ts2s(const std::wstring& text);
  // Narrow to wide; null gives "". Invalid UTF-8 bytes become U+FFFD.
  static std::wstring s2ws(const char* text);
  static std::wstring s2ws(const std::string& text);
  static std::wstring s2ts(const char* text);
  static std::wstring s2ts(const std::string& text);
};
