/*
 * Converts text between wchar_t, UTF-8, GBK and UTF-16 and formats it printf-style into strings.
 * Conversions to and from UTF-8 and GBK share one iconv loop with its own descriptor per call,
 * while UTF-16 surrogates are computed by hand. Wide formatting rewrites the format to glibc's
 * rules, switches the calling thread to a UTF-8 locale and retries with larger buffers until the
 * text fits or a cap is reached.
 */
#include "platform/Text.h"

#include <iconv.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace plat {
namespace {

// Converts with iconv; unconvertible input units become `repl` in the output.
std::string Convert(const char* to, const char* from, const char* in, size_t inLen, size_t unit,
                    const std::string& repl) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out;
  // Only a chunk buffer, not a bound on the output. Ten ASCII bytes going to wchar_t get 36 bytes
  // here, room for nine characters; the tenth comes out on the next pass.
  std::vector<char> buf(inLen * 2 + 16);
  char* src = const_cast<char*>(in);
  size_t left = inLen;
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), dst - buf.data());
    if (r == static_cast<size_t>(-1)) {
      // The output chunk is full. iconv has already moved src and left past what it converted, so
      // the next pass resumes there.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one input unit.
      size_t skip = left < unit ? left : unit;
      src += skip;
      left -= skip;
      // Appended as raw bytes, so repl must already be in the target encoding.
      out += repl;
    }
  }
  // A call without input writes out any shift state the target encoding still holds.
  char* dst = buf.data();
  size_t room = buf.size();
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf.data(), dst - buf.data());
  iconv_close(cd);
  return out;
}

}  // namespace

std::string WideToUtf8(const std::wstring& w) {
  return Convert("UTF-8", "WCHAR_T", reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t),
                 sizeof(wchar_t), "?");
}

std::string WideToUtf8(const wchar_t* w) { return w ? WideToUtf8(std::wstring(w)) : std::string(); }

std::wstring Utf8ToWide(const std::string& s) {
  // The replacement is U+FFFD as a little-endian 32-bit wchar_t. Its length is given because it
  // contains zero bytes. A unit of 1 skips one bad byte at a time.
  std::string r = Convert("WCHAR_T", "UTF-8", s.data(), s.size(), 1, std::string("\xFD\xFF\0\0", 4));
  return std::wstring(reinterpret_cast<const wchar_t*>(r.data()), r.size() / sizeof(wchar_t));
}

std::string WideToGbk(const std::wstring& w) {
  return Convert("GBK", "WCHAR_T", reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t),
                 sizeof(wchar_t), "?");
}

std::wstring GbkToWide(const std::string& s) {
  std::string r = Convert("WCHAR_T", "GBK", s.data(), s.size(), 1, std::string("\xFD\xFF\0\0", 4));
  return std::wstring(reinterpret_cast<const wchar_t*>(r.data()), r.size() / sizeof(wchar_t));
}

std::u16string WideToUtf16(const std::wstring& w) {
  std::u16string out;
  out.reserve(w.size());
  for (wchar_t c : w) {
    uint32_t cp = static_cast<uint32_t>(c);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else if (cp > 0x10FFFF) {
      out.push_back(u'?');
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring Utf16ToWide(const char16_t* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end counts
    // as unpaired and becomes U+FFFD below.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::string WideToUtf16LE(const std::wstring& w) {
  std::u16string u = WideToUtf16(w);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::wstring Utf16LEToWide(const void* bytes, size_t byteCount) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::u16string u;
  u.reserve(byteCount / 2);
  // Joining single bytes needs no alignment of the input. An odd last byte is dropped: five bytes
  // give two units.
  for (size_t i = 0; i + 1 < byteCount; i += 2) u.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
  return Utf16ToWide(u.data(), u.size());
}

std::wstring TranslateWideFormat(const wchar_t* fmt) {
  std::wstring out;
  if (!fmt) return out;
  for (const wchar_t* p = fmt; *p; ++p) {
    out.push_back(*p);
    if (*p != L'%') continue;
    ++p;
    if (*p == L'%') {
      out.push_back(*p);
      continue;
    }
    // flags, width, precision
    while (*p && wcschr(L"-+ #0123456789.*'", *p)) out.push_back(*p++);
    // The format ends inside a specifier. Leave now, as the loop's own ++p would step past the
    // terminator.
    if (!*p) break;
    if (*p == L'h' && (p[1] == L's' || p[1] == L'c')) {  // %hs, %hc: narrow
      // The h is dropped because a plain %s is already narrow in glibc.
      out.push_back(p[1]);
      ++p;
    } else if (*p == L'l' && (p[1] == L's' || p[1] == L'c')) {  // %ls: wide
      out.push_back(L'l');
      out.push_back(p[1]);
      ++p;
    } else if (*p == L's' || *p == L'c') {
      // "%-10s" becomes "%-10ls"; the flags and width were copied above.
      out.push_back(L'l');
      out.push_back(*p);
    } else if (*p == L'S') {
      out.push_back(L's');
    } else if (*p == L'C') {
      out.push_back(L'c');
    } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {  // %I64d
      // Only the prefix is replaced. The next round copies the conversion letter as ordinary text,
      // so "%I64d" becomes "%lld".
      out.append(L"ll");
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

namespace {

// Narrow arguments of wide formats are UTF-8 whatever the process locale.
locale_t Utf8Locale() {
  // Created once and kept for the life of the process. Null when neither locale exists;
  // ScopedLocale then changes nothing.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// uselocale() affects only the calling thread. The destructor puts the previous locale back on
// every way out of the scope.
struct ScopedLocale {
  explicit ScopedLocale(locale_t l) : old(l ? uselocale(l) : static_cast<locale_t>(0)) {}
  ~ScopedLocale() {
    if (old) uselocale(old);
  }
  locale_t old;
};

}  // namespace

std::wstring FormatWideV(const wchar_t* fmt, va_list ap) {
  ScopedLocale utf8(Utf8Locale());
  std::wstring f = TranslateWideFormat(fmt);
  size_t cap = 512;
  const size_t kMax = 1u << 20;
  for (;;) {
    std::vector<wchar_t> buf(cap);
    va_list cp;
    // Each attempt uses up its argument list, so it works on a copy and leaves ap intact for the
    // next one.
    va_copy(cp, ap);
    // vswprintf returns a negative value both for a short buffer and for an encoding error.
    // Clearing errno keeps an old EILSEQ from being mistaken for a new one.
    errno = 0;
    int n = vswprintf(buf.data(), cap, f.c_str(), cp);
    va_end(cp);
    if (n >= 0) return std::wstring(buf.data(), n);
    if (errno == EILSEQ) {
      // Encoding error: keep what was written.
      std::wstring part(buf.data(), wcsnlen(buf.data(), cap));
      return part + L"?";
    }
    // Sizes run 512, 2048, 8192 and so on; the last try has 2097152 characters, the first size
    // past kMax. After that the buffer's text up to its first zero is returned.
    if (cap >= kMax) return std::wstring(buf.data(), wcsnlen(buf.data(), cap));
    cap *= 4;
  }
}

std::wstring FormatWide(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = FormatWideV(fmt, ap);
  va_end(ap);
  return s;
}

std::string FormatV(const char* fmt, va_list ap) {
  va_list cp;
  va_copy(cp, ap);
  // The first pass only measures, on a copy because the second pass needs ap itself. A negative
  // result gives an empty string.
  int n = vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  if (n < 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  vsnprintf(&s[0], s.size() + 1, fmt, ap);
  return s;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace plat
