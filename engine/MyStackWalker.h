// Stack walker that writes a call stack into a dump file.
#pragma once
#include <cstddef>
#include <string>

#include "engine/FaultDiag.h"
#include "kvtool/IOFile.h"
#include "kvtool/StackWalker.h"

// Lives on the stack of the dump writer for one dump. NOT thread safe.
class MyStackWalker : public StackWalker {
 public:
  MyStackWalker();
  ~MyStackWalker() override;

  // The file that receives the output; closed until the user opens it.
  CIOFile& File() { return m_file; }
  // Writes the text's bytes, without its terminating zero, to the file.
  void WriteOutput(const char* text);

 protected:
  void OnOutput(const char* text) override { WriteOutput(text); }

 private:
  CIOFile m_file;
};

namespace qiv {

// Opens `path` with `mode`, writes the `prefixLen` bytes of `prefix`, then
// the walk of `stack` (null: the calling thread's stack now), and closes the
// file. False when the file could not be opened.
bool WriteWalkerDump(const std::wstring& path, const void* prefix, size_t prefixLen, const CapturedStack* stack,
                     const char* mode = "wt");

}  // namespace qiv
