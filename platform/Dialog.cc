#include "platform/Dialog.h"

#include "platform/Sync.h"

namespace plat {
namespace {

plat::Mutex g_mu;
SaveFileDialog g_dialog KV_GUARDED_BY(g_mu);

}  // namespace

void SetSaveFileDialog(SaveFileDialog dialog) {
  plat::MutexLock g(g_mu);
  g_dialog = std::move(dialog);
}

bool GetSaveFileName(const SaveFileRequest& request, std::wstring* path) {
  SaveFileDialog d;
  {
    plat::MutexLock g(g_mu);
    d = g_dialog;
  }
  std::wstring chosen;
  if (!d || !d(request, &chosen) || chosen.empty() || chosen.size() + 1 > request.maxChars) return false;
  *path = chosen;
  return true;
}

}  // namespace plat
