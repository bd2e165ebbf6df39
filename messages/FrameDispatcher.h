// The station's frame source: the capture threads hand it raw IR frames and
// CCD view windows, it fills a ring of 250 slots, and "SendThread" queues
// every completed slot to every client of its hub, at most once per 55 ms.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "messages/FrameBuffer.h"
#include "messages/FrameHub.h"
#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"

class FrameDispatcher {
 public:
  static constexpr int kSlotCount = 250;
  static constexpr uint32_t kTimerPeriod = 8;   // ms
  static constexpr uint32_t kMinInterval = 55;  // ms between periods
  static constexpr int kOutputSize = 102400;
  static constexpr DWORD kSlotMask = 0x09;      // sections 2 and 8

  // The process-wide dispatcher, made on first use (null when it cannot be
  // made). Holding the pointer keeps the object alive.
  static std::shared_ptr<FrameDispatcher> GetInstance();
  // The current dispatcher without making one; null when none.
  static std::shared_ptr<FrameDispatcher> Current();
  // Stops the dispatcher and lets go of it; a later GetInstance makes a new
  // one. It is freed once no thread holds it any more. Host thread.
  static void DestroyInstance();
  // Runs for every dispatcher GetInstance makes, before any caller gets it
  // (the network service gives it its engine). Set it before the first use.
  using MadeHook = void (*)(FrameDispatcher& made);
  static void SetMadeHook(MadeHook hook);

  FrameDispatcher();
  ~FrameDispatcher();  // stops first
  FrameDispatcher(const FrameDispatcher&) = delete;
  FrameDispatcher& operator=(const FrameDispatcher&) = delete;

  // Timer and "SendThread". Both return 0. Host thread.
  int Start();
  int Stop();
  bool IsRunning() const { return m_TimerId.load() != 0; }

  // The producers' one way in; capture threads reach it through their
  // DispatcherLink (devices/DispatcherLink.h), which keeps no dispatcher
  // alive. False when the slot refused the frame.
  // USB IR channel's thread: one raw frame per period goes into section 2.
  bool PushAdFrame(const uint8_t* raw, int length, float value);
  // Capture thread: one 384 x 288 YUY2 window per period, H.264 for section 8.
  bool PushCcdFrame(const uint8_t* window, int length);

  // The station's clients. Its set holds the codec, the CCD encoder and the
  // engine that sends.
  FrameHub& GetHub() { return m_Hub; }
  // The engine calls a send pass makes. The engine's library gives them
  // (engine/DispatcherCalls.h), so this library does not link the engine.
  struct EngineCalls {
    bool (*isClosed)(_PER_SOCKET_CONTEXT* conn) = nullptr;
    void (*sendFrame)(CIOCP* engine, _PER_SOCKET_CONTEXT* conn, FrameBuffer* slot) = nullptr;
    void (*showMessage)(CIOCP* engine, const wchar_t* text) = nullptr;
  };
  // Gives the hub's set the engine that sends, with the calls that reach it.
  // Host thread, or the made hook.
  void AttachEngine(CIOCP* engine, const EngineCalls& calls);
  // The engine is going (library unload): waits for a send pass in
  // progress, then lets go of the engine and marks every client gone. The
  // timer and "SendThread" go on running and send nothing.
  void ForgetEngine();

  // One tick of the 8 ms timer (timer thread).
  void OnTimer();
  // One period of "SendThread": send the slot at the read index when it is
  // complete, then reset the frame event. Sending thread (tests call it
  // with the timer stopped).
  void SendPeriod();

  // Ring state (tests and diagnostics).
  int ReadIndex();
  int WriteIndex();
  FrameBuffer* SlotAt(int index);
  // The slot the last period sent, null before the first.
  FrameBuffer* LastSentSlot();
  bool FrameEventSet() const { return m_FrameEvent.IsSet(); }
  bool StopEventSet() const { return m_StopEvent.IsSet(); }
 private:
  friend class FrameDispatcherTest;  // messages/FrameDispatcherTest.h
  using EncodeFn = std::function<int(const uint8_t* in, int length, uint8_t* out)>;

  void AdvanceWriteLocked() KV_REQUIRES(m_RingLock);
  void AdvanceReadLocked() KV_REQUIRES(m_RingLock);
  void ReleaseEncoderQueueLocked() KV_REQUIRES(m_RingLock);
  // Where a slot at the read index stands: complete when it wants a section
  // and every section it wants is done; abandoned when it wants none and the
  // writer has left it (passed over); else it waits for its producers.
  enum class SlotState { kWaiting, kComplete, kAbandoned };
  SlotState SlotStateLocked(FrameBuffer* s) KV_REQUIRES(m_RingLock);
  FrameBuffer* CurrentSlot();
  void SendThreadMain();
  void SendSlot();
  int Encode(const uint8_t* in, int length);

  FrameHub m_Hub;
  FrameBuffer* m_Slots[kSlotCount] = {};
  plat::CriticalSection m_RingLock;  // indices, current slot, slot masks, encoder queue
  int m_Read KV_GUARDED_BY(m_RingLock) = -1;
  int m_Write KV_GUARDED_BY(m_RingLock) = -1;
  FrameBuffer* m_pCurrent KV_GUARDED_BY(m_RingLock) = nullptr;
  std::deque<FrameBuffer*> m_EncoderQueue KV_GUARDED_BY(m_RingLock);
  std::atomic<uint32_t> m_TimerId{0};
  uint32_t m_TimerResolution = 1;
  bool m_PeriodRaised = false;
  uint8_t* m_pOutput = nullptr;
  int m_OutputLen = 0;
  bool m_bEncodeFailLogged KV_GUARDED_BY(m_RingLock) = false;  // until the next picture
  std::atomic<int32_t> m_CcdReady{1};
  std::atomic<int32_t> m_IrReady{1};
  plat::Thread m_SendThread;
  plat::Event m_FrameEvent{true, false};
  plat::Event m_StopEvent{true, false};
  std::atomic<uint32_t> m_LastSignal{0};
  EncodeFn m_EncodeForTest KV_GUARDED_BY(m_RingLock);
  std::function<void()> m_IdleHookForTest;
  FrameBuffer* m_pLastSent KV_GUARDED_BY(m_RingLock) = nullptr;
  std::mutex m_StartStop;
  plat::CriticalSection m_SendPass;  // held for one period's queueing
  // Stored before the set's engine, read after it: whoever sees the engine
  // sees its calls.
  std::atomic<bool (*)(_PER_SOCKET_CONTEXT*)> m_fnIsClosed{nullptr};
  std::atomic<void (*)(CIOCP*, _PER_SOCKET_CONTEXT*, FrameBuffer*)> m_fnSendFrame{nullptr};
  std::atomic<void (*)(CIOCP*, const wchar_t*)> m_fnShowMessage{nullptr};
};
