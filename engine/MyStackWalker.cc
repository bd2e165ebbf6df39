/*
 * Writes a given or freshly captured call stack as text to a dump file. WriteWalkerDump opens the
 * walker's file and starts ShowCallstack, whose output returns through OnOutput and WriteOutput to
 * that file.
 */
#include "engine/MyStackWalker.h"

#include <unistd.h>

#include <cstring>

MyStackWalker::MyStackWalker() : StackWalker(63, nullptr, static_cast<DWORD>(getpid()), nullptr) {}

MyStackWalker::~MyStackWalker() = default;

void MyStackWalker::WriteOutput(const char* text) {
  if (text && m_file.IsOpen()) m_file.Write(text, strlen(text), 1);
}

namespace qiv {

bool WriteWalkerDump(const std::wstring& path, const void* prefix, size_t prefixLen, const CapturedStack* stack,
                     const char* mode) {
  StackWalker::CallstackContext ctx;
  if (stack) {
    ctx.count = 0;
    // Frames run innermost first, so a stack longer than kMaxFrames loses its outermost callers.
    for (int i = 0; i < stack->count && i < StackWalker::kMaxFrames; ++i) ctx.frames[ctx.count++] = stack->frames[i];
  } else {
    ctx = StackWalker::CallstackContext::Capture(1);
  }
  MyStackWalker walker;
  if (!walker.File().Open(path.c_str(), mode)) return false;
  if (prefix && prefixLen) walker.File().Write(prefix, prefixLen, 1);
  walker.ShowCallstack(nullptr, &ctx);
  walker.File().Close();
  return true;
}

}  // namespace qiv
