#include "engine/FaultDiag.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <typeinfo>

#include "engine/CrashFilter.h"
#include "engine/MyStackWalker.h"
#include "kvtool/CLogger.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace qiv {
namespace {

// --- the last throw of each thread ---------------------------------------

struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  CapturedStack stack;
};

thread_local ThrowRecord t_lastThrow;

// --- dump counters --------------------------------------------------------

std::atomic<int> g_stackDumpCounter{1};
std::atomic<int> g_memDumpCounter{1};

// Returns the current number and moves the counter on: from the start value 1 the dumps are 1 to
// 10, then 0, then 1 again, so 11 files are reused in turn. It takes no lock, which lets
// OnFatalSignal call it.
int TakeNumber(std::atomic<int>& counter) {
  int v = counter.load(std::memory_order_relaxed);
  int next;
  do {
    next = v + 1 > 10 ? 0 : v + 1;
  } while (!counter.compare_exchange_weak(v, next, std::memory_order_relaxed));
  return v;
}

constexpr size_t kPathMax = 4096;
constexpr int kDumpSlots = 11;  // numbers 0 to 10

// --- allocation failures --------------------------------------------------

// Dump folder made ready at install, so that a failure needs no allocation
// to find it.
char g_memFolder[kPathMax];
std::atomic<bool> g_memFolderReady{false};
thread_local bool t_inMemHandler = false;

void PrepareMemFolder() {
  std::string f = DumpFolder();
  if (f.size() >= kPathMax) return;
  g_memFolderReady.store(false);
  memcpy(g_memFolder, f.c_str(), f.size() + 1);
  g_memFolderReady.store(true);
}

void OnNewFailure() {
  // operator new does not tell a new-handler the size, hence 0. It would call the handler again
  // and again if this returned, so the throw is what ends the attempt.
  handle_program_memory_depletion(0);
  throw std::bad_alloc();
}

// --- fatal signals --------------------------------------------------------

const int kFatalSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGBUS};

struct SignalText {
  DWORD code;
  char text[160];
  size_t len;
};

// Holds each code SignalCode can return. A code missing here would still get its dump, but no
// message on stderr.
const DWORD kSignalCodes[] = {
    EXCEPTION_ACCESS_VIOLATION,      EXCEPTION_STACK_OVERFLOW,       EXCEPTION_INT_DIVIDE_BY_ZERO,
    EXCEPTION_INT_OVERFLOW,          EXCEPTION_FLT_DIVIDE_BY_ZERO,   EXCEPTION_FLT_OVERFLOW,
    EXCEPTION_FLT_UNDERFLOW,         EXCEPTION_FLT_INEXACT_RESULT,   EXCEPTION_FLT_INVALID_OPERATION,
    EXCEPTION_ARRAY_BOUNDS_EXCEEDED, EXCEPTION_ILLEGAL_INSTRUCTION,  EXCEPTION_PRIV_INSTRUCTION,
    EXCEPTION_DATATYPE_MISALIGNMENT, EXCEPTION_IN_PAGE_ERROR,
};
constexpr int kSignalCodeCount = sizeof(kSignalCodes) / sizeof(kSignalCodes[0]);

// Everything the handler needs, built in advance: it only reads these.
char g_sigFolder[kPathMax];
char g_sigPaths[kDumpSlots][kPathMax];
SignalText g_sigTexts[kSignalCodeCount];
std::atomic<bool> g_sigReady{false};

DWORD SignalCode(int sig, const siginfo_t* info, const void* context) {
  switch (sig) {
    case SIGSEGV: {
#if defined(__x86_64__)
      // A fault right at the stack pointer is an overflow of the stack.
      if (info->si_code > 0 && context) {
        auto sp = static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
        auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
        // Within 64 KiB on either side of the stack pointer counts as the stack: a push just below
        // it matches, a null pointer access is far away and stays an access violation. Testing
        // si_code above 0 limits this to faults from the kernel, as a signal sent by a process
        // carries no fault address.
        if (addr + 65536 > sp && addr < sp + 65536) return EXCEPTION_STACK_OVERFLOW;
      }
#endif
      return EXCEPTION_ACCESS_VIOLATION;
    }
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV: return EXCEPTION_FLT_INVALID_OPERATION;
        case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default: return EXCEPTION_INT_DIVIDE_BY_ZERO;
      }
    case SIGILL:
      return (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                          : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:  // SIGBUS
      return info->si_code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
  }
}

