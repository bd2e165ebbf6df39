#include "kvtool/StackWalker.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void CopyText(char* dst, size_t cap, const char* src) {
  if (!src) src = "";
  std::snprintf(dst, cap, "%s", src);
}

}  // namespace

StackWalker::CallstackContext StackWalker::CallstackContext::Capture(int skip) {
  CallstackContext c;
  void* raw[kMaxFrames + 8];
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
    count = context->count < 0 ? 0 : (context->count > kMaxFrames ? kMaxFrames : context->count);
    std::memcpy(frames, context->frames, sizeof(void*) * static_cast<size_t>(count));
  } else {
    void* raw[kMaxFrames + 1];
    int n = backtrace(raw, kMaxFrames + 1);
    for (int i = 1; i < n; ++i) frames[count++] = raw[i];  // leave out this function
  }

  OnSymInit("", static_cast<DWORD>(m_options), "");

  if (m_options & RetrieveModuleInfo) {
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
          auto* self = static_cast<StackWalker*>(data);
          uint64_t size = 0;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && ph.p_vaddr + ph.p_memsz > size) size = ph.p_vaddr + ph.p_memsz;
          }
          const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(main)";
          const char* slash = std::strrchr(name, '/');
          self->OnLoadModule(name, slash ? slash + 1 : name, static_cast<uint64_t>(info->dlpi_addr),
                             static_cast<DWORD>(size), 0, "ELF", "", 0);
          return 0;
        },
        this);
  }

  if (count <= 0) {
    OnDbgHelpErr("backtrace", 0, 0);
    return false;
  }

  CallstackEntry entry;
  for (int i = 0; i < count; ++i) {
    std::memset(&entry, 0, sizeof entry);
    entry.offset = reinterpret_cast<uint64_t>(frames[i]);
    Dl_info info;
    // A return address points behind the call; look up the call itself.
    void* lookup = static_cast<char*>(frames[i]) - 1;
    if (dladdr(lookup, &info) != 0) {
      CopyText(entry.moduleName, sizeof entry.moduleName, info.dli_fname);
      entry.baseOfImage = reinterpret_cast<uint64_t>(info.dli_fbase);
      if ((m_options & RetrieveSymbol) && info.dli_sname) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        CopyText(entry.name, sizeof entry.name, status == 0 && dem ? dem : info.dli_sname);
        std::free(dem);
        entry.offsetFromSymbol = entry.offset - reinterpret_cast<uint64_t>(info.dli_saddr);
      }
    }
    OnCallstackEntry(i == 0 ? firstEntry : nextEntry, entry);
  }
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
  char buf[2 * kMaxNameLen + 128];
  std::snprintf(buf, sizeof buf, "%s:%s (%#llx), size: %u\n", img ? img : "", mod ? mod : "",
                static_cast<unsigned long long>(baseAddr), size);
  OnOutput(buf);
}

void StackWalker::OnCallstackEntry(CallstackEntryType eType, CallstackEntry& entry) {
  if (eType == lastEntry || entry.offset == 0) return;
  char buf[2 * kMaxNameLen + 128];
  const char* name = entry.name[0] ? entry.name : "(function-name not available)";
  const char* module = entry.moduleName[0] ? entry.moduleName : "(module-name not available)";
  if (entry.baseOfImage) {
    std::snprintf(buf, sizeof buf, "%s (+%#llx): %s + %#llx [%#llx]\n", module,
                  static_cast<unsigned long long>(entry.offset - entry.baseOfImage), name,
                  static_cast<unsigned long long>(entry.offsetFromSymbol),
                  static_cast<unsigned long long>(entry.offset));
  } else {
    std::snprintf(buf, sizeof buf, "%s: %s [%#llx]\n", module, name,
                  static_cast<unsigned long long>(entry.offset));
  }
  OnOutput(buf);
}

void StackWalker::OnDbgHelpErr(const char* funcName, DWORD gle, uint64_t addr) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "ERROR: %s, GetLastError: %u (Address: %#llx)\n",
                funcName ? funcName : "", gle, static_cast<unsigned long long>(addr));
  OnOutput(buf);
}

void StackWalker::OnOutput(const char* text) {}
