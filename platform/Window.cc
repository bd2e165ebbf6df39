#include "platform/Window.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Sync.h"

namespace plat {
namespace {

struct Win {
  std::string title;
  std::deque<WindowMessage> queue;  // guarded by the table lock
  std::function<void(const WindowMessage&)> handler;
  bool destroyed = false;
  int width = 0, height = 0;  // client size, guarded by the table lock
};

struct Table {
  std::mutex mu;
  std::condition_variable cv;
  std::map<HWND, std::shared_ptr<Win>> wins;  // ordered: oldest first
  HWND next = 1;
};

Table& T() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

HWND CreateMessageWindow(const std::string& title) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto w = std::make_shared<Win>();
  w->title = title;
  HWND h = t.next++;
  t.wins.emplace(h, std::move(w));
  return h;
}

void DestroyMessageWindow(HWND hwnd) {
  Table& t = T();
  {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.wins.find(hwnd);
    if (it == t.wins.end()) return;
    it->second->destroyed = true;
    t.wins.erase(it);
  }
  t.cv.notify_all();
}

HWND FindWindowByTitle(const std::string& title) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto& kv : t.wins)
    if (kv.second->title == title) return kv.first;
  return 0;
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Table& t = T();
  WindowMessage m{hwnd, msg, wParam, lParam};
  std::function<void(const WindowMessage&)> handler;
  {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.wins.find(hwnd);
    if (it == t.wins.end()) return false;
    if (it->second->handler) {
      handler = it->second->handler;
    } else {
      it->second->queue.push_back(m);
    }
  }
  if (handler)
    handler(m);
  else
    t.cv.notify_all();
  return true;
}

bool GetWindowMessage(HWND hwnd, WindowMessage* out, uint32_t ms) {
  Table& t = T();
  std::unique_lock<std::mutex> l(t.mu);
  auto it = t.wins.find(hwnd);
  if (it == t.wins.end()) return false;
  std::shared_ptr<Win> w = it->second;
  auto ready = [&w] { return w->destroyed || !w->queue.empty(); };
  if (ms == kInfinite) {
    t.cv.wait(l, ready);
  } else if (!t.cv.wait_for(l, std::chrono::milliseconds(ms), ready)) {
    return false;
  }
  if (w->destroyed) return false;
  *out = w->queue.front();
  w->queue.pop_front();
  return true;
}

void SetWindowHandler(HWND hwnd, std::function<void(const WindowMessage&)> handler) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.wins.find(hwnd);
  if (it != t.wins.end()) it->second->handler = std::move(handler);
}

}  // namespace plat

namespace plat {

bool SetWindowSize(HWND hwnd, int width, int height) {
  if (width < 0 || height < 0 || width > 16384 || height > 16384) return false;
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.wins.find(hwnd);
  if (it == t.wins.end()) return false;
  it->second->width = width;
  it->second->height = height;
  return true;
}

bool GetClientSize(HWND hwnd, int* width, int* height) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.wins.find(hwnd);
  if (it == t.wins.end()) return false;
  if (width) *width = it->second->width;
  if (height) *height = it->second->height;
  return true;
}

}  // namespace plat
