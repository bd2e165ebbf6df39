// Text conversions. In memory wide text is wchar_t (UTF-32 on Linux).
// Bytes that leave the process as UTF-16 use char16_t / UTF-16LE explicitly.
// "ANSI" text is UTF-8 for paths and GBK for PDF and console texts.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

namespace plat {

std::string WideToUtf8(const std::wstring& w);
std::string WideToUtf8(const wchar_t* w);  // null gives ""
std::wstring Utf8ToWide(const std::string& s);

// GBK (CP936). Characters GBK cannot hold become '?'; invalid input bytes
// become U+FFFD on the way back.
std::string WideToGbk(const std::wstring& w);
std::wstring GbkToWide(const std::string& s);

std::u16string WideToUtf16(const std::wstring& w);
std::wstring Utf16ToWide(const char16_t* s, size_t n);
// UTF-16LE bytes, no terminator.
std::string WideToUtf16LE(const std::wstring& w);
std::wstring Utf16LEToWide(const void* bytes, size_t byteCount);

// Formats like the Windows wide printf family: in a wide format "%s" and
// "%c" take wide arguments, "%S"/"%hs" narrow ones ("%ls" stays wide).
// Narrow arguments are read as UTF-8, whatever the process locale.
// Never fails: an encoding error leaves the text formatted so far plus "?".
std::wstring FormatWideV(const wchar_t* fmt, va_list ap);
std::wstring FormatWide(const wchar_t* fmt, ...);
// The same format translated to glibc's rules ("%s" -> "%ls", "%S" -> "%s").
std::wstring TranslateWideFormat(const wchar_t* fmt);

// Bounded narrow printf into std::string.
std::string FormatV(const char* fmt, va_list ap);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace plat
