/*
 * Takes a stack's return addresses with backtrace, resolves each to a module, symbol and source
 * line, and passes the results to virtual hooks whose default versions format text for OnOutput.
 * ShowCallstack drives this in a fixed order: OnSymInit, the loaded modules if asked for, then one
 * entry per frame and a closing lastEntry. Names are sought first in an elfutils session opened
 * anew for each walk, then through dladdr. Capture only stores addresses, so the costly lookup
 * waits until its context is shown.
 */
#include "kvtool/StackWalker.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Null becomes "", and text longer than the buffer is cut but still terminated; cap must be at
// least 1 for that.
void CopyText(char* dst, size_t cap, const char* src) {
  if (!src) src = "";
  std::snprintf(dst, cap, "%s", src);
}

// Demangling fails with a nonzero status for a plain C name such as main, and the name is then
// copied as it stands. The demangler's result comes from malloc, hence free, which also accepts
// the null left by a failure.
void CopyDemangled(char* dst, size_t cap, const char* name) {
  int status = 0;
  char* dem = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  CopyText(dst, cap, status == 0 && dem ? dem : name);
  std::free(dem);
}

// The modules of this process as elfutils sees them: full symbol tables
// (local functions and compiler clones too) and, where found, the debug
// information with source lines. Null members when it cannot be had (for
// example when memory ran out); the caller then falls back to dladdr.
class Symbolizer {
 public:
  Symbolizer() {
    // The session keeps using this table after dwfl_begin returns, so it must outlive the
    // constructor.
    static const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    dwfl_ = dwfl_begin(&callbacks);
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_);
    // The module list is complete only once the report has ended, so both steps must succeed. A
    // failed session is ended here and nulled, which the lookups test for and which keeps the
    // destructor from ending it again.
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~Symbolizer() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  // A copy would end the same session a second time.
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  bool Ready() const { return dwfl_ != nullptr; }

  // The symbol holding `lookup` (an address inside the call), demangled,
  // with the offset of `offset` from its start, and the source line of
  // `lookup` where debug information has it. False when no symbol is known.
  bool Name(uint64_t lookup, uint64_t offset, char* name, size_t cap, uint64_t* fromSymbol) const {
    if (!dwfl_) return false;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, static_cast<Dwarf_Addr>(lookup));
    if (!mod) return false;
    GElf_Off off = 0;
    GElf_Sym sym;
    // off receives the distance from the symbol's start to lookup, so lookup - off is that start.
    // With a start of 0x1000 and a return address of 0x1010, lookup is 0x100f, off is 0xf and the
    // reported offset is 0x10.
    const char* n = dwfl_module_addrinfo(mod, static_cast<GElf_Addr>(lookup), &off, &sym, nullptr, nullptr, nullptr);
    if (!n || !*n) return false;
    CopyDemangled(name, cap, n);
    *fromSymbol = offset - (lookup - off);
    return true;
  }
  bool Line(uint64_t lookup, char* file, size_t cap, DWORD* line) const {
    if (!dwfl_) return false;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, static_cast<Dwarf_Addr>(lookup));
    Dwfl_Line* l = mod ? dwfl_module_getsrc(mod, static_cast<Dwarf_Addr>(lookup)) : nullptr;
    if (!l) return false;
    int lineNo = 0;
    const char* src = dwfl_lineinfo(l, nullptr, &lineNo, nullptr, nullptr, nullptr);
    if (!src || lineNo <= 0) return false;
    CopyText(file, cap, src);
    *line = static_cast<DWORD>(lineNo);
    return true;
  }

  // Build id of the module at `base` in hex, "" when none.
  void BuildId(uint64_t base, char* dst, size_t cap) const {
    dst[0] = 0;
    if (!dwfl_) return;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, static_cast<Dwarf_Addr>(base));
    if (!mod) return;
    Dwarf_Addr bias = 0;
    dwfl_module_getelf(mod, &bias);  // the build id is read with the file
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int n = dwfl_module_build_id(mod, &bits, &vaddr);
    size_t at = 0;
    // Each byte needs two digits and room for the terminator. With a cap of 129, byte 63 is
    // written at 126 and fits exactly; further bytes are dropped.
    for (int i = 0; i < n && at + 3 <= cap; ++i) at += std::snprintf(dst + at, cap - at, "%02x", bits[i]);
  }

 private:
  Dwfl* dwfl_ = nullptr;
};

}  // namespace