// The names in backtrace_symbols_fd come from the exported symbols only.
// A copy of the process, made with clone on a fresh stack, appends the walk
// with the full symbol tables, source lines and build ids; it may fail or
// hang where the fault left the heap or a lock broken, so it gets a bounded
// time and is then killed.
struct SymbolizeJob {
  const char* path;
  void* const* frames;
  int count;
};

int SymbolizeChild(void* arg) {
  // A fault in the copy must end it, not enter OnFatalSignal again; the alarm ends it even if the
  // parent no longer waits.
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
  alarm(10);
  const SymbolizeJob* job = static_cast<const SymbolizeJob*>(arg);
  CapturedStack stack;
  stack.count = 0;
  for (int i = 0; i < job->count && i < kMaxStackFrames; ++i) stack.frames[stack.count++] = job->frames[i];
  WriteWalkerDump(plat::Utf8ToWide(job->path), "\n", 1, &stack, "at");
  // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
  // otherwise be run and flushed a second time.
  _exit(0);
}

// Async-signal-safe calls only: mmap, clone, waitpid, nanosleep, kill.
void SymbolizeInCopy(const char* path, void* const* frames, int count) {
  constexpr size_t kStack = 4 << 20;
  void* mem = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  SymbolizeJob job{path, frames, count};
  // Without CLONE_VM the child has its own copy of the memory, so job on this stack stays readable
  // to it and munmap here does not disturb it. The stack grows downwards, so its upper end is
  // passed.
  pid_t pid = clone(SymbolizeChild, static_cast<char*>(mem) + kStack, SIGCHLD, &job);
  if (pid > 0) {
    int status = 0;
    bool done = false;
    for (int i = 0; i < 500 && !done; ++i) {  // 5 s
      done = waitpid(pid, &status, WNOHANG) == pid;
      if (!done) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  munmap(mem, kStack);
}

// Async-signal-safe calls only.
void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  if (g_sigReady.load()) {
    DWORD code = SignalCode(sig, info, context);
    int n = TakeNumber(g_stackDumpCounter);
    mkdir(g_sigFolder, 0755);
    int fd = open(g_sigPaths[n], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      void* frames[kMaxStackFrames];
      int count = backtrace(frames, kMaxStackFrames);
      backtrace_symbols_fd(frames, count, fd);
      // The plain address list is complete and closed before the risky part, so it remains even if
      // the copy crashes or hangs.
      close(fd);
      SymbolizeInCopy(g_sigPaths[n], frames, count);
    }
    for (const SignalText& t : g_sigTexts) {
      if (t.code == code) {
        ssize_t w = write(STDERR_FILENO, t.text, t.len);
        (void)w;
        break;
      }
    }
  }
  // End the process by the same signal: a fault raised by the hardware comes
  // back at once on return, a sent one is delivered when the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = savedErrno;
}

struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (!mem) return;
    stack_t ss{};
    // Switched off before the unmapping, or a late signal on this thread would run on memory that
    // is gone.
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem, size);
  }
};

thread_local AltStack t_altStack;

}  // namespace

// --- stacks and exceptions ------------------------------------------------

void CapturedStack::Capture(int skip) {
  // 16 spare entries make up for the frames left out at the top. With skip 1, entries 0 and 1 go,
  // and the caller's caller comes first.
  void* all[kMaxStackFrames + 16];
  int n = backtrace(all, kMaxStackFrames + 16);
  int first = 1 + (skip > 0 ? skip : 0);  // this function's own frame too
  count = 0;
  for (int i = first; i < n && count < kMaxStackFrames; ++i) frames[count++] = all[i];
}

FaultException::FaultException(DWORD code) : m_code(code) {
  m_stack.Capture(1);
  snprintf(m_what, sizeof(m_what), "structured exception 0x%x", static_cast<unsigned>(code));
}

void RaiseFault(DWORD code) { throw FaultException(code); }

