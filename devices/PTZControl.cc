/*
 * Turns head and lens commands into Pelco-D frames for one serial port, and ends timed head moves
 * from a worker thread. SendPTZCmd writes a move and sets or clears the stop deadline under one
 * hold of m_lock; AutoStopThread wakes through m_wake and writes the stops once the deadline
 * passes. There is a single deadline, so a newer one replaces the older. Lens actions bypass the
 * worker: they sleep on the caller's thread and send their own stops.
 */
#include "devices/PTZControl.h"

#include <new>

#include "devices/PelcoD.h"
#include "messages/RQLensCtrlModel.h"
#include "messages/RQPTZCtrlModel.h"
#include "platform/Tick.h"

namespace {

constexpr int kMaxDurationMs = 60000;

// Serialises making and destroying the instance.
std::mutex& InstanceLock() {
  // Built on first use, so it is ready even for a call made during static initialisation.
  static std::mutex m;
  return m;
}

// Move frames by command code: command 2 and which speed bytes carry s.
struct MoveCode {
  int command;
  uint8_t cmd2;
  bool pan;
  bool tilt;
};

// Diagonals combine two direction bits: left and up give 0x04 | 0x08 = 0x0C, with the speed in
// both data bytes.
constexpr MoveCode kMoves[] = {
    {PTZCmdUp, pelco::kUp, false, true},
    {PTZCmdDown, pelco::kDown, false, true},
    {PTZCmdLeft, pelco::kLeft, true, false},
    {PTZCmdRight, pelco::kRight, true, false},
    {PTZCmdLeftUp, pelco::kLeft | pelco::kUp, true, true},
    {PTZCmdLeftDown, pelco::kLeft | pelco::kDown, true, true},
    {PTZCmdRightUp, pelco::kRight | pelco::kUp, true, true},
    {PTZCmdRightDown, pelco::kRight | pelco::kDown, true, true},
};

const MoveCode* FindMove(int command) {
  for (const MoveCode& m : kMoves) {
    if (m.command == command) return &m;
  }
  return nullptr;
}

}  // namespace

CPTZControl* CPTZControl::pTheCtrl = nullptr;
int CPTZControl::ms_ptz_ccd_com_port = 2;

CPTZControl* CPTZControl::GetInstance() {
  std::lock_guard<std::mutex> g(InstanceLock());
  if (pTheCtrl == nullptr) pTheCtrl = new (std::nothrow) CPTZControl();
  return pTheCtrl;
}

// Pointers from GetInstance dangle afterwards. The destructor joins the worker while InstanceLock
// is held; the worker takes m_lock only, so the two can't deadlock.
void CPTZControl::FreeInstance() {
  std::lock_guard<std::mutex> g(InstanceLock());
  delete pTheCtrl;
  pTheCtrl = nullptr;
}

CPTZControl::CPTZControl() : m_nStopDelay(0), m_bRunning(1), m_stopPending(false) {
  // Started in the body because m_lock and m_stopPending are declared after m_hThread; a thread
  // started in the initialiser list could use them before they exist.
  m_hThread.Start("AutoStopThread", [this] { AutoStopThread(); });
}

CPTZControl::~CPTZControl() {
  {
    // Changing m_bRunning under the lock keeps the worker from testing it and then missing the
    // notify. The lock must be released before Join, as the worker needs it to finish.
    std::lock_guard<std::mutex> g(m_lock);
    m_bRunning = 0;
    m_nStopDelay = 0;
  }
  m_wake.notify_all();
  // The worker wakes at once and writes its two last stops, which the port's
  // write time-out bounds.
  if (m_hThread.Joinable()) m_hThread.Join();
  std::lock_guard<std::mutex> g(m_lock);
  // Closed after the join, so the worker's last stops still find the port open.
  m_com.CloseCom();
}

int CPTZControl::OpenCom() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_com.OpenCom(ms_ptz_ccd_com_port);
}

int CPTZControl::CloseCom() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_com.CloseCom();
}

void CPTZControl::_ScheduleStop(int delayMs) {
  m_stopPending = true;
  m_stopAt = Clock::now() + std::chrono::milliseconds(delayMs);
  m_wake.notify_all();
}

void CPTZControl::_CancelStop() {
  m_stopPending = false;
  m_wake.notify_all();
}

int CPTZControl::SendPTZCmd(int command, int preset, int durationMs, int speed) {
  if (durationMs > kMaxDurationMs) durationMs = kMaxDurationMs;
  // Only the low byte is kept: preset 300 becomes 44.
  const uint8_t n = static_cast<uint8_t>(preset);
  const uint8_t s = static_cast<uint8_t>(speed);
  switch (command) {
    case PTZCmdStop: {
      std::lock_guard<std::mutex> g(m_lock);
      // One stop goes out here without waiting for the worker, which makes three with the worker's
      // pair.
      m_com.SendComCmd(pelco::kHeadStop.b, pelco::kFrameSize);
      m_nStopDelay = 0;
      _ScheduleStop(0);  // the worker adds two more stops at once
      break;
    }
    case PTZCmdSetPreset:
      // The preset helpers take m_lock themselves, so they must be called without it; std::mutex
      // is not recursive. Setting or clearing a preset leaves a pending timed stop in force.
      PZTSetPresetAddr(n, 0);
      break;
    case PTZCmdGotoPreset:
      PZTGotoPresetAddr(n, 0);
      break;
    case PTZCmdClearPreset:
      PZTClearPresetAddr(n, 0);
      break;
    case PTZCmdReset: {
      pelco::Frame f = pelco::MakeFrame(pelco::kAddrHead, 0, pelco::kGotoPreset, 0, pelco::kResetPreset);
      std::lock_guard<std::mutex> g(m_lock);
      m_com.SendComCmd(f.b, pelco::kFrameSize);
      // A stop left over from an earlier move would halt the head before it reaches the reset
      // position.
      _CancelStop();
      break;
    }
    default: {
      const MoveCode* m = FindMove(command);
      if (m == nullptr) break;
      // Left-up at speed 0x20 gives FF 02 00 0C 20 20 4E; a plain up move leaves data 1 at 0.
      pelco::Frame f = pelco::MakeFrame(pelco::kAddrHead, 0, m->cmd2, m->pan ? s : 0, m->tilt ? s : 0);
      std::lock_guard<std::mutex> g(m_lock);
      m_com.SendComCmd(f.b, pelco::kFrameSize);
      m_nStopDelay = durationMs;
      if (durationMs > 0)
        _ScheduleStop(durationMs);
      else
        _CancelStop();  // moves on until the next command
      break;
    }
  }
  return 1;
}

