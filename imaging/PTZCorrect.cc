#include "imaging/PTZCorrect.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>

#include "imaging/PTZCorrectTest.h"
#include "imaging/PTZMatch.h"
#include "messages/RQPTZCtrlModel.h"
#include "platform/Sync.h"

namespace {

constexpr int kPathUnits = 260;  // room for 259 and the terminator
constexpr int kCycleLimit = 25;
constexpr int kFailureLimit = 3;
constexpr int32_t kStepMs = 100;
constexpr int32_t kStepSpeed = 16;

struct PTZCorrectTask {
  wchar_t referencePath[kPathUnits];
  MatchArea areas[3];
  int channel;
  uint8_t running;
  uint8_t startPending;
};

struct CorrectThread {
  plat::Thread thread;
  bool done = false;  // the body has left the list for good
};

// The process-wide task list. Made on first use and never destroyed, so a
// thread still running at exit finds it intact.
class PTZCorrectTaskList {
 public:
  static PTZCorrectTaskList& Get() {
    static PTZCorrectTaskList* list = new PTZCorrectTaskList;
    return *list;
  }

  int Start(const wchar_t* path, const MatchArea areas[3], int channel);
  void End(int channel) {
    std::lock_guard<std::mutex> g(m_);
    if (PTZCorrectTask* t = FindLocked(channel)) t->running = 0;
  }
  bool State(int channel) {
    std::lock_guard<std::mutex> g(m_);
    PTZCorrectTask* t = FindLocked(channel);
    return t != nullptr && t->running != 0;
  }
  int Count() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(tasks_.size());
  }
  void EndAll();

  // Correction thread side.
  void Run(CorrectThread* self);

 private:
  PTZCorrectTaskList() = default;
  PTZCorrectTask* FindLocked(int channel) {
    for (PTZCorrectTask& t : tasks_)
      if (t.channel == channel) return &t;
    return nullptr;
  }
  bool Running(const PTZCorrectTask* task) {
    std::lock_guard<std::mutex> g(m_);
    return task->running != 0;
  }
  void ClearRunning(PTZCorrectTask* task) {
    std::lock_guard<std::mutex> g(m_);
    task->running = 0;
  }
  // Waits the pause after a move; false when it was cut short by EndAll.
  bool Pause();
  bool Ending() {
    std::lock_guard<std::mutex> g(m_);
    return ending_;
  }
  // Threads whose body has ended, taken out of the list for joining.
  std::list<CorrectThread> TakeDoneLocked();
  void Cycles(PTZCorrectTask* task);

  std::mutex endAll_;  // one EndAll at a time; taken before m_
  std::mutex m_;
  std::condition_variable wake_;
  // Guarded by m_ (std::mutex, which the thread-safety analysis cannot see).
  // Records stay where they are while their thread uses them unlocked; only
  // that thread erases its task.
  std::list<PTZCorrectTask> tasks_;
  std::list<CorrectThread> threads_;
  bool ending_ = false;
};

std::atomic<const PTZCorrectRoad*> g_road{nullptr};
std::atomic<PTZCorrectCommandSink*> g_sink{nullptr};
std::atomic<uint32_t> g_waitMs{2000};
std::atomic<PTZBeforeMatchHook> g_beforeMatch{nullptr};

void SendCommand(int channel, uint8_t command, int32_t duration) {
  RQPTZCtrlModel model;
  model.m_Command = command;
  model.m_Preset = 0;
  model.m_Duration = duration;
  model.m_Speed = kStepSpeed;
  if (PTZCorrectCommandSink* sink = g_sink.load()) {
    sink->SendModel(channel, model);
    return;
  }
  // On the link bound to the channel when it is open; the result of the
  // send is not consulted.
  if (const PTZCorrectRoad* road = g_road.load()) road->sendModel(channel, model);
}

void StopHead(int channel) {
  if (PTZCorrectCommandSink* sink = g_sink.load()) {
    sink->Stop(channel);
    return;
  }
  if (const PTZCorrectRoad* road = g_road.load()) road->stop(channel);
}

std::list<CorrectThread> PTZCorrectTaskList::TakeDoneLocked() {
  std::list<CorrectThread> done;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), threads_, it);
    it = next;
  }
  return done;
}

