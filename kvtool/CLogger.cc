#include "kvtool/CLogger.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Path.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

// A capture sink and the number of its calls in progress.
struct SinkSlot {
  CLogger::CaptureSink fn;
  int busy = 0;  // guarded by LoggerState::sinkMutex
};

struct LoggerState {
  plat::Mutex fileMutex;
  FILE* file KV_GUARDED_BY(fileMutex) = nullptr;
  std::mutex sinkMutex;  // guards sink and every SinkSlot::busy
  std::condition_variable sinkIdle;
  std::shared_ptr<SinkSlot> sink;
  std::atomic<int> level{CLogger::kTrace};
  bool echo = false;
};

LoggerState& State() {
  // Never destroyed: threads may log while the process exits.
  static LoggerState* s = [] {
    auto* st = new LoggerState;
    const char* e = std::getenv("KV_LOG_STDERR");
    st->echo = e && e[0] == '1';
    return st;
  }();
  return *s;
}

// Sink calls the calling thread is inside of.
thread_local int t_sinkDepth = 0;

std::vector<std::wstring>& Ndc() {
  thread_local std::vector<std::wstring> stack;
  return stack;
}

const char* LevelName(int level) {
  // Padded to five characters so the columns line up.
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO ", "ERROR", "FATAL"};
  return (level >= 0 && level <= 4) ? kNames[level] : "?    ";
}

std::string Prefix(int level) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tmv.tm_year + 1900,
           tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
  std::string p = buf;
  p += LevelName(level);
  p += " [";
  // The innermost pushed name identifies the line; without one the thread id is used.
  const auto& ndc = Ndc();
  if (!ndc.empty()) {
    p += plat::WideToUtf8(ndc.back());
  } else {
    p += std::to_string(static_cast<long>(gettid()));
  }
  p += "] ";
  return p;
}

}  // namespace

void CLogger::Start(const wchar_t* path) {
  std::string p = plat::FixSeparators(plat::WideToUtf8(path));
  if (p.empty()) return;
  if (p.back() == '/' || plat::FolderExists(p)) {
    if (p.back() != '/') p += '/';
    plat::MakeDirs(p);
    p += "KvTool.log";
  } else {
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) plat::MakeDirs(p.substr(0, slash));
  }
  FILE* f = std::fopen(p.c_str(), "ae");
  auto& st = State();
  plat::MutexLock lock(st.fileMutex);
  if (st.file) std::fclose(st.file);
  st.file = f;
}

void CLogger::Stop() {
  auto& st = State();
  plat::MutexLock lock(st.fileMutex);
  if (st.file) {
    std::fclose(st.file);
    st.file = nullptr;
  }
}

void CLogger::Write(int level, const wchar_t* fmt, va_list ap) {
  auto& st = State();
  if (level < st.level.load(std::memory_order_relaxed) || !fmt) return;
  std::wstring text = plat::FormatWideV(fmt, ap);

  std::shared_ptr<SinkSlot> slot;
  {
    std::lock_guard<std::mutex> lock(st.sinkMutex);
    slot = st.sink;
    if (slot) ++slot->busy;
  }
  if (slot) {
    struct Done {
      LoggerState& st;
      SinkSlot& slot;
      ~Done() {
        --t_sinkDepth;
        {
          std::lock_guard<std::mutex> lock(st.sinkMutex);
          --slot.busy;
        }
        st.sinkIdle.notify_all();
      }
    } done{st, *slot};
    ++t_sinkDepth;
    slot->fn(level, text);
  }

  bool haveFile;
  {
    plat::MutexLock lock(st.fileMutex);
    haveFile = st.file != nullptr;
  }
  if (!haveFile && !st.echo) return;
  std::string line = Prefix(level);
  line += plat::WideToUtf8(text);
  line += '\n';
  {
    plat::MutexLock lock(st.fileMutex);
    if (st.file) {
      std::fwrite(line.data(), 1, line.size(), st.file);
      std::fflush(st.file);
    }
  }
  if (st.echo) std::fwrite(line.data(), 1, line.size(), stderr);
}

#define KV_LOGGER_LEVEL(name, lvl)         \
  void CLogger::name(const wchar_t* fmt, ...) { \
    va_list ap;                            \
    va_start(ap, fmt);                     \
    Write(lvl, fmt, ap);                   \
    va_end(ap);                            \
  }
KV_LOGGER_LEVEL(Trace, kTrace)
KV_LOGGER_LEVEL(Debug, kDebug)
KV_LOGGER_LEVEL(Info, kInfo)
KV_LOGGER_LEVEL(Error, kError)
KV_LOGGER_LEVEL(Fatal, kFatal)
#undef KV_LOGGER_LEVEL

void CLogger::NDCPush(const wchar_t* name) { Ndc().emplace_back(name ? name : L""); }

void CLogger::NDCPop() {
  auto& ndc = Ndc();
  if (!ndc.empty()) ndc.pop_back();
}

std::wstring CLogger::NDCCurrent() {
  const auto& ndc = Ndc();
  return ndc.empty() ? std::wstring() : ndc.back();
}

void CLogger::SetCaptureSink(CaptureSink sink) {
  auto& st = State();
  std::shared_ptr<SinkSlot> p;
  if (sink) {
    p = std::make_shared<SinkSlot>();
    p->fn = std::move(sink);
  }
  std::unique_lock<std::mutex> lock(st.sinkMutex);
  // Keeps the old slot alive for the wait below, which releases the mutex so that a running Write
  // can lower the count.
  std::shared_ptr<SinkSlot> old = std::move(st.sink);
  st.sink = std::move(p);
  // The old sink's owner may go away once this returns. From inside a sink
  // call the wait would never end; skip it there.
  if (old && t_sinkDepth == 0) st.sinkIdle.wait(lock, [&] { return old->busy == 0; });
}

// Takes no lock; a thread already past the test in Write still finishes its message.
void CLogger::SetLevel(int level) { State().level.store(level, std::memory_order_relaxed); }