int CPTZControl::PZTSetPresetAddr(unsigned char preset, int) {
  pelco::Frame f = pelco::MakeFrame(pelco::kAddrHead, 0, pelco::kSetPreset, 0, preset);
  std::lock_guard<std::mutex> g(m_lock);
  return m_com.SendComCmd(f.b, pelco::kFrameSize);
}

void CPTZControl::PZTClearPresetAddr(unsigned char preset, int) {
  pelco::Frame f = pelco::MakeFrame(pelco::kAddrHead, 0, pelco::kClearPreset, 0, preset);
  std::lock_guard<std::mutex> g(m_lock);
  m_com.SendComCmd(f.b, pelco::kFrameSize);
}

void CPTZControl::PZTGotoPresetAddr(unsigned char preset, int) {
  pelco::Frame f = pelco::MakeFrame(pelco::kAddrHead, 0, pelco::kGotoPreset, 0, preset);
  std::lock_guard<std::mutex> g(m_lock);
  m_com.SendComCmd(f.b, pelco::kFrameSize);
  _CancelStop();  // a stop now would halt the head on its way
}

void CPTZControl::_LensTimed(const unsigned char* frame, int waitMs) {
  // The lock is not held over the wait, so a head stop due meanwhile is
  // written on time.
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_com.SendComCmd(frame, pelco::kFrameSize) == 0) return;
  }
  // Frames from other threads may reach the line during this wait, between the lens frame and its
  // stops.
  plat::Sleep(static_cast<uint32_t>(waitMs));
  std::lock_guard<std::mutex> g(m_lock);
  for (int i = 0; i < 3; ++i) m_com.SendComCmd(pelco::kLensStop.b, pelco::kFrameSize);
}

int CPTZControl::Send_IR_CCD_Cmd(int action, int) {
  switch (action) {
    case LensCcdFocusNear: _LensTimed(pelco::kLensZoomTele.b, 200); break;
    case LensCcdFocusFar: _LensTimed(pelco::kLensZoomWide.b, 200); break;
    case LensCcdFocusReset: _LensTimed(pelco::kLensPresetGo.b, 100); break;
    case LensCcdPresetSave: _LensTimed(pelco::kLensPresetSave.b, 100); break;
    case LensCcdPresetExec: _LensTimed(pelco::kLensPresetGo.b, 100); break;
    default: break;
  }
  return 1;
}

void CPTZControl::AutoStopThread() {
  // Held except inside the waits, so a command's write and its new deadline are seen together. A
  // move of 500 ms at time 0 followed by one of 800 ms at 200 wakes the worker early, and it then
  // waits until 1000.
  std::unique_lock<std::mutex> lk(m_lock);
  for (;;) {
    if (m_stopPending && m_bRunning && Clock::now() < m_stopAt) {
      // wait_until takes its deadline by reference, and m_stopAt may change while the wait has
      // released the lock; hence the copy.
      const Clock::time_point at = m_stopAt;
      m_wake.wait_until(lk, at);
      continue;  // the deadline may have moved or been cancelled
    }
    // A stop that is due, or shutdown: the head is stopped either way.
    if (m_stopPending || !m_bRunning) {
      // Cleared before looping, or the same stop would be sent again and again.
      m_stopPending = false;
      m_com.SendComCmd(pelco::kHeadStop.b, pelco::kFrameSize);
      m_com.SendComCmd(pelco::kHeadStop.b, pelco::kFrameSize);
      if (!m_bRunning) break;
      continue;
    }
    // Nothing pending: sleeps without a deadline. A spurious wake-up just runs the tests again.
    m_wake.wait(lk);
  }
}

KV_API int OpenCtrlCom(int port) {
  // Stored first because OpenCom reads the port number from here.
  CPTZControl::ms_ptz_ccd_com_port = port;
  CPTZControl* ctrl = CPTZControl::GetInstance();
  if (ctrl == nullptr) return -1;
  return ctrl->OpenCom() == 1 ? 0 : -1;
}

namespace {
int RunLensAction(int action) {
  CPTZControl* ctrl = CPTZControl::GetInstance();
  if (ctrl != nullptr) ctrl->Send_IR_CCD_Cmd(action, 0);
  return -1;
}
}  // namespace

int CCDLensZoomTele() { return RunLensAction(LensCcdFocusNear); }
int CCDLensZoomWide() { return RunLensAction(LensCcdFocusFar); }
int CCDLensPresetSave() { return RunLensAction(LensCcdPresetSave); }
// LensCcdFocusReset sends the same frame with the same 100 ms wait as LensCcdPresetExec.
int CCDLensPresetExec() { return RunLensAction(LensCcdFocusReset); }