int PTZCorrectTaskList::Start(const wchar_t* path, const MatchArea areas[3], int channel) {
  std::list<CorrectThread> finished;
  int state = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    finished = TakeDoneLocked();
    if (!ending_ && FindLocked(channel) == nullptr) {
      PTZCorrectTask task{};
      std::wmemcpy(task.referencePath, path, std::wcslen(path) + 1);
      for (int i = 0; i < 3; ++i) task.areas[i] = areas[i];
      task.channel = channel;
      task.running = 1;
      task.startPending = 1;
      // A task whose thread cannot be started is taken out again.
      bool addedTask = false, addedThread = false, started = false;
      try {
        tasks_.push_back(task);
        addedTask = true;
        threads_.emplace_back();
        addedThread = true;
        CorrectThread* self = &threads_.back();
        started = self->thread.Start("PTZCorrect", [this, self] { Run(self); });
      } catch (const std::exception&) {  // no memory left
      }
      if (!started) {
        if (addedThread) threads_.pop_back();
        if (addedTask) tasks_.pop_back();
      }
    }
    PTZCorrectTask* t = FindLocked(channel);
    state = t != nullptr && t->running ? -1 : 0;
  }
  for (CorrectThread& t : finished) t.thread.Join();
  return state;
}

bool PTZCorrectTaskList::Pause() {
  std::unique_lock<std::mutex> l(m_);
  return !wake_.wait_for(l, std::chrono::milliseconds(g_waitMs.load()), [this] { return ending_; });
}

void PTZCorrectTaskList::Run(CorrectThread* self) {
  PTZCorrectTask* task = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    for (PTZCorrectTask& t : tasks_) {
      if (t.startPending) {
        t.startPending = 0;
        task = &t;
        break;
      }
    }
  }
  if (task != nullptr && Running(task)) Cycles(task);
  std::lock_guard<std::mutex> g(m_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (&*it == task) {
      tasks_.erase(it);
      break;
    }
  }
  self->done = true;
}

void PTZCorrectTaskList::Cycles(PTZCorrectTask* task) {
  const int channel = task->channel;
  int cycles = 0;
  int failures = 0;
  for (;;) {
    int dx = 0, dy = 0;
    if (PTZBeforeMatchHook hook = g_beforeMatch.load()) hook(channel);
    if (!FindPTZOffset(task->referencePath, channel, task->areas, dx, dy)) {
      // No move on a failed match; it waits and counts as a moving cycle.
      ++cycles;
      ++failures;
      Pause();
      if (failures >= kFailureLimit || cycles >= kCycleLimit) {
        ClearRunning(task);
        return;
      }
      if (!Running(task)) return;
      continue;
    }
    failures = 0;
    if (dx == 0 && dy == 0) {
      StopHead(channel);
      ClearRunning(task);
      return;
    }
    // Once the threads are being ended no further move goes out.
    if (Ending()) return;
    bool cut = false;
    if (dx != 0) {
      SendCommand(channel, dx > 0 ? PTZCmdRight : PTZCmdLeft, kStepMs);
      cut = !Pause();
    }
    if (dy != 0 && !cut) {
      SendCommand(channel, dy > 0 ? PTZCmdDown : PTZCmdUp, kStepMs);
      Pause();
    }
    SendCommand(channel, PTZCmdStop, 0);
    if (++cycles >= kCycleLimit) {
      ClearRunning(task);
      return;
    }
    if (!Running(task)) return;
  }
}

void PTZCorrectTaskList::EndAll() {
  std::lock_guard<std::mutex> one(endAll_);
  std::list<CorrectThread> threads;
  {
    std::lock_guard<std::mutex> g(m_);
    ending_ = true;
    for (PTZCorrectTask& t : tasks_) t.running = 0;
    threads.splice(threads.end(), threads_);
  }
  wake_.notify_all();
  for (CorrectThread& t : threads) t.thread.Join();
  std::lock_guard<std::mutex> g(m_);
  tasks_.clear();
  ending_ = false;
}

}  // namespace

KV_API int PTZCorrect(const wchar_t* referencePath, MatchArea area1, MatchArea area2, MatchArea area3,
                      int channel) {
  PTZCorrectTaskList& list = PTZCorrectTaskList::Get();
  if (referencePath == nullptr || ::wcsnlen(referencePath, kPathUnits) >= kPathUnits)
    return list.State(channel) ? -1 : 0;
  const MatchArea areas[3] = {area1, area2, area3};
  return list.Start(referencePath, areas, channel);
}

KV_API int EndPTZCorrect(int channel) {
  PTZCorrectTaskList::Get().End(channel);
  return 0;
}

KV_API int GetPTZCorrectState(int channel) { return PTZCorrectTaskList::Get().State(channel) ? -1 : 0; }

void EndAllPTZCorrect() { PTZCorrectTaskList::Get().EndAll(); }

void SetPTZCorrectRoad(const PTZCorrectRoad* road) { g_road.store(road); }

void PTZCorrectTestSetSink(PTZCorrectCommandSink* sink) { g_sink.store(sink); }
void PTZCorrectTestSetWaitMs(uint32_t ms) { g_waitMs.store(ms); }
void PTZCorrectTestSetBeforeMatchHook(PTZBeforeMatchHook hook) { g_beforeMatch.store(hook); }
int PTZCorrectTestTaskCount() { return PTZCorrectTaskList::Get().Count(); }
