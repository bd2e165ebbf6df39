/*
 * Keeps in-process windows, each with a message queue and a pixel surface, in two tables with a
 * lock each. PostMessage() calls a window's handler directly if one is set, and otherwise queues
 * the message for GetWindowMessage() or PumpWindowMessages(). The pump runs procedures only for
 * windows whose procedure was set on its own thread, and an eventfd lets a poll loop see that
 * messages are waiting. Handlers and procedures are copied under the table lock and called after
 * it is released, so they may call back into these functions.
 */
#include "platform/Window.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Sync.h"

namespace plat {
namespace {

struct Win {
  std::string title;
  std::deque<WindowMessage> queue;  // guarded by the table lock
  std::function<void(const WindowMessage&)> handler;
  WindowProc proc;
  std::thread::id owner;  // the thread that set the procedure
  HDC dc = 0;
  // Set under the table lock just before the window leaves the table, so that a thread in
  // GetWindowMessage() still holding this Win gives up.
  bool destroyed = false;
};

struct Surface {
  std::mutex mu;
  std::vector<uint8_t> pixels;  // guarded by mu
  int width = 0, height = 0;    // guarded by mu
  uint64_t paints = 0;          // guarded by mu
  // Set before the surface enters the table and not changed afterwards, so WindowFromDC() reads it
  // without mu.
  HWND wnd = 0;
};

struct Surfaces {
  std::mutex mu;
  std::map<HDC, std::shared_ptr<Surface>> byDc;
  HDC next = 0x100000;  // apart from window handles, never reused
};

Surfaces& Sf() {
  static Surfaces* s = new Surfaces;
  return *s;
}

// Surfaces are 0 to 16384 pixels each way.
bool SizeInRange(int width, int height) { return width >= 0 && height >= 0 && width <= 16384 && height <= 16384; }

// The caller shares ownership, so the surface outlives a DeleteSurfaceDC() that comes while it is
// in use.
std::shared_ptr<Surface> FindSurface(HDC dc) {
  Surfaces& s = Sf();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.byDc.find(dc);
  return it == s.byDc.end() ? nullptr : it->second;
}

HDC NewSurface(HWND wnd, int width, int height) {
  auto sf = std::make_shared<Surface>();
  sf->wnd = wnd;
  sf->width = width;
  sf->height = height;
  // Four bytes per pixel, all zero: 640 by 480 takes 1228800 bytes. This is done before the table
  // lock is taken.
  sf->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  Surfaces& s = Sf();
  std::lock_guard<std::mutex> g(s.mu);
  HDC dc = s.next++;
  s.byDc.emplace(dc, std::move(sf));
  return dc;
}

int MessageFd() {
  // Non-blocking, because the pump reads it even when nothing was signalled. It is negative if
  // creation failed, which the users of it here check.
  static int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void SignalPump() {
  uint64_t one = 1;
  // Writes add to one counter, so several signals make the descriptor readable once and a single
  // read clears them all.
  if (MessageFd() >= 0) (void)!::write(MessageFd(), &one, sizeof one);
}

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

// The window's procedure; empty for an unknown window or one without.
WindowProc ProcOf(HWND hwnd) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.wins.find(hwnd);
  return it == t.wins.end() ? WindowProc() : it->second->proc;
}

}  // namespace

HWND CreateMessageWindow(const std::string& title) {
  Table& t = T();
  auto w = std::make_shared<Win>();
  w->title = title;
  std::lock_guard<std::mutex> g(t.mu);
  HWND h = t.next++;
  // Takes the surface table's lock while holding the window table's. Taking them in the opposite
  // order elsewhere could deadlock.
  w->dc = NewSurface(h, 0, 0);
  t.wins.emplace(h, std::move(w));
  return h;
}

void DestroyMessageWindow(HWND hwnd) {
  Table& t = T();
  HDC dc = 0;
  {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.wins.find(hwnd);
    if (it == t.wins.end()) return;
    it->second->destroyed = true;
    dc = it->second->dc;
    t.wins.erase(it);
  }
  // Wakes threads blocked in GetWindowMessage() on this window, which then see destroyed and
  // return false.
  t.cv.notify_all();
  DeleteSurfaceDC(dc);
}

HWND FindWindowByTitle(const std::string& title) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  // Handles only count up, so of several windows with the same title the oldest is found.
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
      // Signalled under the lock the pump drains under. Without a procedure there is no signal
      // yet; SetWindowProc() makes up for it.
      if (it->second->proc) SignalPump();
    }
  }
  // The handler runs on the posting thread before this returns. Otherwise every waiter is woken,
  // because all windows share one condition variable and a single wake-up could reach a thread
  // waiting for another window.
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
  // Waiting releases the lock, and the window may be erased meanwhile. This reference keeps the
  // Win alive, whereas the iterator must not be used after the wait.
  std::shared_ptr<Win> w = it->second;
  auto ready = [&w] { return w->destroyed || !w->queue.empty(); };
  if (ms == kInfinite) {
    t.cv.wait(l, ready);
  } else if (!t.cv.wait_for(l, std::chrono::milliseconds(ms), ready)) {
    return false;
  }
  // Destruction wins over messages that are still queued.
  if (w->destroyed) return false;
  *out = w->queue.front();
  w->queue.pop_front();
  return true;
}

