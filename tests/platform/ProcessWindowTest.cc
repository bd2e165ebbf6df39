#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Path.h"
#include "platform/ProcessWindow.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

// An application folder of this test alone, made and removed.
struct FolderGuard {
  explicit FolderGuard(const std::string& tag) {
    static std::atomic<int> n{0};
    folder = (fs::temp_directory_path() /
              ("kvpw_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++)))
                 .string() +
             "/";
    fs::remove_all(folder);
    fs::create_directories(folder);
    SetAppFolder(folder);
  }
  ~FolderGuard() {
    SetAppFolder("");
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::string folder;
};

const char kTitle[] = "QIV_SERVICE_CTRL_WND";

TEST(ProcessWindowTest, FoundByTitleWithinItsApplicationFolder) {
  FolderGuard g("a");
  FolderGuard other("b");
  SetAppFolder(g.folder);
  const std::string title = kTitle;
  EXPECT_FALSE(FindProcessWindow(title));
  EXPECT_FALSE(PostProcessMessage(title, 6038, 0, 0));

  ProcessWindow w;
  ASSERT_TRUE(w.Create(title));
  ProcessWindow twin;
  EXPECT_FALSE(twin.Create(title)) << "one window per title";
  EXPECT_TRUE(FindProcessWindow(title));
  EXPECT_FALSE(FindProcessWindow("QIV_SERVICE_CTRL_WND2"));

  // Another application folder has windows of its own.
  SetAppFolder(other.folder);
  EXPECT_FALSE(FindProcessWindow(title));
  SetAppFolder(g.folder);

  // Messages arrive whole and in order.
  ASSERT_TRUE(PostProcessMessage(title, 6035, 7, -3));
  ASSERT_TRUE(PostProcessMessage(title, 6038, 0, 0));
  WindowMessage m{};
  ASSERT_TRUE(w.Receive(&m, 5000));
  EXPECT_EQ(m.msg, 6035u);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, -3);
  ASSERT_TRUE(w.Receive(&m, 5000));
  EXPECT_EQ(m.msg, 6038u);
  EXPECT_FALSE(w.Receive(&m, 20));

  w.Close();
  EXPECT_FALSE(FindProcessWindow(title));
  EXPECT_FALSE(PostProcessMessage(title, 6038, 0, 0));
  EXPECT_TRUE(twin.Create(title)) << "the title is free again";
}

TEST(ProcessWindowTest, LongTitlesFit) {
  FolderGuard g(std::string(200, 'x'));
  const std::string title(300, 'T');
  ProcessWindow w;
  ASSERT_TRUE(w.Create(title));
  EXPECT_TRUE(FindProcessWindow(title));
  EXPECT_FALSE(FindProcessWindow(std::string(299, 'T')));
  ASSERT_TRUE(PostProcessMessage(title, 1, 2, 3));
  WindowMessage m{};
  ASSERT_TRUE(w.Receive(&m, 5000));
  EXPECT_EQ(m.msg, 1u);
}

TEST(ProcessWindowTest, AWindowThatEndedWithoutClosingIsReplaced) {
  FolderGuard g("dead");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProcessWindow w;
    _exit(w.Create(kTitle) ? 0 : 1);  // its socket stays behind
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(FindProcessWindow(kTitle));
  EXPECT_FALSE(PostProcessMessage(kTitle, 6038, 0, 0));
  ProcessWindow w;
  ASSERT_TRUE(w.Create(kTitle));
  ASSERT_TRUE(PostProcessMessage(kTitle, 6038, 0, 0));
  WindowMessage m{};
  EXPECT_TRUE(w.Receive(&m, 5000));
}

// The folder of the windows must be this user's alone, and no link.
TEST(ProcessWindowTest, AFolderOthersMayWriteIsNotUsed) {
  FolderGuard g("mode");
  const std::string wnd = g.folder + ".kvwnd";
  ProcessWindow w;
  ASSERT_TRUE(w.Create(kTitle));
  ASSERT_TRUE(FindProcessWindow(kTitle));
  for (mode_t mode : {0770, 0702, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(wnd.c_str(), mode), 0);
    EXPECT_FALSE(FindProcessWindow(kTitle));
    EXPECT_FALSE(PostProcessMessage(kTitle, 6038, 0, 0));
    ProcessWindow other;
    EXPECT_FALSE(other.Create("OTHER"));
  }
  ASSERT_EQ(chmod(wnd.c_str(), 0700), 0);
  fs::rename(wnd, g.folder + "real");
  fs::create_directory_symlink(g.folder + "real", wnd);
  EXPECT_FALSE(FindProcessWindow(kTitle));
  EXPECT_FALSE(PostProcessMessage(kTitle, 6038, 0, 0));
  WindowMessage m{};
  EXPECT_FALSE(w.Receive(&m, 0));
}

// Another user takes the window's name first, in an application folder
// that user may or may not write: the poster never posts to it, and where
// the squatter could not get in, the real window opens and gets the post.
TEST(ProcessWindowTest, AnotherUsersWindowIsNeverPostedTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to play the other user with setuid()";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  for (mode_t appMode : {0755, 0777}) {
    SCOPED_TRACE(appMode);
    FolderGuard g("squat");
    ASSERT_EQ(chmod(g.folder.c_str(), appMode), 0);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
      ProcessWindow squatter;
      const char took = squatter.Create(kTitle) ? 1 : 0;
      if (write(toParent[1], &took, 1) != 1) _exit(4);
      char done;
      if (read(toChild[0], &done, 1) != 1) _exit(5);  // holds its window until told
      _exit(0);
    }
    char took = -1;
    ASSERT_EQ(read(toParent[0], &took, 1), 1);
    ProcessWindow real;
    const bool opened = real.Create(kTitle);
    const bool found = FindProcessWindow(kTitle);
    const bool posted = PostProcessMessage(kTitle, 6038, 0, 0);
    WindowMessage m{};
    const bool received = opened && real.Receive(&m, 5000);
    const char done = 1;
    ASSERT_EQ(write(toChild[1], &done, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);

    if (appMode == 0755) {
      EXPECT_EQ(took, 0) << "the other user cannot make the folder";
      EXPECT_TRUE(opened);
      EXPECT_TRUE(found);
      EXPECT_TRUE(posted);
      EXPECT_TRUE(received);
      EXPECT_EQ(m.msg, 6038u);
    } else {
      // The other user's folder is not this user's: no window, no post.
      EXPECT_EQ(took, 1);
      EXPECT_FALSE(opened);
      EXPECT_FALSE(found);
      EXPECT_FALSE(posted);
    }
  }
}

// The thread's state letter in /proc ('S' while it sleeps in a call).
char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

TEST(ProcessWindowTest, AFullQueueIsWaitedFor) {
  FolderGuard g("full");
  ProcessWindow w;
  ASSERT_TRUE(w.Create(kTitle));
  // Fill the queue: the poster then waits until the window takes one. At
  // least max_dgram_qlen messages always fit.
  int fit = 0;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> fit;
  int queued = 0;
  while (queued < 100000) {
    std::atomic<bool> done{false}, ok{false};
    std::atomic<pid_t> tid{0};
    std::thread poster([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      ok = PostProcessMessage(kTitle, 7000 + static_cast<UINT>(queued), 0, 0);
      done = true;
    });
    // Either the post went through at once, or the poster sleeps in it.
    bool blocked = false;
    for (uint64_t end = MonotonicMicros() + 10000000; !done && MonotonicMicros() < end;) {
      if (queued >= fit && tid && ThreadState(tid) == 'S' && !done) {
        blocked = true;
        break;
      }
      std::this_thread::yield();
    }
    if (!blocked) {
      poster.join();
      ASSERT_TRUE(ok) << "post " << queued << " failed at once";
      ++queued;
      continue;
    }
    WindowMessage m{};
    ASSERT_TRUE(w.Receive(&m, 5000));
    EXPECT_EQ(m.msg, 7000u);
    poster.join();
    EXPECT_TRUE(ok) << "the waiting post went through once there was room";
    ++queued;
    break;
  }
  EXPECT_GE(queued, 2);
  // Every message arrives, in order.
  for (int i = 1; i < queued; ++i) {
    WindowMessage m{};
    ASSERT_TRUE(w.Receive(&m, 5000));
    EXPECT_EQ(m.msg, 7000u + static_cast<UINT>(i));
  }
  // A queue that stays full: false after the bounded wait.
  for (int i = 0; i + 1 < queued; ++i) ASSERT_TRUE(PostProcessMessage(kTitle, 1, 0, 0));
  const uint64_t t0 = MonotonicMicros();
  EXPECT_FALSE(PostProcessMessage(kTitle, 1, 0, 0));
  EXPECT_LT(MonotonicMicros() - t0, 30000000u);
}

}  // namespace
}  // namespace plat