// With an object, its address must match the last throw; without one, the type of the exception
// now being handled must, so that call belongs inside a catch block. Null when nothing matches.
// The result points into thread-local memory that the next throw on this thread overwrites.
const CapturedStack* LastThrowStack(const void* object) {
  const ThrowRecord& r = t_lastThrow;
  if (r.stack.count == 0) return nullptr;
  if (object) return r.object == object ? &r.stack : nullptr;
  std::exception_ptr cur = std::current_exception();
  const std::type_info* type = cur ? cur.__cxa_exception_type() : nullptr;
  return (type && r.type && *type == *r.type) ? &r.stack : nullptr;
}

void StackOfException(const std::exception_ptr& ex, CapturedStack* out) {
  if (ex) {
    try {
      // Rethrowing does not pass through __cxa_throw, so the record of the original throw survives
      // this probe.
      std::rethrow_exception(ex);
    } catch (const FaultException& f) {
      *out = f.Stack();
      return;
    } catch (const std::exception& e) {
      const CapturedStack* s = LastThrowStack(&e);
      // The address of the std::exception part can differ from that of the whole object, so the
      // type is tried next.
      if (!s) s = LastThrowStack(nullptr);
      if (s) {
        *out = *s;
        return;
      }
    } catch (...) {
      if (const CapturedStack* s = LastThrowStack(nullptr)) {
        *out = *s;
        return;
      }
    }
  }
  // No record fits, e.g. when the exception was thrown on another thread: the present stack is
  // used instead.
  out->Capture(1);
}

// --- dumps ----------------------------------------------------------------

int NextStackDumpNumber() { return TakeNumber(g_stackDumpCounter); }
int NextMemDumpNumber() { return TakeNumber(g_memDumpCounter); }

void ResetDumpCounters() {
  g_stackDumpCounter.store(1);
  g_memDumpCounter.store(1);
}

std::string DumpFolder() { return plat::AppFolder() + "DumpStack/"; }

std::string StackDumpPath(int number) { return DumpFolder() + plat::Format("Dump_Stack_%d.log", number); }
std::string MemDumpPath(int number) { return DumpFolder() + plat::Format("Dump_Mem_Stack_%d.log", number); }

int WriteStackDump(const CapturedStack* stack) {
  CapturedStack now;
  if (!stack) {
    now.Capture(1);
    stack = &now;
  }
  try {
    plat::MakeDirs(DumpFolder());
    int n = NextStackDumpNumber();
    return WriteWalkerDump(plat::Utf8ToWide(StackDumpPath(n)), nullptr, 0, stack) ? n : -1;
  } catch (...) {
    return -1;
  }
}

// --- allocation -----------------------------------------------------------

namespace {
std::atomic<size_t> g_allocLimit{0};
}  // namespace

void SetKvAllocLimitForTest(size_t bytes) { g_allocLimit.store(bytes); }

void* KvAlloc(size_t size, size_t alignment) {
  const size_t limit = g_allocLimit.load(std::memory_order_relaxed);
  void* p = nullptr;
  if (!limit || size <= limit) {
    if (alignment == 0)
      p = malloc(size ? size : 1);
    else if (posix_memalign(&p, alignment, size ? size : 1) != 0)
      p = nullptr;
  }
  if (!p) {
    handle_program_memory_depletion(size);
    throw std::bad_alloc();
  }
  return p;
}

void KvFree(void* p) { free(p); }

void InstallMemoryHandler() {
  try {
    PrepareMemFolder();
  } catch (...) {
  }
  std::set_new_handler(OnNewFailure);
}

// --- fatal signals --------------------------------------------------------

void InstallThreadAltStack() {
  if (t_altStack.mem) return;
  stack_t cur{};
  constexpr size_t kMinSize = 64 * 1024;
  // Keeps an alternate stack that is already set, if it has at least 16 KiB; otherwise 64 KiB is
  // mapped. Without one the handler could not run after a stack overflow, for lack of stack.
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= 16 * 1024) return;
  void* mem = mmap(nullptr, kMinSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kMinSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kMinSize);
    return;
  }
  t_altStack.mem = mem;
  t_altStack.size = kMinSize;
}

