// Process-wide logger: levelled, printf-style wide formats, a per-thread
// context name stack (NDC), a UTF-8 file sink and a capture hook for tests.
#pragma once
#include <cstdarg>
#include <functional>
#include <string>

#include "platform/WinTypes.h"

class KV_EXPORT CLogger {
 public:
  enum Level { kTrace = 0, kDebug = 1, kInfo = 2, kError = 3, kFatal = 4 };
  using CaptureSink = std::function<void(int level, const std::wstring& text)>;

  // Opens (appends to) the log file. "\" separators become "/", missing
  // folders are made; a path naming a folder logs to "KvTool.log" in it.
  // Calling again switches to the new file. Any thread.
  static void Start(const wchar_t* path);
  // Flushes and closes the file; later messages reach only the capture
  // sink (and stderr when KV_LOG_STDERR=1).
  static void Stop();

  // One line at the level. Windows wide-format rules: "%s" takes a wide
  // string, "%S"/"%hs" a narrow one. The text is logged as formatted (the
  // callers' formats carry their own "%s() line %d:" prefix). Any thread;
  // allowed before Start.
  static void Trace(const wchar_t* fmt, ...);
  static void Debug(const wchar_t* fmt, ...);
  static void Info(const wchar_t* fmt, ...);
  static void Error(const wchar_t* fmt, ...);
  static void Fatal(const wchar_t* fmt, ...);

  // The calling thread's context name stack; the innermost name is written
  // with each line of that thread. NDCPop on an empty stack does nothing.
  static void NDCPush(const wchar_t* name);
  static void NDCPop();
  // Innermost context name of the calling thread ("" when none).
  static std::wstring NDCCurrent();

  // Receives every message (level, formatted text without prefix), on the
  // logging thread, while no logger lock is held. nullptr removes it. Once
  // this returns no call of the previous sink is in progress, so its owner
  // may be destroyed (called from inside a sink, it does not wait).
  static void SetCaptureSink(CaptureSink sink);

  // Lowest level written (default kTrace).
  static void SetLevel(int level);

 private:
  static void Write(int level, const wchar_t* fmt, va_list ap);
};
