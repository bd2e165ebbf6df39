// Dumps, exception filter, allocation-failure handler, fatal signals and
// error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/CrashFilter.h"
#include "engine/FaultDiag.h"
#include "engine/IoContextPool.h"
#include "engine/PerSocketContext.h"
#include "engine/WSAErrorText.h"
#include "kvtool/CLogger.h"
#include "platform/Path.h"
#include "platform/Text.h"

// Huge requests must fail by a null result, not end the sanitized run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The same setting for the thread sanitizer. Its runtime finds the function by this unmangled
// name, hence extern "C"; builds without the sanitizer never call it.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

// Named in the dumps: keep them out of line and with work after the call,
// and uncloned (an optimised build otherwise calls a local ".constprop" copy
// that the dynamic symbols do not name).
#if defined(__clang__)
#define DIAG_NAMED __attribute__((noinline))
#else
// GCC's noipa rules out inlining and cloning together; clang gets noinline instead.
#define DIAG_NAMED __attribute__((noipa))
#endif
// Writes to a volatile cannot be dropped, so an increment placed after a call keeps that call from
// becoming a tail call, which would remove the caller's frame from the dump.
volatile int g_sink = 0;
// Volatile hides the value from the compiler, which must then emit the store through it as
// written. Address 16 lies in the lowest page, which is normally unmapped, so the store faults.
volatile uintptr_t g_badAddress = 16;

DIAG_NAMED void DiagRaisingFunction(volatile bool raise) {
  if (raise) qiv::RaiseFault(EXCEPTION_ACCESS_VIOLATION);
  g_sink = g_sink + 1;
}

DIAG_NAMED void DiagThrowingFunction() { throw std::runtime_error("bad state"); }
// An int has no std::exception base, so a filter that looked just for that base would miss it.
DIAG_NAMED void DiagThrowingInt() { throw 42; }

// Uses up at least 4 KiB of stack a level. The volatile array must really exist, and adding pad[0]
// after the recursive call keeps the compiler from turning the recursion into a loop.
DIAG_NAMED int DiagOverflowStack(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == -1) return 0;  // never: runs until the stack is gone
  return DiagOverflowStack(depth + 1) + pad[0];
}

// Runs in the child of the death test; the numbers are those of FatalCase::how. Case 0 raises the
// signal without a bad access, while case 1 makes a real one, so both ways into the handler are
// covered.
DIAG_NAMED void DiagFatalChild(int how) {
  switch (how) {
    case 0: raise(SIGSEGV); break;
    case 1: *reinterpret_cast<volatile int*>(g_badAddress) = 1; break;
    case 2: g_sink = DiagOverflowStack(0); break;
    case 3: raise(SIGFPE); break;
    case 4:  // overflow on a thread of its own, with its own signal stack
      std::thread([] {
        // An alternate signal stack belongs to one thread. Without its own, this thread would have
        // no room left to run the handler once its stack is used up.
        qiv::InstallThreadAltStack();
        g_sink = DiagOverflowStack(0);
      }).join();
      break;
  }
  g_sink = g_sink + 1;
}

namespace {

// Reads in binary because memory dumps begin with UTF-16 bytes, zeros included. A file that cannot
// be opened gives an empty string, so a missing dump shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test an empty application folder of its own, so that the dump files found there come
// from that test alone. The tests rely on fresh counters: the first dump of either kind is number
// 1.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/kv_diag_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    plat::SetAppFolder(dir_);
    // The counters outlive a single test; without the reset the expected file numbers would depend
    // on which tests ran before.
    qiv::ResetDumpCounters();
    qiv::InstallMemoryHandler();
  }
  void TearDown() override {
    // Sinks set by the tests capture local variables by reference, so none may stay installed once
    // a test is over.
    CLogger::SetCaptureSink(nullptr);
    plat::SetAppFolder("");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string StackFile(int n) { return dir_ + "DumpStack/Dump_Stack_" + std::to_string(n) + ".log"; }
  std::string MemFile(int n) { return dir_ + "DumpStack/Dump_Mem_Stack_" + std::to_string(n) + ".log"; }

  std::string dir_;
};

