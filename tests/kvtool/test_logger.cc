#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvtool/CLogger.h"
#include "platform/Text.h"

namespace {

struct Captured {
  std::mutex mu;
  std::vector<std::pair<int, std::wstring>> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLogger::SetCaptureSink([this](int level, const std::wstring& text) {
      std::lock_guard<std::mutex> lock(cap_.mu);
      cap_.lines.emplace_back(level, text);
    });
    dir_ = ::testing::TempDir() + "kvlog_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(dir_);  // a leftover of an earlier run with the same pid
  }
  void TearDown() override {
    CLogger::SetCaptureSink(nullptr);
    CLogger::Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string ReadLog(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Captured cap_;
  std::string dir_;
};

// Wide formats follow the Windows rules: %s is a wide string, %S narrow;
// the text reaches the sink as formatted, with its level, before Start too.
TEST_F(LoggerTest, FormatsWithWindowsWideRulesAtEachLevel) {
  CLogger::Trace(L"%s() line %d:%s", L"CIOCP::Start", 42, L"发送线程退出");
  CLogger::Debug(L"%s() line %d:peer %S:%d", L"OnIocpDataRecv", 7, "10.0.0.5", 9902);
  CLogger::Info(L"%s", L"info");
  CLogger::Error(L"%d%%", 50);
  CLogger::Fatal(L"%c%ls", L'x', L"y");
  std::lock_guard<std::mutex> lock(cap_.mu);
  const std::pair<int, std::wstring> expected[] = {
      {CLogger::kTrace, L"CIOCP::Start() line 42:发送线程退出"},
      {CLogger::kDebug, L"OnIocpDataRecv() line 7:peer 10.0.0.5:9902"},
      {CLogger::kInfo, L"info"},
      {CLogger::kError, L"50%"},
      {CLogger::kFatal, L"xy"},
  };
  ASSERT_EQ(cap_.lines.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(cap_.lines[i], expected[i]) << i;
}

// The file gets one UTF-8 line per message with the level and the calling
// thread's innermost context name; contexts are per thread.
TEST_F(LoggerTest, FileLinesCarryLevelAndPerThreadContext) {
  const std::string path = dir_ + "sub/KvService.log";
  CLogger::Start(plat::Utf8ToWide(path).c_str());
  CLogger::NDCPush(L"Outer");
  CLogger::NDCPush(L"DaemonThread");
  std::thread worker([] {
    EXPECT_EQ(CLogger::NDCCurrent(), L"");
    CLogger::NDCPush(L"WorkerThread3");
    CLogger::Error(L"%s() line %d:工作", L"WorkerThread", 1);
    CLogger::NDCPop();
    CLogger::NDCPop();  // empty stack: nothing happens
  });
  worker.join();
  CLogger::Info(L"main");
  CLogger::NDCPop();
  EXPECT_EQ(CLogger::NDCCurrent(), L"Outer");
  CLogger::NDCPop();
  CLogger::Stop();
  CLogger::Info(L"after stop");

  std::string log = ReadLog(path);
  std::istringstream lines(log);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  ASSERT_EQ(all.size(), 2u) << log;
  EXPECT_NE(all[0].find("ERROR [WorkerThread3] WorkerThread() line 1:工作"), std::string::npos) << all[0];
  EXPECT_NE(all[1].find("INFO  [DaemonThread] main"), std::string::npos) << all[1];
  EXPECT_EQ(all[1].find("after stop"), std::string::npos);
}

// Many threads logging at once: every message arrives whole.
TEST_F(LoggerTest, ConcurrentLoggingKeepsEveryLineWhole) {
  const std::string path = dir_ + "concurrent.log";
  CLogger::Start(plat::Utf8ToWide(path).c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      CLogger::NDCPush(plat::FormatWide(L"WorkerThread%d", t).c_str());
      for (int i = 0; i < 50; ++i) CLogger::Trace(L"%s() line %d:%d", L"T", t, i);
      CLogger::NDCPop();
    });
  for (auto& th : threads) th.join();
  CLogger::Stop();
  EXPECT_EQ(cap_.lines.size(), 200u);
  std::istringstream lines(ReadLog(path));
  int n = 0;
  for (std::string l; std::getline(lines, l); ++n)
    EXPECT_NE(l.find("[WorkerThread"), std::string::npos) << l;
  EXPECT_EQ(n, 200);
}

// Removing the sink waits for a call of it still running on another
// thread, so the sink's owner can go away right after.
TEST(LoggerSink, RemovingTheSinkWaitsForACallInProgress) {
  std::atomic<bool> entered{false}, finished{false};
  CLogger::SetCaptureSink([&](int, const std::wstring&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread logger([] { CLogger::Info(L"slow sink"); });
  while (!entered.load()) std::this_thread::yield();
  CLogger::SetCaptureSink(nullptr);
  EXPECT_TRUE(finished.load());
  logger.join();

  // Removing it from inside the sink itself returns at once.
  CLogger::SetCaptureSink([](int, const std::wstring&) { CLogger::SetCaptureSink(nullptr); });
  CLogger::Info(L"self-removing sink");
  CLogger::Info(L"no sink now");
}

}  // namespace
