/*
 * Forwards each conversion to the platform's UTF-8 routines; the pointer overloads answer null
 * with an empty string before calling them, and s2ts is s2ws under another name.
 */
#include "kvtool/StrUtil.h"

#include "platform/Text.h"

std::string StrUtil::ts2s(const wchar_t* text) { return text ? plat::WideToUtf8(text) : std::string(); }
std::string StrUtil::ts2s(const std::wstring& text) { return plat::WideToUtf8(text); }
std::wstring StrUtil::s2ws(const char* text) { return text ? plat::Utf8ToWide(text) : std::wstring(); }
std::wstring StrUtil::s2ws(const std::string& text) { return plat::Utf8ToWide(text); }
std::wstring StrUtil::s2ts(const char* text) { return s2ws(text); }
std::wstring StrUtil::s2ts(const std::string& text) { return s2ws(text); }
