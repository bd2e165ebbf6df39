// Stands in for the service program "QIVService.exe" in tests. Appends one
// line per event to "service_stub.log" beside itself:
//   "<pid> /uninstall fds=<n>"   then ends; first, when "stub_uninstall_writes"
//                                lies beside it, its bytes become
//                                "UpdateFiles/QIVService.exe"
//   "<pid> /start fds=<n>"       then runs as "QIV Service.exe" (or the name
//                                KV_STUB_PROCESS_NAME gives) with the window
//                                "QIV_SERVICE_CTRL_WND" for 60 s
//   "<pid> msg <msg> <wParam> <lParam>"  for each message of its window
// fds counts the descriptors it started with beyond 0-2.
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/ProcessWindow.h"
#include "platform/Tick.h"

namespace {

std::string Folder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

void Log(const std::string& line) {
  FILE* f = fopen((Folder() + "service_stub.log").c_str(), "ae");
  if (!f) return;
  fprintf(f, "%d %s\n", static_cast<int>(getpid()), line.c_str());
  fclose(f);
}

int ExtraDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int own = dirfd(d), n = 0;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != own) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int fds = ExtraDescriptors();
  const std::string sw = argc > 1 ? argv[1] : "";
  if (sw == "/uninstall") {
    std::string bytes;
    if (plat::ReadWholeFile(Folder() + "stub_uninstall_writes", &bytes))
      plat::WriteWholeFile(Folder() + "UpdateFiles/QIVService.exe", bytes);
    Log("/uninstall fds=" + std::to_string(fds));
    return 0;
  }
  if (sw != "/start") {
    Log("unknown " + sw);
    return 2;
  }
  const char* name = getenv("KV_STUB_PROCESS_NAME");
  prctl(PR_SET_NAME, name && *name ? name : "QIV Service.exe", 0, 0, 0);
  plat::SetAppFolder(Folder());  // its own folder, whatever KV_APP_FOLDER says
  plat::ProcessWindow w;
  bool open = w.Create("QIV_SERVICE_CTRL_WND");
  Log("/start fds=" + std::to_string(fds) + (open ? "" : " nowindow"));
  const uint64_t end = plat::MonotonicMicros() + 60ull * 1000000;
  while (open && plat::MonotonicMicros() < end) {
    plat::WindowMessage m{};
    if (!w.Receive(&m, 500)) continue;
    Log("msg " + std::to_string(m.msg) + " " + std::to_string(m.wParam) + " " + std::to_string(m.lParam));
  }
  return 0;
}