void InstallFatalSignalHandler() {
  g_sigReady.store(false);
  std::string folder = DumpFolder();
  plat::MakeDirs(folder);
  // 32 leaves room for the file name, of which the longest, Dump_Stack_10.log, has 17 characters.
  // If the path is too long the handlers are still installed, but then only end the process by the
  // signal.
  bool ok = folder.size() + 32 < kPathMax;
  if (ok) {
    snprintf(g_sigFolder, kPathMax, "%s", folder.c_str());
    for (int i = 0; i < kDumpSlots; ++i) snprintf(g_sigPaths[i], kPathMax, "%sDump_Stack_%d.log", folder.c_str(), i);
    for (int i = 0; i < kSignalCodeCount; ++i) {
      std::string t = plat::WideToUtf8(CrashText(kSignalCodes[i]));
      SignalText& s = g_sigTexts[i];
      s.code = kSignalCodes[i];
      s.len = t.size() < sizeof(s.text) ? t.size() : sizeof(s.text) - 1;
      memcpy(s.text, t.data(), s.len);
    }
    // The first backtrace loads the unwinder; do it here, not in the handler.
    void* warm[4];
    backtrace(warm, 4);
    g_sigReady.store(true);
  }
  InstallThreadAltStack();
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace qiv

// --- the allocation-failure handler ---------------------------------------

int handle_program_memory_depletion(size_t size) {
  // If operator new fails inside the work below, OnNewFailure comes here again, gets 0 at once and
  // throws bad_alloc, which the catch at the end takes. Without the flag this would recurse.
  if (qiv::t_inMemHandler) return 0;
  qiv::t_inMemHandler = true;
  try {
    wchar_t text[50];
    int len = swprintf(text, 50, L"内存申请失败，请求大小：%zu", size);
    if (len < 0) len = 0;
    CLogger::Error(L"%s() line %d:%s", L"handle_program_memory_depletion", __LINE__, text);

    // The text as UTF-16LE code units, no terminator.
    unsigned char utf16[50 * 2];
    for (int i = 0; i < len; ++i) {
      // Low byte first: the first character, U+5185, becomes 85 51. One unit for each character is
      // enough because none of them lies above U+FFFF.
      utf16[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
      utf16[2 * i + 1] = static_cast<unsigned char>((text[i] >> 8) & 0xFF);
    }

    if (!qiv::g_memFolderReady.load()) qiv::PrepareMemFolder();
    if (qiv::g_memFolderReady.load()) {
      plat::MakeDirs(qiv::g_memFolder);
      int n = qiv::NextMemDumpNumber();
      char path[qiv::kPathMax + 32];
      snprintf(path, sizeof(path), "%sDump_Mem_Stack_%d.log", qiv::g_memFolder, n);
      qiv::WriteWalkerDump(plat::Utf8ToWide(path), utf16, static_cast<size_t>(len) * 2, nullptr);
    }
  } catch (...) {
    // Out of memory while writing the dump: it stays incomplete.
  }
  qiv::t_inMemHandler = false;
  return 0;
}

// --- the throw hook -------------------------------------------------------

namespace {
using CxaThrowFn = void (*)(void*, void*, void (*)(void*));
std::atomic<CxaThrowFn> g_realThrow{nullptr};
}  // namespace

// Notes the stack of every C++ throw made in this library, so that a guard
// can dump the raising site after the stack has unwound.
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, void* type,
                                                       void (*destroy)(void*)) {
  qiv::ThrowRecord& r = qiv::t_lastThrow;
  r.object = object;
  r.type = static_cast<const std::type_info*>(type);
  r.stack.Capture(0);
  CxaThrowFn real = g_realThrow.load(std::memory_order_acquire);
  if (!real) {
    // Comparing with &__cxa_throw keeps this function from calling itself forever. The next
    // library in load order is tried first, then the global scope, then libstdc++ if it is already
    // loaded; with none, no throw is possible and the process aborts.
    real = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!real || real == &__cxa_throw) real = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_DEFAULT, "__cxa_throw"));
    if (!real || real == &__cxa_throw) {
      if (void* lib = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD))
        real = reinterpret_cast<CxaThrowFn>(dlsym(lib, "__cxa_throw"));
    }
    if (!real || real == &__cxa_throw) abort();
    g_realThrow.store(real, std::memory_order_release);
  }
  real(object, type, destroy);
  __builtin_unreachable();
}