void SetWindowHandler(HWND hwnd, std::function<void(const WindowMessage&)> handler) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.wins.find(hwnd);
  // Messages already queued stay in the queue; the handler gets only later posts.
  if (it != t.wins.end()) it->second->handler = std::move(handler);
}

void SetWindowProc(HWND hwnd, WindowProc proc) {
  Table& t = T();
  {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.wins.find(hwnd);
    if (it == t.wins.end()) return;
    it->second->proc = std::move(proc);
    it->second->owner = std::this_thread::get_id();
    // Messages posted before there was a procedure raised no signal, so raise it now.
    if (!it->second->queue.empty()) SignalPump();
  }
  t.cv.notify_all();
}

LPARAM SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Runs on the calling thread, whichever thread set the procedure, and bypasses the queue. An
  // unknown window or one without a procedure gives 0.
  WindowProc proc = ProcOf(hwnd);
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

int PumpWindowMessages(uint32_t ms) {
  Table& t = T();
  const auto self = std::this_thread::get_id();
  std::vector<WindowMessage> due;
  {
    std::unique_lock<std::mutex> l(t.mu);
    // Serves as the wait predicate but also does the work: each check, under the lock, moves this
    // thread's messages into due.
    auto collect = [&] {
      // Cleared before the queues are read, under the lock the posters
      // signal under: a message posted after this read keeps its signal.
      uint64_t drained;
      if (MessageFd() >= 0) (void)!::read(MessageFd(), &drained, sizeof drained);
      // Order holds within a window, not across windows: a post to window 2 followed by one to
      // window 1 is delivered with window 1's first.
      for (auto& kv : t.wins) {
        Win& w = *kv.second;
        if (!w.proc || w.owner != self) continue;
        while (!w.queue.empty()) {
          due.push_back(w.queue.front());
          w.queue.pop_front();
        }
      }
      return !due.empty();
    };
    if (ms == kInfinite)
      t.cv.wait(l, collect);
    else if (ms > 0)
      t.cv.wait_for(l, std::chrono::milliseconds(ms), collect);
    else
      collect();
  }
  int n = 0;
  for (const WindowMessage& m : due) {
    // Looked up again for each message, as an earlier procedure may have destroyed this window or
    // replaced its procedure.
    WindowProc proc = ProcOf(m.hwnd);
    if (!proc) continue;  // destroyed meanwhile
    proc(m.hwnd, m.msg, m.wParam, m.lParam);
    ++n;
  }
  return n;
}

int WindowMessageFd() { return MessageFd(); }

bool SetWindowSize(HWND hwnd, int width, int height) {
  if (!SizeInRange(width, height)) return false;
  // An unknown window gives handle 0, which no surface has, so the lookup returns null.
  auto sf = FindSurface(GetWindowDC(hwnd));
  if (!sf) return false;
  std::lock_guard<std::mutex> g(sf->mu);
  sf->width = width;
  sf->height = height;
  // The old picture is not kept, even if the size stays the same.
  sf->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  return true;
}

bool GetClientSize(HWND hwnd, int* width, int* height) {
  auto sf = FindSurface(GetWindowDC(hwnd));
  if (!sf) return false;
  std::lock_guard<std::mutex> g(sf->mu);
  if (width) *width = sf->width;
  if (height) *height = sf->height;
  return true;
}

HDC GetWindowDC(HWND hwnd) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.wins.find(hwnd);
  return it == t.wins.end() ? 0 : it->second->dc;
}

HDC CreateSurfaceDC(int width, int height) {
  if (!SizeInRange(width, height)) return 0;
  return NewSurface(0, width, height);
}

void DeleteSurfaceDC(HDC dc) {
  Surfaces& s = Sf();
  std::lock_guard<std::mutex> g(s.mu);
  // Drops only the table's reference; a thread already painting finishes on its own. An unknown
  // handle is ignored.
  s.byDc.erase(dc);
}

HWND WindowFromDC(HDC dc) {
  auto sf = FindSurface(dc);
  return sf ? sf->wnd : 0;
}

// The callback runs under the surface's non-recursive lock, so it must not read, paint or resize
// the same surface. The pixel pointer holds only during the call, and a window not yet sized
// passes 0 by 0.
bool PaintSurface(HDC dc, const std::function<void(uint8_t* bgrx, int width, int height)>& paint) {
  auto sf = FindSurface(dc);
  if (!sf) return false;
  std::lock_guard<std::mutex> g(sf->mu);
  paint(sf->pixels.data(), sf->width, sf->height);
  ++sf->paints;
  return true;
}

bool ReadSurface(HDC dc, std::vector<uint8_t>* bgrx, int* width, int* height) {
  auto sf = FindSurface(dc);
  if (!sf) return false;
  std::lock_guard<std::mutex> g(sf->mu);
  // Pixels and size are copied under one lock, so they match each other. Null outputs are skipped.
  if (bgrx) *bgrx = sf->pixels;
  if (width) *width = sf->width;
  if (height) *height = sf->height;
  return true;
}

uint64_t SurfacePaintCount(HDC dc) {
  auto sf = FindSurface(dc);
  if (!sf) return 0;
  std::lock_guard<std::mutex> g(sf->mu);
  return sf->paints;
}

}  // namespace plat
