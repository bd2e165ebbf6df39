// Call stack walker: formats the frames of the current thread's stack, or of
// a stack captured earlier, and hands each piece of text to OnOutput.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/WinTypes.h"

class KV_EXPORT StackWalker {
 public:
  // Option bits; symbol names (from the full symbol table, local functions
  // included), source lines (from debug information, where the module has
  // it) and module information mean something here, the rest is accepted
  // and ignored.
  enum StackWalkOptions {
    RetrieveNone = 0,
    RetrieveSymbol = 1,
    RetrieveLine = 2,
    RetrieveModuleInfo = 4,
    RetrieveFileVersion = 8,
    RetrieveVerbose = 0xF,
    SymBuildPath = 0x10,
    SymUseSymSrv = 0x20,
    SymAll = 0x30,
    OptionsAll = 0x3F
  };

  enum { kMaxFrames = 64, kMaxNameLen = 1024 };

  // Return addresses of a stack, innermost first, taken by Capture at the
  // point of interest (for example where an exception object is made).
  struct CallstackContext {
    void* frames[kMaxFrames];
    int count;
    // Captures the caller's stack, leaving out `skip` innermost frames
    // besides Capture itself.
    static CallstackContext Capture(int skip = 0);
  };

  typedef bool (*PReadProcessMemoryRoutine)(void* process, uint64_t baseAddress, void* buffer,
                                            DWORD size, DWORD* bytesRead, void* userData);

  // `symPath`, `processId` and `process` mean nothing here; they are kept
  // for the callers. Only the current process can be walked.
  StackWalker(int options = OptionsAll, const char* symPath = nullptr, DWORD processId = 0,
              void* process = nullptr);
  virtual ~StackWalker();
  StackWalker(const StackWalker&) = delete;
  StackWalker& operator=(const StackWalker&) = delete;

  // Walks the calling thread's stack (`thread` is ignored: only the current
  // thread can be walked), or, with a context, the stack captured in it.
  // The memory routine and user value are ignored. False when no frame
  // could be taken.
  bool ShowCallstack(void* thread = nullptr, const CallstackContext* context = nullptr,
                     PReadProcessMemoryRoutine readMemoryFunction = nullptr, void* userData = nullptr);

 protected:
  enum CallstackEntryType { firstEntry, nextEntry, lastEntry };
  struct CallstackEntry {
    uint64_t offset;                  // return address, 0 for the last entry
    char name[kMaxNameLen];           // demangled symbol, "" when unknown
    uint64_t offsetFromSymbol;
    char moduleName[kMaxNameLen];     // file of the module holding the address
    uint64_t baseOfImage;
    char lineFileName[kMaxNameLen];   // source file of the call, "" when unknown
    DWORD lineNumber;                 // its line, 0 when unknown
  };

  // Once per walk, before the first frame.
  virtual void OnSymInit(const char* searchPath, DWORD symOptions, const char* userName);
  // Once per loaded module when module information is asked for;
  // `pdbName` is the module's build id in hex ("" when it has none).
  virtual void OnLoadModule(const char* img, const char* mod, uint64_t baseAddr, DWORD size,
                            DWORD result, const char* symType, const char* pdbName,
                            uint64_t fileVersion);
  // Once per frame, then once more with lastEntry.
  virtual void OnCallstackEntry(CallstackEntryType eType, CallstackEntry& entry);
  virtual void OnDbgHelpErr(const char* funcName, DWORD gle, uint64_t addr);
  // Every piece of text (zero-terminated, usually one line ending in "\n").
  // The default writes nothing.
  virtual void OnOutput(const char* text);

  int m_options;
};