// 1 to 10 after loading, then 0 to 10 over and over.
const int kNumbering[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1};

TEST_F(DiagTest, EachKindCountsOnItsOwn) {
  for (int expected : kNumbering) {
    EXPECT_EQ(qiv::NextStackDumpNumber(), expected);
    // A dump of the other kind in between does not move this counter.
    EXPECT_EQ(qiv::NextMemDumpNumber(), expected);
  }
}

TEST_F(DiagTest, DumpFilesAreNumberedAndOverwritten) {
  // Twelve dumps take the numbers 1 to 10, then 0, then 1 again. That makes eleven files, with
  // number 1 written twice and no number 11.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(qiv::WriteStackDump(nullptr), kNumbering[i]);
  for (int n = 0; n <= 10; ++n) EXPECT_TRUE(plat::FileExists(StackFile(n))) << n;
  EXPECT_FALSE(plat::FileExists(StackFile(11)));
  EXPECT_FALSE(plat::FileExists(MemFile(1)));

  // The twelfth allocation failure overwrites the first file.
  for (size_t size = 1; size <= 12; ++size) handle_program_memory_depletion(size);
  std::string first = ReadFile(MemFile(1));
  std::string twelve = plat::WideToUtf16LE(L"内存申请失败，请求大小：12");
  // Just the start is compared, since the stack follows the text. The twelfth call took number 1
  // again, so the file must now name size 12 and not size 1.
  EXPECT_EQ(first.compare(0, twelve.size(), twelve), 0);
  EXPECT_TRUE(plat::FileExists(MemFile(0)));
  EXPECT_FALSE(plat::FileExists(StackFile(11)));
}

TEST_F(DiagTest, NumbersTakenConcurrentlyMatchTheSerialOrder) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, and the outer vector is not resized while they run,
      // so the counter is the one thing they share.
      for (int i = 0; i < kEach; ++i) got[t].push_back(qiv::NextStackDumpNumber());
    });
  for (auto& th : threads) th.join();
  std::map<int, int> seen, expected;
  for (auto& v : got)
    for (int n : v) ++seen[n];
  // Replays the numbering serially for 100 draws: 1 to 10 once, then 90 more, which are eight
  // rounds of 0 to 10 plus 0 and 1. So 1 is expected ten times and the other numbers nine times.
  // Comparing counts leaves the order between threads open while still catching lost or doubled
  // numbers.
  int c = 1;
  for (int i = 0; i < kThreads * kEach; ++i) {
    ++expected[c];
    c = c + 1 > 10 ? 0 : c + 1;
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(DiagTest, FaultDumpShowsTheRaisingFunction) {
  wchar_t text[256];
  try {
    DiagRaisingFunction(true);
    FAIL() << "no exception";
  } catch (...) {
    EXPECT_EQ(CrashFilter(text, 256, std::current_exception()), 1);
  }
  EXPECT_STREQ(text, L"存储保护异常，错误代码：c0000005\n");
  // Named from the full symbol table (the compiler may have made a local
  // clone of it), in every build type; modules carry their build ids.
  std::string dump = ReadFile(StackFile(1));
  EXPECT_THAT(dump, ::testing::HasSubstr("DiagRaisingFunction"));
  EXPECT_THAT(dump, ::testing::HasSubstr("build-id: "));
  // The text is for the caller only.
  EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("c0000005")));
}

TEST_F(DiagTest, OtherExceptionDumpShowsTheThrowingFunction) {
  wchar_t text[256];
  try {
    DiagThrowingFunction();
    FAIL() << "no exception";
  } catch (const std::exception&) {
    EXPECT_EQ(CrashFilter(text, 256, std::current_exception()), 1);
  }
  EXPECT_STREQ(text, L"用户自定义的软件异常，错误代码：e06d7363\n");
  // By the time the catch block runs, the throwing function's frame has been unwound. Its name can
  // be in the dump only if the stack was recorded at the throw.
  EXPECT_THAT(ReadFile(StackFile(1)), ::testing::HasSubstr("DiagThrowingFunction"));

  // Not derived from std::exception: found by its type.
  try {
    DiagThrowingInt();
  } catch (...) {
    EXPECT_EQ(CrashFilter(text, 256, std::current_exception()), 1);
  }
  EXPECT_STREQ(text, L"用户自定义的软件异常，错误代码：e06d7363\n");
  // The second exception in this test takes the next number, so its dump does not overwrite the
  // first.
  EXPECT_THAT(ReadFile(StackFile(2)), ::testing::HasSubstr("DiagThrowingInt"));
}

