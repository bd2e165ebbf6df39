// Pan-tilt head and CCD lens control over the serial line (Pelco-D).
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devices/ComIO.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

// The process-wide controller of the head (address 2) and the CCD lens
// (address 1). It owns the serial port and the "AutoStopThread" worker that
// ends each timed movement of the head with two stop frames.
//
// Thread safe: every write to the port, every open and close, and the timed
// stop's state are taken under one lock, so each frame reaches the line
// whole and the worker never writes to a closed or reused descriptor.
class KV_EXPORT CPTZControl {
 public:
  // The instance, made on the first call (null when it cannot be made).
  static CPTZControl* GetInstance();
  // Destroys the instance: the worker sends two stops at once (also when a
  // timed stop was pending), ends, and the port is closed. Nothing when there
  // is none.
  static void FreeInstance();

  // Opens port ms_ptz_ccd_com_port (closing the open one first). 1 opened,
  // 0 failed.
  int OpenCom();
  // Closes the port when open. Always 1.
  int CloseCom();

  // Carries out a PTZCtrlCommand: 0 stop, 1 set / 2 go to / 3 clear preset,
  // 10-13 and 15-18 moves at the low byte of `speed`, stopped after
  // durationMs (at most 60000; 0 or less: not stopped), 14 reset (go to
  // preset 31). Other codes send nothing. A move, a stop, a go to preset and
  // a reset replace the pending timed stop. Always 1.
  int SendPTZCmd(int command, int preset, int durationMs, int speed);
  // CCD lens actions (LensAction 5-9): the lens frame, 200 ms (5, 6) or
  // 100 ms (7-9), then three lens stops. Blocks for the wait. Other actions
  // send nothing. Always 1.
  int Send_IR_CCD_Cmd(int action, int);

  // Preset frames of the head with n = preset. Set returns the write's
  // result (0 with the port closed, else 1). Go to cancels a pending stop.
  int PZTSetPresetAddr(unsigned char preset, int);
  void PZTClearPresetAddr(unsigned char preset, int);
  void PZTGotoPresetAddr(unsigned char preset, int);

  // Serial port number of the head and the lens.
  static int ms_ptz_ccd_com_port;

  CPTZControl(const CPTZControl&) = delete;
  CPTZControl& operator=(const CPTZControl&) = delete;

 private:
  friend struct PTZControlTestPeer;
  using Clock = std::chrono::steady_clock;

  CPTZControl();
  ~CPTZControl();

  // Worker body: waits for a pending stop, sleeps until its deadline (woken
  // early by a newer command or by shutdown), writes two head stops; on
  // shutdown writes two last stops and ends.
  void AutoStopThread();
  // Caller holds m_lock.
  void _ScheduleStop(int delayMs);
  void _CancelStop();
  // Frame, wait (without the lock), three lens stops. Takes m_lock.
  void _LensTimed(const unsigned char* frame, int waitMs);

  plat::Thread m_hThread;
  std::condition_variable m_wake;  // a new stop deadline or shutdown
  int m_nStopDelay;                // last stored stop delay, ms
  int m_bRunning;
  CComIO m_com;

  std::mutex m_lock;  // guards the members above (but m_hThread) and below
  bool m_stopPending;
  Clock::time_point m_stopAt;

  static CPTZControl* pTheCtrl;
};

// Reopens the controller's port on `port`, making the controller if needed;
// `port` stays in CPTZControl::ms_ptz_ccd_com_port. 0 opened, -1 failed.
KV_API int OpenCtrlCom(int port);

// CCD lens actions of the controller (made if needed): zoom tele and zoom
// wide for 200 ms, set and go to lens preset 1 for 100 ms, each followed by
// the lens stop. Each returns -1, also after the frames were sent.
int CCDLensZoomTele();
int CCDLensZoomWide();
int CCDLensPresetSave();
int CCDLensPresetExec();
