/*
 * Exercises the registry store, the COM string, variant and GUID helpers, and message windows with
 * their surfaces, using real files, processes and threads. The registry tests share a fixture that
 * points the process-wide store root at a fresh temporary folder, while the root test stands apart
 * because it checks how that root follows from the environment. The window tests create a window,
 * work through its handle and surface handle, then destroy it and check that the stale handles are
 * refused.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Com.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Window.h"

namespace plat {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array.
    // The returned pointer points into it, and root_ copies the text before the array goes out of
    // scope.
    char tmpl[] = "/tmp/kvreg_XXXXXX";
    root_ = mkdtemp(tmpl);
    SetRegistryRoot(root_);
  }
  void TearDown() override {
    // The root is reset before the folder is removed, so that no later lookup resolves into a
    // deleted folder.
    SetRegistryRoot("");
    std::system(("rm -rf " + root_).c_str());
  }
  std::string root_;
};

TEST_F(RegistryTest, KeysAreFoldersAndValuesFiles) {
  const std::wstring key = L"HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32";
  ASSERT_TRUE(RegSetValue(key, L"", L"/opt/视频/libVexilo.so"));
  ASSERT_TRUE(RegSetValue(key, L"ThreadingModel", L"Apartment"));
  std::string raw;
  // Reading the file directly pins the layout on disk: the text is stored as plain UTF-8, with no
  // terminator or line end added.
  ASSERT_TRUE(ReadWholeFile(root_ + "/HKEY_CLASSES_ROOT/CLSID/{X}/InprocServer32/(default).value", &raw));
  EXPECT_EQ(raw, "/opt/视频/libVexilo.so");
  std::wstring v;
  ASSERT_TRUE(RegQueryValue(key, L"ThreadingModel", &v));
  EXPECT_EQ(v, L"Apartment");
  ASSERT_TRUE(RegSetValue(key, L"ThreadingModel", L"Both"));  // overwrite in place
  ASSERT_TRUE(RegQueryValue(key, L"ThreadingModel", &v));
  EXPECT_EQ(v, L"Both");
  EXPECT_FALSE(RegQueryValue(key, L"Missing", &v));
  EXPECT_EQ(RegEnumKeys(L"HKEY_CLASSES_ROOT\\CLSID\\{X}"), std::vector<std::wstring>{L"InprocServer32"});
  // No temporary file stays behind.
  EXPECT_EQ(ListFiles(root_ + "/HKEY_CLASSES_ROOT/CLSID/{X}/InprocServer32", "*").size(), 2u);

  // The subkey and its values go with the tree, a second delete reports failure, and the parent
  // key stays.
  EXPECT_TRUE(RegDeleteTree(L"HKEY_CLASSES_ROOT\\CLSID\\{X}"));
  EXPECT_FALSE(RegKeyExists(key));
  EXPECT_FALSE(RegDeleteTree(L"HKEY_CLASSES_ROOT\\CLSID\\{X}"));
  EXPECT_TRUE(RegKeyExists(L"HKEY_CLASSES_ROOT\\CLSID"));
}

TEST_F(RegistryTest, RefusesPathsOutsideTheStoreAndBlockedKeys) {
  // Key parts become folder names, so a part that is "." or "..", is empty or holds a slash could
  // lead to some other folder.
  const wchar_t* bad[] = {L"", L"HKEY_CLASSES_ROOT\\..\\x", L"HKEY_CLASSES_ROOT\\\\x", L"A\\b/c", L"HKCR\\."};
  for (const wchar_t* k : bad) {
    EXPECT_FALSE(RegSetValue(k, L"", L"v")) << plat::WideToUtf8(k);
    EXPECT_FALSE(RegCreateKey(k));
  }
  // The value name ends up in a file name, so it is checked like a key part.
  EXPECT_FALSE(RegSetValue(L"HKCR\\k", L"../../x", L"v"));
  // A file where a key folder belongs.
  ASSERT_TRUE(MakeDirs(root_ + "/HKCR"));
  ASSERT_TRUE(WriteWholeFile(root_ + "/HKCR/CLSID", "x"));
  EXPECT_FALSE(RegSetValue(L"HKCR\\CLSID\\{Y}", L"", L"v"));
  EXPECT_FALSE(RegCreateKey(L"HKCR\\CLSID"));
}

TEST_F(RegistryTest, ConcurrentWritersFromProcessesNeverTearAValue) {
  // Two processes rewrite one value with long texts; every read sees one whole text.
  const std::wstring a(4000, L'a'), b(6000, L'b');
  // The value must exist before the fork, as a failed read counts as torn below.
  ASSERT_TRUE(RegSetValue(L"HKCU\\T", L"v", a));
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 200; ++i) RegSetValue(L"HKCU\\T", L"v", i % 2 ? a : b);
    // Leaving by _exit keeps the child out of the parent's checks and of TearDown, which would
    // remove the folder while it is in use.
    _exit(0);
  }
  int torn = 0;
  for (int i = 0; i < 300; ++i) {
    std::wstring v;
    // The texts differ in letter and length (4000 and 6000), so a cut or mixed value equals
    // neither.
    if (!RegQueryValue(L"HKCU\\T", L"v", &v) || (v != a && v != b)) ++torn;
    // The parent writes too, 100 times in 300 rounds, so writers compete with each other as well
    // as with the reader.
    if (i % 3 == 0) RegSetValue(L"HKCU\\T", L"v", b);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RegistryRootTest, DefaultIsPerUser) {
  SetRegistryRoot("");
  const char* saved = getenv("KV_REGISTRY_ROOT");
  // The values are copied because changing the environment may invalidate the pointers from
  // getenv; afterwards saved serves just as a flag.
  std::string keep = saved ? saved : "";
  const char* home = getenv("HOME");
  std::string keepHome = home ? home : "";
  unsetenv("KV_REGISTRY_ROOT");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(RegistryRoot(), "/home/someone/.config/kvstation/registry");
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(RegistryRoot(), "/x/cfg/kvstation/registry");
  // This variable outranks the other two, is used without any suffix, and loses its trailing
  // slash.
  setenv("KV_REGISTRY_ROOT", "/r/", 1);
  EXPECT_EQ(RegistryRoot(), "/r");
  if (saved)
    setenv("KV_REGISTRY_ROOT", keep.c_str(), 1);
  else
    unsetenv("KV_REGISTRY_ROOT");
  setenv("HOME", keepHome.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

TEST(ComTest, StringsAndGuids) {
  BSTR s = SysAllocString(L"视频监控系统");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 6u);
  EXPECT_EQ(std::wstring(s), L"视频监控系统");
  SysFreeString(s);
  // A null source still gives room for 3 characters and a terminator, which sits at index 3.
  BSTR z = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[3], 0);
  SysFreeString(z);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  VARIANT v;
  VariantInit(&v);
  // The type tag tells VariantClear what the variant owns, so it has to be set along with the
  // string.
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"x");
  EXPECT_EQ(VariantClear(&v), S_OK);  // frees the string (ASan checks)
  EXPECT_EQ(v.vt, VT_EMPTY);

  // The eight trailing bytes are printed in two groups: 0, 1 gives 0001 and the other six give
  // 0203FCFDFEFF.
  const GUID g = {0x1234ABCD, 0x0102, 0xA0B0, {0, 1, 2, 3, 0xFC, 0xFD, 0xFE, 0xFF}};
  EXPECT_EQ(GuidToString(g), L"{1234ABCD-0102-A0B0-0001-0203FCFDFEFF}");
  GUID back{};
  ASSERT_TRUE(GuidFromString(L"{1234abcd-0102-a0b0-0001-0203fcfdfeff}", &back));
  EXPECT_EQ(back, g);
  // In turn: no braces, a G among the hex digits, a plus sign for a dash, and nothing between the
  // braces.
  const wchar_t* bad[] = {L"1234ABCD-0102-A0B0-0001-0203FCFDFEFF", L"{1234ABCD-0102-A0B0-0001-0203FCFDFEFG}",
                          L"{1234ABCD-0102-A0B0-0001+0203FCFDFEFF}", L"{}"};
  for (const wchar_t* t : bad) EXPECT_FALSE(GuidFromString(t, &back)) << WideToUtf8(t);
}

TEST(WindowPumpTest, PostedMessagesRunOnTheOwnerThreadOnly) {
  HWND w = CreateMessageWindow("");
  std::vector<UINT> seen;
  std::thread::id ranOn;
  // The captured variables need no lock: the procedure runs on this thread alone. The 7 is there
  // to be recognised as SendMessage's result.
  SetWindowProc(w, [&](HWND, UINT msg, WPARAM, LPARAM) -> LPARAM {
    seen.push_back(msg);
    ranOn = std::this_thread::get_id();
    return 7;
  });
  std::thread poster([&] {
    PostMessage(w, 0x4AC, 1, 0);
    PostMessage(w, kWmUser + 5, 2, 0);
    // Pumping on another thread runs nothing of this window.
    EXPECT_EQ(PumpWindowMessages(0), 0);
  });
  poster.join();
  int n = 0;
  // One call need not run both messages, so the counts are added up, within a bounded number of
  // rounds.
  for (int i = 0; i < 100 && n < 2; ++i) n += PumpWindowMessages(1000);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(seen, (std::vector<UINT>{0x4AC, kWmUser + 5}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(SendMessage(w, kWmSize, 0, 0), 7);
  DestroyMessageWindow(w);
  EXPECT_EQ(SendMessage(w, kWmSize, 0, 0), 0);
}

TEST(WindowSurfaceTest, WindowAndFreeSurfaces) {
  HWND w = CreateMessageWindow("");
  HDC dc = GetWindowDC(w);
  ASSERT_NE(dc, 0u);
  EXPECT_EQ(WindowFromDC(dc), w);
  ASSERT_TRUE(SetWindowSize(w, 3, 2));
  int cw = 0, ch = 0;
  ASSERT_TRUE(GetClientSize(w, &cw, &ch));
  EXPECT_EQ(cw, 3);
  EXPECT_EQ(ch, 2);
  EXPECT_FALSE(SetWindowSize(w, -1, 2));
  // The surface has 3 x 2 pixels of 4 bytes, so this writes 0 to 23 and the last byte read back is
  // 23.
  ASSERT_TRUE(PaintSurface(dc, [](uint8_t* p, int width, int height) {
    for (int i = 0; i < width * height * 4; ++i) p[i] = static_cast<uint8_t>(i);
  }));
  std::vector<uint8_t> px;
  ASSERT_TRUE(ReadSurface(dc, &px, &cw, &ch));
  ASSERT_EQ(px.size(), 24u);
  EXPECT_EQ(px[23], 23);
  EXPECT_EQ(SurfacePaintCount(dc), 1u);

  HDC mem = CreateSurfaceDC(4, 4);
  EXPECT_NE(mem, dc);
  EXPECT_EQ(WindowFromDC(mem), 0);
  DeleteSurfaceDC(mem);
  EXPECT_FALSE(ReadSurface(mem, &px, &cw, &ch));
  DestroyMessageWindow(w);
  EXPECT_FALSE(ReadSurface(dc, &px, &cw, &ch));  // the window's surface goes with it
  EXPECT_EQ(GetWindowDC(w), 0u);
}

}  // namespace
}  // namespace plat
