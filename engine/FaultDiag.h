// Fault diagnostics of the engine and the library: the exception that stands
// for a structured exception in the guarded threads, the numbered dump files,
// the allocation-failure handler and the fatal-signal handler.
#pragma once
#include <cstddef>
#include <exception>
#include <string>

#include "platform/WinTypes.h"

// Windows exception codes, as CrashFilter names them.
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD EXCEPTION_INVALID_HANDLE = 0xC0000008;
// Code of every other C++ exception (the Windows code of a C++ throw).
constexpr DWORD EXCEPTION_CPP = 0xE06D7363;

namespace qiv {

// Most return addresses a captured stack keeps.
constexpr int kMaxStackFrames = 64;

// Return addresses of a stack, innermost first.
struct CapturedStack {
  void* frames[kMaxStackFrames];
  int count = 0;
  // Captures the calling thread's stack, dropping `skip` innermost frames.
  void Capture(int skip = 0);
};

// The C++ exception that stands for a structured exception in the engine's
// guarded threads. Captures the stack where it is made, so that the dump shows
// the raising function, not only the catch site.
class FaultException : public std::exception {
 public:
  explicit FaultException(DWORD code);
  DWORD Code() const { return m_code; }
  const CapturedStack& Stack() const { return m_stack; }
  const char* what() const noexcept override { return m_what; }

 private:
  DWORD m_code;
  CapturedStack m_stack;
  char m_what[48];
};

// Throws FaultException(code).
[[noreturn]] void RaiseFault(DWORD code);

// The stack at the last C++ throw of the calling thread, when that throw made
// the exception object `object` (or, for a null `object`, any throw of an
// exception of the type that is being handled). Null when it is not known.
const CapturedStack* LastThrowStack(const void* object);

// Stack of the exception `ex`: the raising site for FaultException and, when
// the throw could be seen, for other exceptions; else the calling site.
void StackOfException(const std::exception_ptr& ex, CapturedStack* out);

// Dump numbers: each kind has its own counter, 1 after loading; a dump takes
// the value and advances it, and a value above 10 becomes 0 (1..10, 0..10...).
// Both are one atomic step; any thread.
int NextStackDumpNumber();
int NextMemDumpNumber();
// Sets both counters back to 1 (tests only).
void ResetDumpCounters();

// "<app folder>DumpStack/", made (with any missing parent) by each dump.
std::string DumpFolder();
// Full paths of "Dump_Stack_%d.log" and "Dump_Mem_Stack_%d.log".
std::string StackDumpPath(int number);
std::string MemDumpPath(int number);

// Writes the next "Dump_Stack_%d.log" with `stack` (null: the calling
// thread's stack now). Returns the dump number, or -1 when the file could
// not be written. Any thread; not for signal handlers.
int WriteStackDump(const CapturedStack* stack);

// Allocation with the library's failure handling: when the allocation fails,
// handle_program_memory_depletion(size) writes its dump and std::bad_alloc is
// thrown. Never retries. Free with KvFree. `alignment`: 0 for malloc's own,
// else a power of two that is a multiple of sizeof(void*).
void* KvAlloc(size_t size, size_t alignment = 0);
void KvFree(void* p);
// Tests: KvAlloc requests above `bytes` fail as if the system had no memory
// left (0: no limit).
void SetKvAllocLimitForTest(size_t bytes);

// Installs the allocation-failure handler for operator new as well (which is
// not told the size: it reports 0). Call once at load; further calls do
// nothing but refresh the prepared dump paths.
void InstallMemoryHandler();

// Installs the handler of SIGSEGV, SIGFPE, SIGILL and SIGBUS: it writes the
// next "Dump_Stack_%d.log" with signal-safe calls only, prints the fault's
// text to stderr and ends the process by the same signal. Also gives the
// calling thread an alternate signal stack. Call again after the application
// folder changed to refresh the prepared paths.
void InstallFatalSignalHandler();

// Gives the calling thread an alternate signal stack, so that a stack
// overflow on it still reaches the fatal-signal handler. Call at the start of
// every long-lived thread; freed when the thread ends.
void InstallThreadAltStack();

}  // namespace qiv

// The library's allocation-failure handler: logs "内存申请失败，请求大小：%u",
// writes the next "Dump_Mem_Stack_%d.log" (the text in UTF-16LE, then the
// stack) and returns 0, so the failing allocation is not retried. A second
// failure on the same thread while it runs writes nothing more.
int handle_program_memory_depletion(size_t size);
