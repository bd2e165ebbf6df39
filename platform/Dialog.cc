/*
 * Keeps one process-wide dialog callback under a mutex and runs a copy of it for each request.
 */
#include "platform/Dialog.h"

#include <mutex>

namespace plat {
namespace {

std::mutex g_mu;
SaveFileDialog g_dialog;  // guarded by g_mu

}  // namespace

void SetSaveFileDialog(SaveFileDialog dialog) {
  std::lock_guard<std::mutex> g(g_mu);
  g_dialog = std::move(dialog);
}

bool GetSaveFileName(const SaveFileRequest& request, std::wstring* path) {
  SaveFileDialog d;
  {
    // Copied so the dialog runs unlocked: it may block, or call SetSaveFileDialog itself, without
    // deadlock.
    std::lock_guard<std::mutex> g(g_mu);
    d = g_dialog;
  }
  std::wstring chosen;
  // With maxChars 260, a path of 259 characters passes and one of 260 fails.
  if (!d || !d(request, &chosen) || chosen.empty() || chosen.size() + 1 > request.maxChars) return false;
  *path = chosen;
  return true;
}

}  // namespace plat
