/*
 * Checks windows that are found by title and receive posted messages, with sender and receiver in
 * one process. Titles are looked up within the current application folder, which is shared state
 * that a guard sets for each test. A window must be created before a post can succeed, and closing
 * it frees its title.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Path.h"
#include "platform/ProcessWindow.h"
#include "platform/Sync.h"

namespace plat {
namespace {

// The destructor resets the folder even when a failed ASSERT leaves the test early.
struct FolderGuard {
  explicit FolderGuard(const std::string& f) { SetAppFolder(f); }
  ~FolderGuard() { SetAppFolder(""); }
};

TEST(ProcessWindowTest, FoundByTitleWithinItsApplicationFolder) {
  FolderGuard g("/tmp/kvpw_a_" + std::to_string(CurrentThreadId()) + "/");
  const std::string title = "QIV_SERVICE_CTRL_WND";
  EXPECT_FALSE(FindProcessWindow(title));
  EXPECT_FALSE(PostProcessMessage(title, 6038, 0, 0));

  ProcessWindow w;
  ASSERT_TRUE(w.Create(title));
  ProcessWindow twin;
  EXPECT_FALSE(twin.Create(title)) << "one window per title";
  EXPECT_TRUE(FindProcessWindow(title));
  EXPECT_FALSE(FindProcessWindow("QIV_SERVICE_CTRL_WND2"));

  // Another application folder has windows of its own.
  SetAppFolder("/tmp/kvpw_b_" + std::to_string(CurrentThreadId()) + "/");
  EXPECT_FALSE(FindProcessWindow(title));
  SetAppFolder("/tmp/kvpw_a_" + std::to_string(CurrentThreadId()) + "/");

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
  // The queue is empty by now, so the wait runs out.
  EXPECT_FALSE(w.Receive(&m, 20));

  w.Close();
  EXPECT_FALSE(FindProcessWindow(title));
  EXPECT_FALSE(PostProcessMessage(title, 6038, 0, 0));
  EXPECT_TRUE(twin.Create(title)) << "the title is free again";
}

TEST(ProcessWindowTest, LongTitlesFit) {
  // Folder and title come to 511 characters. The lookup with 299 letters would succeed if long
  // titles were cut to fit.
  FolderGuard g("/tmp/kvpw_" + std::string(200, 'x') + "/");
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

}  // namespace
}  // namespace plat