TEST_F(DiagTest, FilterWithoutOrWithSmallBuffer) {
  // Built without a throw, so the filter also has to cope with an exception that never passed
  // through a throw in this test.
  std::exception_ptr ex = std::make_exception_ptr(qiv::FaultException(EXCEPTION_INT_DIVIDE_BY_ZERO));
  // The buffer is optional: with null and 0 no text is returned, but the dump is still written.
  EXPECT_EQ(CrashFilter(nullptr, 0, ex), 1);
  EXPECT_TRUE(plat::FileExists(StackFile(1)));
  wchar_t small[6];
  EXPECT_EQ(CrashFilter(small, 6, ex), 1);
  // Six wide characters hold five of text and the terminator, so the message is cut before its
  // comma and stays terminated.
  EXPECT_STREQ(small, L"被0除异常");
  EXPECT_TRUE(plat::FileExists(StackFile(2)));
}

struct CodeText {
  DWORD code;
  const wchar_t* text;
};

// Named codes have a text of their own, and the floating-point ones share one. For the rest, bit
// 29 decides: e0000001 and 20000000 have it set and count as user-defined, while c0000096 and
// c0000017 do not and fall under the "other" text. The code is printed as eight lowercase hex
// digits.
const CodeText kCodeTexts[] = {
    {EXCEPTION_DATATYPE_MISALIGNMENT, L"数据类型未对齐异常，错误代码：80000002\n"},
    {EXCEPTION_BREAKPOINT, L"中断异常，错误代码：80000003\n"},
    {EXCEPTION_SINGLE_STEP, L"单步中断异常，错误代码：80000004\n"},
    {EXCEPTION_ACCESS_VIOLATION, L"存储保护异常，错误代码：c0000005\n"},
    {EXCEPTION_IN_PAGE_ERROR, L"页错误异常，错误代码：c0000006\n"},
    {EXCEPTION_INVALID_HANDLE, L"无效句病异常，错误代码：c0000008\n"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, L"非法指令异常，错误代码：c000001d\n"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, L"数组越界异常，错误代码：c000008c\n"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, L"浮点数计算异常，错误代码：c000008d\n"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, L"浮点数计算异常，错误代码：c000008e\n"},
    {EXCEPTION_FLT_INEXACT_RESULT, L"浮点数计算异常，错误代码：c000008f\n"},
    {EXCEPTION_FLT_INVALID_OPERATION, L"浮点数计算异常，错误代码：c0000090\n"},
    {EXCEPTION_FLT_OVERFLOW, L"浮点数计算异常，错误代码：c0000091\n"},
    {EXCEPTION_FLT_STACK_CHECK, L"浮点数计算异常，错误代码：c0000092\n"},
    {EXCEPTION_FLT_UNDERFLOW, L"浮点数计算异常，错误代码：c0000093\n"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, L"被0除异常，错误代码：c0000094\n"},
    {EXCEPTION_INT_OVERFLOW, L"数据溢出异常，错误代码：c0000095\n"},
    {EXCEPTION_STACK_OVERFLOW, L"堆栈溢出异常，错误代码：c00000fd\n"},
    {0xE0000001, L"用户自定义的软件异常，错误代码：e0000001\n"},
    {0x20000000, L"用户自定义的软件异常，错误代码：20000000\n"},
    {EXCEPTION_PRIV_INSTRUCTION, L"其它异常，错误代码：c0000096\n"},
    {0xC0000017, L"其它异常，错误代码：c0000017\n"},
};