StackWalker::CallstackContext StackWalker::CallstackContext::Capture(int skip) {
  CallstackContext c;
  void* raw[kMaxFrames + 8];
  // One slot more than kMaxFrames for Capture's own frame, plus the skipped ones: a skip of 3 asks
  // for 68 addresses and starts at index 4. The array holds 72, so a skip above 7 leaves fewer
  // frames, at most 61 for 10. A negative skip counts as 0.
  int want = kMaxFrames + 1 + (skip > 0 ? skip : 0);
  if (want > kMaxFrames + 8) want = kMaxFrames + 8;
  int n = backtrace(raw, want);
  int first = 1 + (skip > 0 ? skip : 0);
  c.count = 0;
  for (int i = first; i < n && c.count < kMaxFrames; ++i) c.frames[c.count++] = raw[i];
  return c;
}

StackWalker::StackWalker(int options, const char* symPath, DWORD processId, void* process)
    : m_options(options) {}

StackWalker::~StackWalker() = default;

bool StackWalker::ShowCallstack(void* thread, const CallstackContext* context,
                                PReadProcessMemoryRoutine readMemoryFunction, void* userData) {
  void* frames[kMaxFrames];
  int count = 0;
  if (context) {
    // The context's count is a public field, so it is clamped to 0..kMaxFrames to keep the copy
    // inside both arrays.
    count = context->count < 0 ? 0 : (context->count > kMaxFrames ? kMaxFrames : context->count);
    std::memcpy(frames, context->frames, sizeof(void*) * static_cast<size_t>(count));
  } else {
    void* raw[kMaxFrames + 1];
    int n = backtrace(raw, kMaxFrames + 1);
    for (int i = 1; i < n; ++i) frames[count++] = raw[i];  // leave out this function
  }

  OnSymInit("", static_cast<DWORD>(m_options), "");
  const Symbolizer symbols;

  if (m_options & RetrieveModuleInfo) {
    // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture; this struct
    // carries what it needs through the data argument.
    struct Walk {
      StackWalker* self;
      const Symbolizer* symbols;
    } walk{this, &symbols};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
          auto* w = static_cast<Walk*>(data);
          uint64_t size = 0;
          uint64_t first = UINT64_MAX;
          // Segment addresses are relative to dlpi_addr. Segments at 0 of 0x1000 bytes and at
          // 0x2000 of 0x500 bytes give a size of 0x2500. The lowest start, added to dlpi_addr, is
          // an address inside the module for BuildId to look up; UINT64_MAX means no loadable
          // segment was found.
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            if (ph.p_vaddr + ph.p_memsz > size) size = ph.p_vaddr + ph.p_memsz;
            if (ph.p_vaddr < first) first = ph.p_vaddr;
          }
          const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(main)";
          const char* slash = std::strrchr(name, '/');
          char buildId[2 * 64 + 1];
          w->symbols->BuildId(static_cast<uint64_t>(info->dlpi_addr) + (first == UINT64_MAX ? 0 : first), buildId,
                              sizeof buildId);
          w->self->OnLoadModule(name, slash ? slash + 1 : name, static_cast<uint64_t>(info->dlpi_addr),
                                static_cast<DWORD>(size), 0, "ELF", buildId, 0);
          // A nonzero value would stop the iteration at this module.
          return 0;
        },
        &walk);
  }

  // A context without frames ends here too, after the OnSymInit and module calls; no entry is
  // sent, not even lastEntry.
  if (count <= 0) {
    OnDbgHelpErr("backtrace", 0, 0);
    return false;
  }

  CallstackEntry entry;
  for (int i = 0; i < count; ++i) {
    // The entry is reused, so it is cleared to keep a failed lookup from showing the previous
    // frame's texts.
    std::memset(&entry, 0, sizeof entry);
    entry.offset = reinterpret_cast<uint64_t>(frames[i]);
    Dl_info info;
    // A return address points behind the call; look up the call itself.
    void* lookup = static_cast<char*>(frames[i]) - 1;
    const uint64_t at = reinterpret_cast<uint64_t>(lookup);
    if (dladdr(lookup, &info) != 0) {
      CopyText(entry.moduleName, sizeof entry.moduleName, info.dli_fname);
      entry.baseOfImage = reinterpret_cast<uint64_t>(info.dli_fbase);
    }
    if (m_options & RetrieveSymbol) {
      // dladdr fills info only on success, so baseOfImage must be tested before dli_sname is read.
      // If neither source knows a symbol, the name stays "".
      if (!symbols.Name(at, entry.offset, entry.name, sizeof entry.name, &entry.offsetFromSymbol) &&
          entry.baseOfImage && info.dli_sname) {
        CopyDemangled(entry.name, sizeof entry.name, info.dli_sname);
        entry.offsetFromSymbol = entry.offset - reinterpret_cast<uint64_t>(info.dli_saddr);
      }
    }
    if (m_options & RetrieveLine) symbols.Line(at, entry.lineFileName, sizeof entry.lineFileName, &entry.lineNumber);
    OnCallstackEntry(i == 0 ? firstEntry : nextEntry, entry);
  }
  // The closing entry is all zero; a walk of one frame sends firstEntry and then this.
  std::memset(&entry, 0, sizeof entry);
  OnCallstackEntry(lastEntry, entry);
  return true;
}

