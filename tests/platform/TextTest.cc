/*
 * Checks text conversions and printf-style formatting against results written out by hand.
 * Expected encodings are raw byte values, and both directions are compared with them, so an
 * encoder and decoder sharing one mistake cannot hide it. Format strings are tested first as
 * translated text and then through finished output, where a wrong translation would read an
 * argument as the wrong type.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace plat {
namespace {

// Takes ints because a value above 0x7F in a braced list of signed char would not compile. Zero
// bytes are kept, which the UTF-16 cases rely on.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(TextTest, EncodingsAgainstLiteralBytes) {
  const std::wstring zh = L"\u4E2D\u6587";  // 中文
  EXPECT_EQ(WideToGbk(zh), Bytes({0xD6, 0xD0, 0xCE, 0xC4}));
  EXPECT_EQ(GbkToWide(Bytes({0xD6, 0xD0, 0xCE, 0xC4})), zh);
  EXPECT_EQ(WideToUtf8(zh), Bytes({0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}));
  EXPECT_EQ(Utf8ToWide(Bytes({0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87})), zh);
  EXPECT_EQ(WideToUtf16LE(zh), Bytes({0x2D, 0x4E, 0x87, 0x65}));
  // The length counts bytes, not 16-bit units.
  EXPECT_EQ(Utf16LEToWide(Bytes({0x2D, 0x4E, 0x87, 0x65}).data(), 4), zh);
  // Beyond the BMP: a surrogate pair on the wire.
  EXPECT_EQ(WideToUtf16LE(L"\U0001F600"), Bytes({0x3D, 0xD8, 0x00, 0xDE}));
  // Units D83D and DE00 join into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(Utf16LEToWide(Bytes({0x3D, 0xD8, 0x00, 0xDE}).data(), 4), L"\U0001F600");
  // A lone surrogate and an odd trailing byte.
  EXPECT_EQ(Utf16LEToWide(Bytes({0x00, 0xD8, 0x41, 0x00, 0x42}).data(), 5), L"\uFFFDA");
  // What GBK cannot hold becomes '?'; bad bytes come back as U+FFFD.
  EXPECT_EQ(WideToGbk(L"a\U0001F600b"), "a?b");
  EXPECT_EQ(GbkToWide(Bytes({0x41, 0xFF, 0x42})), L"A\uFFFDB");
  // C3 opens a two-byte sequence that the input ends before completing.
  EXPECT_EQ(Utf8ToWide(Bytes({0x41, 0xC3})), L"A\uFFFD");
  EXPECT_EQ(WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(TextTest, WideFormatFollowsWindowsRules) {
  const struct {
    const wchar_t* fmt;
    const wchar_t* translated;
  } table[] = {
      {L"%s", L"%ls"},         {L"%S", L"%s"},     {L"%hs", L"%s"},      {L"%ls", L"%ls"},
      {L"%-10s|", L"%-10ls|"}, {L"%c%C", L"%lc%c"}, {L"%I64d", L"%lld"}, {L"100%%", L"100%%"},
      {L"%d %u %x", L"%d %u %x"},
  };
  for (const auto& t : table) EXPECT_EQ(TranslateWideFormat(t.fmt), t.translated) << t.fmt;

  EXPECT_EQ(FormatWide(L"[%s:%d] %S %hs %ls", L"\u5BA2\u6237", 9902, "narrow", "hs", L"ls"),
            L"[\u5BA2\u6237:9902] narrow hs ls");
  // 1 << 40 needs more than 32 bits, so a %I64d read as an int would print another number.
  EXPECT_EQ(FormatWide(L"%c%C%I64d%%", L'W', 'n', static_cast<long long>(1) << 40), L"Wn1099511627776%");
  // Narrow arguments are UTF-8 text.
  EXPECT_EQ(FormatWide(L"%S", "\xE4\xB8\xAD"), L"\u4E2D");
  // Long output is not cut.
  std::wstring big(5000, L'x');
  EXPECT_EQ(FormatWide(L"%s!", big.c_str()), big + L"!");
  EXPECT_EQ(Format("%s:%d", "127.0.0.1", 10008), "127.0.0.1:10008");
}

}  // namespace
}  // namespace plat