// Checks the text twice for each row, once straight from CrashText and once through CrashFilter
// with a FaultException, so the two paths cannot drift apart.
TEST_F(DiagTest, TextForEachCode) {
  for (const CodeText& c : kCodeTexts) {
    EXPECT_EQ(CrashText(c.code), c.text) << std::hex << c.code;
    wchar_t text[256];
    EXPECT_EQ(CrashFilter(text, 256, std::make_exception_ptr(qiv::FaultException(c.code))), 1);
    EXPECT_STREQ(text, c.text);
  }
}

// "内存申请失败，请求大小：1234" as UTF-16LE.
const unsigned char kMemText1234[] = {
    0x85, 0x51, 0x58, 0x5B, 0x33, 0x75, 0xF7, 0x8B, 0x31, 0x59, 0x25, 0x8D, 0x0C, 0xFF, 0xF7, 0x8B,
    0x42, 0x6C, 0x27, 0x59, 0x0F, 0x5C, 0x1A, 0xFF, 0x31, 0x00, 0x32, 0x00, 0x33, 0x00, 0x34, 0x00,
};

TEST_F(DiagTest, MemoryDumpStartsWithUtf16TextThenTheStack) {
  std::vector<std::wstring> lines;
  CLogger::SetCaptureSink([&](int level, const std::wstring& line) {
    if (level == CLogger::kError) lines.push_back(line);
  });
  EXPECT_EQ(handle_program_memory_depletion(1234), 0);
  CLogger::SetCaptureSink(nullptr);

  ASSERT_EQ(lines.size(), 1u);
  // The line number that follows is left out of the comparison, so edits to the handler's source
  // do not break the test.
  EXPECT_THAT(lines[0], ::testing::StartsWith(L"handle_program_memory_depletion() line "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(L":内存申请失败，请求大小：1234"));

  std::string dump = ReadFile(MemFile(1));
  std::string prefix(reinterpret_cast<const char*>(kMemText1234), sizeof(kMemText1234));
  ASSERT_GT(dump.size(), prefix.size());
  EXPECT_EQ(dump.substr(0, prefix.size()), prefix);
  // The walker's narrow text follows at once: no separator, no wide text.
  std::string rest = dump.substr(prefix.size());
  // Plain text in UTF-16 would have a zero in every ASCII character, so the absence of zero bytes
  // shows that the stack part is narrow.
  EXPECT_EQ(rest.find('\0'), std::string::npos);
  EXPECT_NE(rest.find('\n'), std::string::npos);
  // Memory failures write to their own series of files and leave the stack series alone.
  EXPECT_FALSE(plat::FileExists(StackFile(1)));
}

TEST_F(DiagTest, FailedAllocationDumpsOnceAndThrows) {
  int errors = 0;
  CLogger::SetCaptureSink([&](int level, const std::wstring&) { errors += level == CLogger::kError; });
  // 2 to the power 50 is 1125899906842624, the number expected in the dump below; it is far more
  // than an allocator will grant.
  const size_t huge = static_cast<size_t>(1) << 50;
  EXPECT_THROW(qiv::KvAlloc(huge), std::bad_alloc);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(plat::FileExists(MemFile(1)));
  EXPECT_FALSE(plat::FileExists(MemFile(2)));
  std::string dump = ReadFile(MemFile(1));
  EXPECT_EQ(dump.find(plat::WideToUtf16LE(L"内存申请失败，请求大小：1125899906842624")), 0u);

  // operator new is not told the size; its handler dumps once and throws.
  int expected = 2;
  std::new_handler h = std::get_new_handler();
  ASSERT_NE(h, nullptr);
  // Called directly, the handler can be tested in sanitized builds too, where the real operator
  // new is skipped below. It must throw: operator new calls its handler again and again for as
  // long as it returns.
  EXPECT_THROW(h(), std::bad_alloc);
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(plat::FileExists(MemFile(2)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Reading through the pointer into a volatile gives the allocation a visible use, so the
  // compiler may not leave it out.
  EXPECT_THROW(g_sink = *new char[huge], std::bad_alloc);
  EXPECT_EQ(errors, ++expected);
  EXPECT_TRUE(plat::FileExists(MemFile(3)));
#endif

  void* p = qiv::KvAlloc(64);
  EXPECT_NE(p, nullptr);
  qiv::KvFree(p);
  // A successful allocation logs nothing, so the count stays where the failures left it.
  EXPECT_EQ(errors, expected);
}

// A pool that cannot grow reports the chunk's size once and gives null; it
// grows again once memory is there.
TEST_F(DiagTest, PoolGrowthFailureDumpsOnceWithTheChunkSize) {
  std::vector<std::wstring> errors;
  CLogger::SetCaptureSink([&](int level, const std::wstring& line) {
    if (level == CLogger::kError) errors.push_back(line);
  });
  IoContextPool pool;
  std::vector<_PER_IO_CONTEXT*> lent;
  for (int i = 0; i < 32; ++i) {  // the first chunk
    lent.push_back(pool.Get());
    ASSERT_NE(lent.back(), nullptr);
  }
  // 64 KiB is too little for both requests that follow: the pool's second chunk of 64 contexts and
  // the analyzer's body buffer of 512000 bytes.
  qiv::SetKvAllocLimitForTest(64 * 1024);
  EXPECT_EQ(pool.Get(), nullptr);
  // A new connection's analyzer cannot get its body buffer either.
  _PER_SOCKET_CONTEXT* conn = new _PER_SOCKET_CONTEXT();
  EXPECT_FALSE(conn->m_Analyzer.HasBodyBuffer());
  // A connection without a body buffer must still be destructible.
  delete conn;
  qiv::SetKvAllocLimitForTest(0);

  // One report for each refused request, in the order they were made: the pool's chunk first, then
  // the body buffer.
  ASSERT_EQ(errors.size(), 2u);
  const std::wstring kText = L"内存申请失败，请求大小：";
  size_t at = errors[0].find(kText);
  ASSERT_NE(at, std::wstring::npos) << errors[0];
  const size_t size = std::stoull(errors[0].substr(at + kText.size()));
  // The range allows a chunk some bookkeeping beside its 64 objects, but less than the size of one
  // more object.
  EXPECT_GE(size, 64 * sizeof(_PER_IO_CONTEXT));  // the second chunk: 64 objects
  EXPECT_LT(size, 65 * sizeof(_PER_IO_CONTEXT));
  EXPECT_THAT(errors[1], ::testing::EndsWith(kText + L"512000"));
  EXPECT_TRUE(plat::FileExists(MemFile(1)));
  EXPECT_TRUE(plat::FileExists(MemFile(2)));
  EXPECT_FALSE(plat::FileExists(MemFile(3)));

  // The 33rd context. The earlier refusal must not have left the pool unable to grow now that the
  // limit is lifted.
  lent.push_back(pool.Get());
  EXPECT_NE(lent.back(), nullptr);
  for (_PER_IO_CONTEXT* io : lent) pool.Release(io);
  // 33 contexts were lent and 33 came back. Had the refused Get been counted as lent, this would
  // be 1.
  EXPECT_EQ(pool.LentCount(), 0);
}

// Covers re-entry: the log sink stands for a logger that runs out of memory while the handler is
// reporting. The nested call has to return 0 without logging or dumping.
TEST_F(DiagTest, FailureInsideTheHandlerWritesNothingMore) {
  // The handler's own log line fails again on the same thread.
  int errors = 0, inner = -1;
  CLogger::SetCaptureSink([&](int level, const std::wstring&) {
    ++errors;
    // inner changes only after the nested call returns. If that call logged, the sink would find
    // -1 again and recurse without end.
    if (inner == -1) inner = handle_program_memory_depletion(99);
  });
  EXPECT_EQ(handle_program_memory_depletion(7), 0);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(plat::FileExists(MemFile(1)));
  EXPECT_FALSE(plat::FileExists(MemFile(2)));
}

// how selects the branch in DiagFatalChild. signal is what must end the child, so the handler may
// not turn a fatal signal into a normal exit.
struct FatalCase {
  int how;
  int signal;
  const char* text;   // on stderr
  const char* frame;  // in the dump
};

// Stack overflow arrives as SIGSEGV just like a bad access, so rows 2 and 4 check that the handler
// tells them apart. There the deepest function is the recursive one, hence the other frame name.
const FatalCase kFatalCases[] = {
    {0, SIGSEGV, "存储保护异常，错误代码：c0000005", "DiagFatalChild"},
    {1, SIGSEGV, "存储保护异常，错误代码：c0000005", "DiagFatalChild"},
    {2, SIGSEGV, "堆栈溢出异常，错误代码：c00000fd", "DiagOverflowStack"},
    {3, SIGFPE, "被0除异常，错误代码：c0000094", "DiagFatalChild"},
#if !defined(__SANITIZE_THREAD__)  // no new threads in a forked child there
    {4, SIGSEGV, "堆栈溢出异常，错误代码：c00000fd", "DiagOverflowStack"},
#endif
};

// Runs each way of dying in a child process and then reads the dump in the parent, which shares
// the folder. In the child the counters are reset and number - 1 values are drawn, so its dump
// gets exactly that number: for the third case 1 and 2 are used up and the file is number 3. A
// dump left by an earlier case can therefore not satisfy a later one.
TEST_F(DiagTest, FatalSignalWritesDumpAndEndsTheProcess) {
  int number = 1;
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.how);
    std::string dir = dir_;
    EXPECT_EXIT(
        {
          plat::SetAppFolder(dir);
          qiv::ResetDumpCounters();
          for (int i = 1; i < number; ++i) qiv::NextStackDumpNumber();
          qiv::InstallFatalSignalHandler();
          DiagFatalChild(c.how);
        },
        ::testing::KilledBySignal(c.signal), c.text);
    std::string dump = ReadFile(StackFile(number));
#if !defined(__SANITIZE_THREAD__)  // the symbolizing copy of the process does not run there
    EXPECT_THAT(dump, ::testing::HasSubstr(c.frame));
    EXPECT_THAT(dump, ::testing::HasSubstr("build-id: "));
#else
    // Without symbol names there is still something to check: the child must have written a dump.
    EXPECT_FALSE(dump.empty());
#endif
    ++number;
  }
}

struct ErrorTextCase {
  int code;
  const wchar_t* text;
};

// Compared character for character, so the leading space, trailing tabs, double full stop and CRLF
// endings are part of the expected result and must not be tidied up.
const ErrorTextCase kErrorTexts[] = {
    {10004, L"WSAEINTR: The (blocking) call was canceled through WSACancelBlockingCall.\t"},
    {10022, L"WSAEINVAL: The socket has not been bound with bind, or an unknown flag was specified, or MSG_OOB was "
            L"specified for a socket with SO_OOBINLINE enabled or (for byte stream sockets only) len was zero or "
            L"negative.\t"},
    {10052, L" WSAENETRESET: The connection has been broken due to the keep-alive activity detecting a failure while "
            L"the operation was in progress."},
    {10053, L"WSAECONNABORTED: The virtual circuit was terminated due to a time-out or other failure. The application "
            L"should close the socket as it is no longer usable."},
    {10054, L"WSAECONNRESET: Connection dropped.."},
    {10060, L"WSAETIMEDOUT: The connection has been dropped because of a network failure or because the peer system "
            L"failed to respond."},
    {10093, L"WSANOTINITIALISED: A successful WSAStartup call must occur before using this function."},
    {64, L"The specified network name is no longer available.\r\n"},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, L"Overlapped I/O operation is in progress.\r\n"},
    {1236, L"The network connection was aborted by the local system.\r\n"},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {10061, L"No connection could be made because the target machine actively refused it.\r\n"},
    // No text at all: a message ends right after the dash.
    {123456, L""},
    {-5, L""},
};

TEST(WSAErrorTextTest, TextForEachCode) {
  // Codes without a text give an empty string, not a generic phrase; the negative code shows that
  // the lookup accepts values below zero.
  for (const ErrorTextCase& c : kErrorTexts) EXPECT_EQ(GetWSAErrorText(c.code), c.text) << c.code;
}

}  // namespace