void StackWalker::OnSymInit(const char* searchPath, DWORD symOptions, const char* userName) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "Call stack of process %ld, thread %ld (options %u)\n",
                static_cast<long>(getpid()), static_cast<long>(gettid()), symOptions);
  OnOutput(buf);
}

void StackWalker::OnLoadModule(const char* img, const char* mod, uint64_t baseAddr, DWORD size,
                               DWORD result, const char* symType, const char* pdbName,
                               uint64_t fileVersion) {
  char buf[2 * kMaxNameLen + 256];
  // pdbName carries the build id and gets its own format, so a module without one shows no empty
  // label.
  if (pdbName && *pdbName)
    std::snprintf(buf, sizeof buf, "%s:%s (%#llx), size: %u, build-id: %s\n", img ? img : "", mod ? mod : "",
                  static_cast<unsigned long long>(baseAddr), size, pdbName);
  else
    std::snprintf(buf, sizeof buf, "%s:%s (%#llx), size: %u\n", img ? img : "", mod ? mod : "",
                  static_cast<unsigned long long>(baseAddr), size);
  OnOutput(buf);
}

void StackWalker::OnCallstackEntry(CallstackEntryType eType, CallstackEntry& entry) {
  if (eType == lastEntry || entry.offset == 0) return;
  // Room for the three texts of an entry at full length plus the numbers and punctuation between
  // them.
  char buf[3 * kMaxNameLen + 160];
  const char* name = entry.name[0] ? entry.name : "(function-name not available)";
  const char* module = entry.moduleName[0] ? entry.moduleName : "(module-name not available)";
  int n;
  if (entry.baseOfImage) {
    n = std::snprintf(buf, sizeof buf, "%s (+%#llx): %s + %#llx [%#llx]", module,
                      static_cast<unsigned long long>(entry.offset - entry.baseOfImage), name,
                      static_cast<unsigned long long>(entry.offsetFromSymbol),
                      static_cast<unsigned long long>(entry.offset));
  } else {
    n = std::snprintf(buf, sizeof buf, "%s: %s [%#llx]", module, name, static_cast<unsigned long long>(entry.offset));
  }
  // snprintf returns the length the full text would have had. Clamping it to the last byte leaves
  // the next call a size of 1, enough for the terminator, instead of a size that wraps around.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) n = static_cast<int>(sizeof buf) - 1;
  if (entry.lineFileName[0] && entry.lineNumber)
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %s:%u\n", entry.lineFileName, entry.lineNumber);
  else
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "\n");
  OnOutput(buf);
}

void StackWalker::OnDbgHelpErr(const char* funcName, DWORD gle, uint64_t addr) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "ERROR: %s, GetLastError: %u (Address: %#llx)\n",
                funcName ? funcName : "", gle, static_cast<unsigned long long>(addr));
  OnOutput(buf);
}

void StackWalker::OnOutput(const char* text) {}
