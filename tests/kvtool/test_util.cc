/*
 * Checks the kvtool helpers against real files, processes and call stacks: settings, file lists,
 * text conversion, hashing, killing by name, file access and stack walking. Tests that touch the
 * disk take a folder from TempDir, fill it through WriteFile or the code under test, and compare
 * what comes back with fixed expectations. The two configuration classes are reached through
 * GetInstance, so their state carries over from test to test, and a test must set its own path or
 * base folder before it reads values. The functions whose names the stack walk must find stand
 * between two anonymous namespaces, because they need external linkage.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvtool/ConfigUtil.h"
#include "kvtool/IOFile.h"
#include "kvtool/IoUtil.h"
#include "kvtool/StackWalker.h"
#include "kvtool/StrUtil.h"
#include "kvtool/SysUtil.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {

// Folders made by TempDir, removed when the binary exits.
struct TempDirs {
  std::vector<std::string> made;
  ~TempDirs() {
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the program if it happened in a destructor.
    std::error_code ec;
    for (const auto& d : made) std::filesystem::remove_all(d, ec);
  }
};
// Destroyed at normal process exit, so folders of failed tests are removed too. A process that
// leaves through _exit skips this.
TempDirs g_tempDirs;

// A fresh, empty folder: a leftover of an earlier run with the same pid is wiped.
std::string TempDir(const std::string& name) {
  // The pid keeps test runs going on side by side out of each other's folders. The result ends in
  // a slash, so callers append file names directly.
  std::string d = ::testing::TempDir() + "kvtool_" + std::to_string(getpid()) + "_" + name + "/";
  std::error_code ec;
  std::filesystem::remove_all(d, ec);
  plat::MakeDirs(d);
  g_tempDirs.made.push_back(d);
  return d;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as given. The stream closes when the function returns, so the code
  // under test then finds the complete file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers see a failed comparison
  // rather than an exception.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::wstring W(const std::string& s) { return plat::Utf8ToWide(s); }

// ---- CConfigUtil ----

TEST(ConfigUtil, StationIdFromSettingsFileOrDefaults) {
  const std::string dir = TempDir("cfg");
  struct Case {
    const char* content;  // nullptr: no file
    bool loaded;
    DWORD id;
  };
  // The number rules by example: 0x10 is read as hex and gives 16, while 010 stays decimal and
  // gives 10, not octal 8. 4294967295 is the largest 32-bit value and is accepted; 4294967296 is
  // one too many and fails instead of wrapping to 0. A failed load leaves the id at 0.
  const Case cases[] = {
      {nullptr, false, 0},
      {"[Station]\nId=17\n", true, 17},
      {"; station\n[Station]\nId = 0x10\n", true, 16},
      {"[Station]\nId=4294967295\n", true, 0xFFFFFFFFu},
      {"[Station]\nId=010\n", true, 10},
      {"[Station]\nId=4294967296\n", false, 0},
      {"[Station]\nId=-1\n", false, 0},
      {"[Station]\nId=abc\n", false, 0},
      {"[Other]\nId=3\n", false, 0},
      {"[Station\nId=3\n", false, 0},  // broken file
  };
  CConfigUtil* cfg = CConfigUtil::GetInstance();
  ASSERT_EQ(cfg, CConfigUtil::GetInstance());
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = dir + "config" + std::to_string(i) + ".ini";
    if (cases[i].content) WriteFile(path, cases[i].content);
    // A value that no case expects: a failed Load must reset the id to 0, and keeping the 99 would
    // show up.
    cfg->SetStationId(99);
    EXPECT_EQ(cfg->Load(path), cases[i].loaded) << i;
    EXPECT_EQ(cfg->GetStationId(), cases[i].id) << i;
    // The id is the object's fourth 32-bit word.
    EXPECT_EQ(reinterpret_cast<const DWORD*>(cfg)[3], cases[i].id) << i;
  }
  EXPECT_EQ(CConfigUtil::DefaultPath(), plat::AppFolder() + "Data/config.ini");
}

// ---- CDynamicConfigUtil ----

TEST(DynamicConfigUtil, SetSaveAndReloadWithComments) {
  const std::string dir = TempDir("dyn");
  const std::string other = TempDir("dyn_other");
  CDynamicConfigUtil* cfg = CDynamicConfigUtil::GetInstance();
  cfg->SetBasePath(W(dir).c_str());
  EXPECT_EQ(cfg->GetConfigPath(), dir + "DynamicConfig.xml");
  EXPECT_EQ(cfg->GetValue("CCDViewRect"), "");

  EXPECT_TRUE(cfg->SetValue("CCDViewRect", "[128,96,512,384]", "#CCD Correct View Rect."));
  // Bound as a reference on purpose. A copy would pass the check after the next SetValue even if
  // the store had overwritten the old string in place.
  const std::string& first = cfg->GetValue("CCDViewRect");
  EXPECT_TRUE(cfg->SetValue("CCDViewRect", "[0,0,384,288]", "#CCD Correct View Rect."));
  EXPECT_EQ(first, "[128,96,512,384]");  // a handed-out value stays as it was
  EXPECT_EQ(cfg->GetValue("CCDViewRect"), "[0,0,384,288]");
  // Markup characters, quotes and non-ASCII text must come back unchanged after the reload below.
  // The comment contains a double hyphen, which XML forbids inside comments, so it must not make
  // the saved file unreadable.
  EXPECT_TRUE(cfg->SetValue("Special", "<a & \"b\"> 中文", "-- odd comment --"));
  // Names are held to a stricter rule than XML's own, which would allow a.b as an element name.
  for (const char* bad : {"", "1abc", "a b", "a.b", "a=b"}) EXPECT_FALSE(cfg->SetValue(bad, "v", "")) << bad;
  EXPECT_FALSE(cfg->SetValue(nullptr, "v", ""));
  ASSERT_TRUE(cfg->SaveConfig());
  std::string file = ReadFile(dir + "DynamicConfig.xml");
  EXPECT_NE(file.find("#CCD Correct View Rect."), std::string::npos) << file;

  cfg->SetBasePath(W(other).c_str());  // no file there: empty store
  EXPECT_EQ(cfg->GetValue("CCDViewRect"), "");
  cfg->SetBasePath(W(plat::FixSeparators(dir)).c_str());
  EXPECT_EQ(cfg->GetValue("CCDViewRect"), "[0,0,384,288]");
  EXPECT_EQ(cfg->GetValue("Special"), "<a & \"b\"> 中文");
  // Comments survive a reload and the next save.
  ASSERT_TRUE(cfg->SaveConfig());
  EXPECT_NE(ReadFile(dir + "DynamicConfig.xml").find("#CCD Correct View Rect."), std::string::npos);

  // A base folder that does not exist yet is made by the save.
  const std::string fresh = TempDir("dyn_fresh") + "Data/";
  // TempDir has made only the parent, so the Data level is still absent when SaveConfig runs.
  cfg->SetBasePath(W(fresh).c_str());
  EXPECT_TRUE(cfg->SetValue("CCDViewRect", "[1,2,3,4]", ""));
  EXPECT_TRUE(cfg->SaveConfig());
  EXPECT_TRUE(plat::FileExists(fresh + "DynamicConfig.xml"));

  WriteFile(other + "DynamicConfig.xml", "<config><x>1</x");  // broken file
  cfg->SetBasePath(W(other).c_str());
  EXPECT_EQ(cfg->GetValue("x"), "");
  cfg->SetBasePath(L"");
  EXPECT_FALSE(cfg->SaveConfig());
}

// Readers keep their references while writers change the value.
TEST(DynamicConfigUtil, ConcurrentReadersAndWriters) {
  CDynamicConfigUtil* cfg = CDynamicConfigUtil::GetInstance();
  cfg->SetBasePath(W(TempDir("dyn_mt")).c_str());
  // Set before any thread starts, so a reader never gets the empty string of an unknown name;
  // front() and back() on an empty string are undefined.
  cfg->SetValue("CCDViewRect", "[0,0,384,288]", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([cfg, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 1 and 3 write, threads 0 and 2 read.
        if (t % 2) {
          cfg->SetValue("CCDViewRect", ("[" + std::to_string(i) + ",0,384,288]").c_str(), "#c");
        } else {
          const std::string& v = cfg->GetValue("CCDViewRect");
          EXPECT_EQ(v.front(), '[');
          EXPECT_EQ(v.back(), ']');
        }
      }
      // The save may overlap with the other threads' reads and writes, so saving is part of what
      // is tested for concurrency.
      if (t == 1) cfg->SaveConfig();
    });
  for (auto& th : threads) th.join();
  // The order of the two writers does not matter: each ends with i = 199, so the last write of
  // either leaves this value.
  EXPECT_EQ(cfg->GetValue("CCDViewRect"), "[199,0,384,288]");
}

// ---- IoUtil ----

TEST(IoUtil, FileListIsSortedFilteredAndAppended) {
  const std::string dir = TempDir("list");
  for (const char* n : {"b.jpg", "a.JPG", "c.txt", "noext"}) WriteFile(dir + n, "x");
  plat::MakeDirs(dir + "d.jpg");  // a folder is not listed

  std::wstring folder = W(dir.substr(0, dir.size() - 1));  // without the separator
  struct Case {
    const wchar_t* pattern;
    std::vector<std::string> names;
  };
  // Matching follows Windows habits: *.* also takes noext, which has no dot, and *.jpg takes a.JPG
  // regardless of case. The expected order is by name, although b.jpg is created first.
  const Case cases[] = {
      {L"*.*", {"a.JPG", "b.jpg", "c.txt", "noext"}},
      {L"*.jpg", {"a.JPG", "b.jpg"}},
      {L"?.txt", {"c.txt"}},
      {L"*.bmp", {}},
  };
  for (const Case& c : cases) {
    std::vector<wchar_t*> list;
    // Allocated on the heap because FreeFileList receives the whole list, this entry included. It
    // also shifts the results by one, hence list[i + 1] below.
    list.push_back(new wchar_t[1]{0});  // entries already there stay
    int n = IoUtil::GetFileList(folder.c_str(), c.pattern, list);
    ASSERT_EQ(n, static_cast<int>(c.names.size())) << plat::WideToUtf8(c.pattern);
    ASSERT_EQ(list.size(), c.names.size() + 1);
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(plat::WideToUtf8(list[i + 1]), dir + c.names[i]);
    IoUtil::FreeFileList(list);
  }
  std::vector<wchar_t*> none;
  EXPECT_EQ(IoUtil::GetFileList(W(dir + "missing").c_str(), L"*.*", none), 0);
  EXPECT_TRUE(none.empty());
}

TEST(IoUtil, FilesFoldersNamesAndSizes) {
  const std::string dir = TempDir("io");
  std::wstring nested = W(dir) + L"Data\\SN001\\deep";
  EXPECT_FALSE(IoUtil::FolderExists(nested.c_str()));
  EXPECT_TRUE(IoUtil::MakeDirectoryEx(nested.c_str()));
  EXPECT_TRUE(IoUtil::FolderExists((W(dir) + L"Data/SN001/deep/").c_str()));
  EXPECT_TRUE(IoUtil::MakeDirectoryEx(nested.c_str()));  // already there

  WriteFile(dir + "Data/SN001/SN001.bin", std::string(1234, 'z'));
  std::wstring file = W(dir) + L"Data\\SN001\\SN001.bin";
  EXPECT_TRUE(IoUtil::FileExists(file.c_str()));
  EXPECT_FALSE(IoUtil::FileExists(nested.c_str()));
  EXPECT_FALSE(IoUtil::FolderExists(file.c_str()));
  EXPECT_EQ(IoUtil::GetFileSize(file.c_str()), 1234);
  EXPECT_EQ(IoUtil::GetFileSize(nested.c_str()), -1);
  EXPECT_EQ(IoUtil::GetFileSize(L"/no/such/file"), -1);
  EXPECT_EQ(IoUtil::GetFileName(file.c_str()), L"SN001.bin");
  EXPECT_EQ(IoUtil::GetFileName(L"Update/KvService.dll"), L"KvService.dll");
  EXPECT_EQ(IoUtil::GetFileName(L"plain"), L"plain");
}

// ---- StrUtil ----

TEST(StrUtil, WideNarrowConversions) {
  EXPECT_EQ(StrUtil::ts2s(L"D:/数据/a.jpg"), "D:/数据/a.jpg");
  EXPECT_EQ(StrUtil::ts2s(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(StrUtil::s2ws("10.0.0.5"), L"10.0.0.5");
  EXPECT_EQ(StrUtil::s2ts("站点"), L"站点");
  EXPECT_EQ(StrUtil::s2ws(static_cast<const char*>(nullptr)), L"");
  // Bytes from a peer that are not UTF-8 still give text.
  EXPECT_EQ(StrUtil::s2ws("a\xFF" "b"), L"a\xFFFD" L"b");
}

// ---- SysUtil ----

TEST(SysUtil, AppPathAndMd5) {
  std::wstring app = SysUtil::GetAppPath();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(app.back(), L'/');

  const std::string dir = TempDir("md5");
  struct Case {
    std::string content;
    const wchar_t* md5;
  };
  // The empty file has a hash too and counts as success. The 100000-byte file covers input far
  // longer than MD5's 64-byte block.
  const Case cases[] = {
      {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
      {"", L"d41d8cd98f00b204e9800998ecf8427e"},
      {std::string(100000, 'a'), L"1af6d6f2f682f76f80e606aeaaee1680"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string p = dir + "f" + std::to_string(i);
    WriteFile(p, cases[i].content);
    std::wstring hash;
    EXPECT_TRUE(SysUtil::CalcFileMD5Hash(W(p).c_str(), hash));
    EXPECT_EQ(hash, cases[i].md5) << i;
  }
  // Filled beforehand to show that a failed call clears the output instead of leaving an old hash
  // in it.
  std::wstring hash = L"old";
  EXPECT_FALSE(SysUtil::CalcFileMD5Hash(W(dir + "missing").c_str(), hash));
  EXPECT_EQ(hash, L"");
}

TEST(SysUtil, KillProcessByNameEndsOnlyMatchingProcesses) {
  const std::string dir = TempDir("kill");
  // Unique to this process: copies of this test may run side by side.
  const std::string name = "KV Test Sleeper " + std::to_string(getpid()) + ".exe";
  const std::string prog = dir + name;
  {
    std::ifstream src("/bin/sleep", std::ios::binary);
    // The inner scope closes this stream before the program is started; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream dst(prog, std::ios::binary);
    dst << src.rdbuf();
  }
  // A file made by a stream has no execute permission.
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(prog.c_str(), prog.c_str(), "30", static_cast<char*>(nullptr));
    // Reached only if execl fails. Plain exit would run the static destructors in the child and
    // delete the temporary folders the parent still uses.
    _exit(127);
  }
  // Wait until the child runs the copied program.
  for (int i = 0; i < 1000; ++i) {
    char buf[4096];
    // Until execl takes effect, this link names the test binary itself, and a kill by name would
    // find nothing. The loop gives up after 1000 waits of 10 ms, about 10 seconds. readlink adds
    // no terminating zero, so the length is passed on explicitly.
    ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == prog) break;
    usleep(10000);
  }
  // Only a beginning of the name: it must match nothing, or unrelated processes could be killed.
  EXPECT_EQ(SysUtil::KillProcessByName(L"KV Test"), 0);
  EXPECT_EQ(SysUtil::KillProcessByName(W(prog).c_str()), 0);  // a path is refused
  EXPECT_EQ(SysUtil::KillProcessByName(L""), 0);
  const int killed = SysUtil::KillProcessByName(W(name).c_str());
  EXPECT_EQ(killed, 1);
  if (killed != 1) kill(child, SIGKILL);  // never wait out the sleep
  int status = 0;
  // Reaps the child, and its status shows that SIGKILL ended it rather than the sleep running out
  // or execl failing with 127.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// ---- CIOFile ----

TEST(CIOFile, ModesReadWriteAndSize) {
  const std::string dir = TempDir("file");
  const std::wstring path = W(dir) + L"f.bin";
  CIOFile f;
  EXPECT_FALSE(f.Open(path.c_str(), L"rb"));  // missing
  ASSERT_TRUE(f.Open(path.c_str(), L"wb"));
  const int words[3] = {1, 2, 3};
  // Write returns elements, not bytes: 3 elements of 4 bytes give 3 here and a size of 12 below,
  // seen while the file is still open.
  EXPECT_EQ(f.Write(words, sizeof(int), 3), 3u);
  EXPECT_EQ(f.Size(), 12);
  f.Close();
  EXPECT_EQ(f.Size(), -1);

  ASSERT_TRUE(f.Open(path.c_str(), "rb"));
  int back[4] = {};
  // Four elements are asked for but the file holds 12 bytes, so 3 are read and back[3] is left
  // over.
  EXPECT_EQ(f.Read(back, sizeof(int), 4), 3u);  // elements done
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(f.Read(back, 1, 1), 0u);  // at the end
  EXPECT_EQ(f.Write(words, 1, 1), 0u);  // not writable
  f.Close();

  ASSERT_TRUE(f.Open(path.c_str(), L"wt"));  // empties it
  EXPECT_EQ(f.Size(), 0);
  // One element of 5 bytes counts as 1, whereas the later write of 3 elements of 1 byte counts as
  // 3.
  EXPECT_EQ(f.Write("line\n", 5, 1), 1u);
  f.Close();
  EXPECT_EQ(ReadFile(dir + "f.bin"), "line\n");  // "t" writes bytes as they are

  ASSERT_TRUE(f.Open(path.c_str(), L"wt+"));
  EXPECT_EQ(f.Write("abc", 1, 3), 3u);
  std::fflush(nullptr);
  f.Close();
  EXPECT_EQ(ReadFile(dir + "f.bin"), "abc");

  for (const wchar_t* bad : {L"", L"x", L"rw", L"++", L"+r"}) EXPECT_FALSE(f.Open(path.c_str(), bad));
  EXPECT_FALSE(f.Open(W(dir).c_str(), L"rb"));  // a folder
  EXPECT_FALSE(f.Open(W(dir + "no/such/f").c_str(), L"wb"));
  // None of the failed opens may leave the object holding a file.
  EXPECT_FALSE(f.IsOpen());
}

// ---- StackWalker ----

class CollectingWalker : public StackWalker {
 public:
  CollectingWalker() : StackWalker(63, nullptr, 0, nullptr) {}
  std::string text;
  int lines = 0;

 protected:
  // The walker delivers its output in pieces, so they are joined to let the tests search the whole
  // text.
  void OnOutput(const char* t) override {
    text += t;
    ++lines;
  }
};

}  // namespace

// Outside the anonymous namespace: the walker finds exported names only.
namespace kvtool_test {

// Inlined into the test, this function would have no stack frame of its own and its name could be
// missing from the walk.
__attribute__((noinline)) std::string WalkHere() {
  CollectingWalker w;
  EXPECT_TRUE(w.ShowCallstack(nullptr, nullptr, nullptr, nullptr));
  return w.text;
}

__attribute__((noinline)) StackWalker::CallstackContext CaptureHere() {
  return StackWalker::CallstackContext::Capture();
}

}  // namespace kvtool_test

namespace {
using kvtool_test::CaptureHere;
using kvtool_test::WalkHere;

TEST(StackWalker, WalksCurrentAndCapturedStacks) {
  std::string now = WalkHere();
  EXPECT_NE(now.find("WalkHere"), std::string::npos) << now;
  EXPECT_NE(now.find("libKvTool"), std::string::npos);  // module list

  // CaptureHere has returned by the time this context is walked, so its name in the output can
  // only come from the captured addresses, not from the live stack.
  StackWalker::CallstackContext ctx = CaptureHere();
  ASSERT_GT(ctx.count, 1);
  CollectingWalker w;
  EXPECT_TRUE(w.ShowCallstack(nullptr, &ctx));
  EXPECT_NE(w.text.find("CaptureHere"), std::string::npos) << w.text;

  // With a count of zero there is nothing to walk: the call must return false and report an error
  // through OnOutput, not fall back to the current stack.
  StackWalker::CallstackContext empty{};
  CollectingWalker none;
  EXPECT_FALSE(none.ShowCallstack(nullptr, &empty));
  EXPECT_NE(none.text.find("ERROR"), std::string::npos);
}

}  // namespace
