#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

namespace plat {
namespace {

TEST(ProcessTest, StartWaitAndExitCode) {
  Process ok;
  ASSERT_TRUE(ok.Start("/bin/true", {}));
  EXPECT_EQ(ok.Wait(5000), kWaitObject0);
  uint32_t code = 1;
  ASSERT_TRUE(ok.GetExitCode(&code));
  EXPECT_EQ(code, 0u);

  // Arguments reach the program as they are: no shell reads them.
  Process sh;
  ASSERT_TRUE(sh.Start("/bin/sh", {"-c", "exit $#", "zero", "a b", "$(touch /tmp/kvplat_never)"}));
  EXPECT_EQ(sh.Wait(5000), kWaitObject0);
  ASSERT_TRUE(sh.GetExitCode(&code));
  EXPECT_EQ(code, 2u);
  EXPECT_FALSE(FileExists("/tmp/kvplat_never"));

  // A child that outlives its Process object is reaped when it ends.
  pid_t orphan = 0;
  {
    Process p;
    ASSERT_TRUE(p.Start("/bin/sleep", {"0.05"}));
    orphan = p.Pid();
  }
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !FileExists("/proc/" + std::to_string(orphan) + "/stat");
    if (!gone) Sleep(10);
  }
  EXPECT_TRUE(gone) << "zombie " << orphan;

  Process none;
  EXPECT_FALSE(none.Start("/no/such/program", {}));
  EXPECT_EQ(none.Wait(0), kWaitFailed);
  EXPECT_FALSE(none.GetExitCode(&code));
}

// Waiting sleeps until the child ends instead of waking up in steps.
TEST(ProcessTest, WaitingDoesNotPoll) {
  Process p;
  ASSERT_TRUE(p.Start("/bin/sleep", {"0.3"}));
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  EXPECT_EQ(p.Wait(10000), kWaitObject0);
  getrusage(RUSAGE_THREAD, &after);
  const long woken = after.ru_nvcsw - before.ru_nvcsw;
  EXPECT_LE(woken, 3) << "woke " << woken << " times";
}

TEST(ProcessTest, WaitTimesOutAndTerminateSetsTheCode) {
  Process p;
  ASSERT_TRUE(p.Start("/bin/sleep", {"30"}));
  EXPECT_EQ(p.Wait(30), kWaitTimeout);
  uint32_t code = 0;
  ASSERT_TRUE(p.GetExitCode(&code));
  EXPECT_EQ(code, kStillActive);
  EXPECT_TRUE(p.Terminate(7));
  EXPECT_EQ(p.Wait(0), kWaitObject0);
  ASSERT_TRUE(p.GetExitCode(&code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(p.Terminate(1));
}

TEST(ProcessTest, KillByNameWithBlanks) {
  std::string dir = ::testing::TempDir() + "kvplat_proc_" + std::to_string(getpid());
  ASSERT_TRUE(MakeDirs(dir));
  // Named per test process, so that parallel runs leave each other alone.
  const std::string name = "QIV Service " + std::to_string(getpid()) + ".exe";
  std::string exe = dir + "/" + name;
  std::string body;
  ASSERT_TRUE(ReadWholeFile("/bin/sleep", &body));
  ASSERT_TRUE(WriteWholeFile(exe, body));
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  Process a, b, other;
  ASSERT_TRUE(a.Start(exe, {"30"}));
  ASSERT_TRUE(b.Start(exe, {"30"}));
  ASSERT_TRUE(other.Start("/bin/sleep", {"30"}));
  // Wait (bounded) until both children run the copied program.
  auto runs = [&](const Process& pr) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pr.Pid()) + "/exe").c_str(), buf, sizeof(buf) - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
  };
  for (int i = 0; i < 1000 && !(runs(a) && runs(b)); ++i) Sleep(10);
  EXPECT_EQ(KillProcessesByName(name), 2);
  EXPECT_EQ(a.Wait(3000), kWaitObject0);
  EXPECT_EQ(b.Wait(3000), kWaitObject0);
  EXPECT_EQ(other.Wait(30), kWaitTimeout);  // a different name lives on
  EXPECT_EQ(KillProcessesByName(name), 0);
  EXPECT_EQ(KillProcessesByName(""), 0);
  other.Terminate(0);
  a.Terminate(0);  // no-ops unless a check above failed: leave no sleepers behind
  b.Terminate(0);
  DeleteFile(exe);
  rmdir(dir.c_str());
}

TEST(ProcessTest, SplitCommandLineByWindowsRules) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } table[] = {
      {"\"/opt/kv/QIVService.exe\" /uninstall", {"/opt/kv/QIVService.exe", "/uninstall"}},
      {"\"/opt/My Apps/QIV Service.exe\" /start", {"/opt/My Apps/QIV Service.exe", "/start"}},
      {"  a   b\tc ", {"a", "b", "c"}},
      {"a\\\\\\\"b \"c d\"", {"a\\\"b", "c d"}},
      {"a\\\\b \"x\"\"y\"", {"a\\\\b", "x\"y"}},
      {"\"\"", {""}},
      {"", {}},
  };
  for (const auto& t : table) EXPECT_EQ(SplitCommandLine(t.line), t.args) << t.line;
}

TEST(ProcessTest, ChildGetsNoDescriptorButTheStandardOnes) {
  // One descriptor opened without close-on-exec (as a library might), one
  // socket of ours: neither reaches the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_GE(dup2(leaky, 57), 0);
  SOCKET s = UdpSocket();
  ASSERT_NE(s, kInvalidSocket);
  Process p;
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "n=0; for f in /proc/$$/fd/*; do n=$((n+1)); done; "
                                        "[ -e /proc/$$/fd/57 ] && exit 99; exit $n"}));
  ASSERT_EQ(p.Wait(10000), kWaitObject0);
  uint32_t code = 0;
  ASSERT_TRUE(p.GetExitCode(&code));
  EXPECT_NE(code, 99u);
  // 0-2 and the one the shell's glob opens for the folder.
  EXPECT_LE(code, 4u);
  CloseSocket(s);
  close(57);
  close(leaky);
}

}  // namespace
}  // namespace plat
