/*
 * Converts through a std::string, then copies the bytes into an array the caller owns.
 */
#include "imaging/ImagingText.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/Text.h"

char* WideToAnsi(const wchar_t* text, AnsiUse use) {
  if (!text) return nullptr;
  std::wstring w(text);
  std::string narrow = use == AnsiUse::Text ? plat::WideToGbk(w) : plat::WideToUtf8(w);
  // Only this allocation reports failure as null; the string work above can still throw.
  char* out = new (std::nothrow) char[narrow.size() + 2];
  if (!out) return nullptr;
  std::memset(out, 0, narrow.size() + 2);
  std::memcpy(out, narrow.data(), narrow.size());
  return out;
}
