// The station's frame dispatcher.
#include "messages/FrameDispatcher.h"
#include "messages/FrameDispatcherTest.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kvtool/CLogger.h"
#include "kvtool/FFmpegH264.h"
#include "platform/CompletionPort.h"
#include "platform/MmTimer.h"
#include "platform/Tick.h"

namespace {

std::mutex g_instanceMutex;
std::shared_ptr<FrameDispatcher> g_instance;
std::atomic<FrameDispatcher::MadeHook> g_madeHook{nullptr};

void TimerProc(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  reinterpret_cast<FrameDispatcher*>(user)->OnTimer();
}

}  // namespace

// Instance ---------------------------------------------------------------------

std::shared_ptr<FrameDispatcher> FrameDispatcher::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!g_instance) {
    FrameDispatcher* d = new (std::nothrow) FrameDispatcher();
    if (d == nullptr) return nullptr;
    if (d->m_pOutput == nullptr) {
      delete d;
      return nullptr;
    }
    g_instance.reset(d);
    if (MadeHook hook = g_madeHook.load()) hook(*d);
  }
  return g_instance;
}

void FrameDispatcher::SetMadeHook(MadeHook hook) { g_madeHook.store(hook); }

void FrameDispatcher::AttachEngine(CIOCP* engine, const EngineCalls& calls) {
  m_fnIsClosed.store(calls.isClosed);
  m_fnSendFrame.store(calls.sendFrame);
  m_fnShowMessage.store(calls.showMessage);
  m_Hub.Set().SetEngine(engine);
}

void FrameDispatcher::ForgetEngine() {
  plat::CsGuard pass(m_SendPass);
  m_Hub.Set().SetEngine(nullptr);
  m_Hub.RemoveAllClients();
}

std::shared_ptr<FrameDispatcher> FrameDispatcher::Current() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  return g_instance;
}

void FrameDispatcher::DestroyInstance() {
  std::shared_ptr<FrameDispatcher> d;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    d.swap(g_instance);
  }
  if (d) d->Stop();
}

// Life -----------------------------------------------------------------------

FrameDispatcher::FrameDispatcher() {
  m_pOutput = new (std::nothrow) uint8_t[kOutputSize];
  for (FrameBuffer*& slot : m_Slots) {
    slot = new (std::nothrow) FrameBuffer();
    if (slot == nullptr) continue;
    slot->SetOwner(&m_Hub.Set());
    slot->Prepare(kSlotMask);
  }
  plat::CsGuard g(m_RingLock);
  AdvanceWriteLocked();
}

FrameDispatcher::~FrameDispatcher() {
  Stop();
  {
    plat::CsGuard g(m_RingLock);
    m_EncoderQueue.clear();
    m_pCurrent = nullptr;
  }
  for (FrameBuffer*& slot : m_Slots) {
    FrameBuffer::Dispose(slot);  // a slot still queued goes with its last use
    slot = nullptr;
  }
  delete[] m_pOutput;
}

int FrameDispatcher::Start() {
  std::lock_guard<std::mutex> lock(m_StartStop);
  if (m_TimerId.load() != 0) return 0;
  plat::MmTimeCaps caps{};
  m_PeriodRaised = false;
  m_TimerResolution = 1;
  if (plat::MmTimeGetDevCaps(&caps) == plat::kTimerNoError) {
    m_TimerResolution = std::min(std::max(caps.periodMin, 1u), caps.periodMax);
    m_PeriodRaised = plat::MmTimeBeginPeriod(m_TimerResolution) == plat::kTimerNoError;
  }
  // A thread that ended on its own (failed wait) is joined before a new one.
  if (m_SendThread.Joinable() && !m_StopEvent.IsSet()) {
    m_StopEvent.Set();
    m_SendThread.Join();
  }
  m_StopEvent.Reset();
  if (!m_SendThread.Joinable()) m_SendThread.Start("SendThread", [this] { SendThreadMain(); });
  uint32_t id = plat::MmTimeSetEvent(kTimerPeriod, m_TimerResolution, TimerProc, reinterpret_cast<uintptr_t>(this),
                                     plat::kTimePeriodic);
  if (id == 0) {
    // Without a timer nothing would stop the thread: take it down again.
    m_StopEvent.Set();
    m_SendThread.Join();
    m_StopEvent.Reset();
    if (m_PeriodRaised) plat::MmTimeEndPeriod(m_TimerResolution);
    m_PeriodRaised = false;
    return 0;
  }
  m_TimerId.store(id);
  return 0;
}

int FrameDispatcher::Stop() {
  std::lock_guard<std::mutex> lock(m_StartStop);
  uint32_t id = m_TimerId.load();
  if (id == 0) return 0;
  plat::MmTimeKillEvent(id);
  if (m_PeriodRaised) plat::MmTimeEndPeriod(m_TimerResolution);
  m_PeriodRaised = false;
  m_StopEvent.Set();
  m_SendThread.Join();
  m_Hub.RemoveAllClients();
  m_TimerId.store(0);
  m_FrameEvent.Reset();
  m_StopEvent.Reset();
  return 0;
}

void FrameDispatcherTest::SetEncoder(FrameDispatcher& d, EncodeFn fn) {
  plat::CsGuard g(d.m_RingLock);
  d.m_EncodeForTest = std::move(fn);
}

void FrameDispatcherTest::SetIdleHook(FrameDispatcher& d, std::function<void()> fn) {
  d.m_IdleHookForTest = std::move(fn);
}

// Ring -----------------------------------------------------------------------

void FrameDispatcher::AdvanceWriteLocked() {
  // The slot left behind waits only for the producers that have delivered
  // into it; the others will never come for it.
  if (m_pCurrent != nullptr) {
    DWORD flags = m_pCurrent->m_ProducerFlags.load();
    DWORD keep = m_pCurrent->DoneMask();
    if (flags & kProducerRawIR) keep |= 0x01;
    if (flags & kProducerCCD) keep |= 0x08;
    m_pCurrent->m_WantedMask &= keep;
  }
  int w = (m_Write + 1) % kSlotCount;
  if (w == m_Read) w = (w + kSlotCount - 1) % kSlotCount;
  m_Write = w;
  FrameBuffer* slot = m_Slots[w];
  if (slot != nullptr && slot->UseCount() > 0) {
    // Still queued on a connection: not rewritten under its sends. A fresh
    // slot takes its place; the old one goes with its last use.
    m_EncoderQueue.erase(std::remove(m_EncoderQueue.begin(), m_EncoderQueue.end(), slot), m_EncoderQueue.end());
    FrameBuffer* fresh = new (std::nothrow) FrameBuffer();
    if (fresh != nullptr) {
      fresh->SetOwner(&m_Hub.Set());
      fresh->Prepare(kSlotMask);  // both section buffers, as every slot has
    }
    FrameBuffer::Dispose(slot);
    if (m_pLastSent == slot) m_pLastSent = nullptr;
    m_Slots[w] = slot = fresh;
  }
  m_pCurrent = slot;
  if (slot != nullptr) {
    // Its old picture, if the encoder still owes one, is no longer wanted.
    m_EncoderQueue.erase(std::remove(m_EncoderQueue.begin(), m_EncoderQueue.end(), slot), m_EncoderQueue.end());
    slot->Prepare(RunningSourceMask());
  }
}

void FrameDispatcher::ReleaseEncoderQueueLocked() {
  // The CCD capture has stopped: the slots still waiting for the encoder go
  // without their picture.
  if (m_EncoderQueue.empty() || (RunningSourceMask() & 0x08)) return;
  for (FrameBuffer* q : m_EncoderQueue) q->MarkSectionDone(3);
  m_EncoderQueue.clear();
}

FrameDispatcher::SlotState FrameDispatcher::SlotStateLocked(FrameBuffer* s) {
  DWORD done = s->DoneMask();
  if (done != 0 && done == s->m_WantedMask) return SlotState::kComplete;
  // Read again: a producer that came meanwhile makes the slot wait.
  if (s != m_pCurrent && s->m_WantedMask == 0) return SlotState::kAbandoned;
  return SlotState::kWaiting;
}

void FrameDispatcher::AdvanceReadLocked() {
  // Never onto the writer's slot: the reader stays where it is, also at -1
  // (slot 0), rather than stepping back to the far end of the ring.
  int r = (m_Read + 1) % kSlotCount;
  if (r == m_Write) return;
  m_Read = r;
}

FrameBuffer* FrameDispatcher::CurrentSlot() {
  plat::CsGuard g(m_RingLock);
  return m_pCurrent;
}

int FrameDispatcher::ReadIndex() {
  plat::CsGuard g(m_RingLock);
  return m_Read;
}

int FrameDispatcher::WriteIndex() {
  plat::CsGuard g(m_RingLock);
  return m_Write;
}

FrameBuffer* FrameDispatcher::LastSentSlot() {
  plat::CsGuard g(m_RingLock);
  return m_pLastSent;
}

FrameBuffer* FrameDispatcher::SlotAt(int index) {
  plat::CsGuard g(m_RingLock);
  return index >= 0 && index < kSlotCount ? m_Slots[index] : nullptr;
}

// Timer ----------------------------------------------------------------------

void FrameDispatcher::OnTimer() {
  {
    plat::CsGuard g(m_RingLock);
    if (m_pCurrent == nullptr || m_pCurrent->m_ProducerCount.load() >= ActiveSourceCount.load())
      AdvanceWriteLocked();
    ReleaseEncoderQueueLocked();
  }
  uint32_t now = plat::GetTickCount();
  uint32_t last = m_LastSignal.load();
  if (last == 0) {
    m_LastSignal.store(now);
  } else if (now - last < kMinInterval) {
    return;
  }
  if (m_FrameEvent.IsSet()) return;
  m_CcdReady.exchange(1);
  m_IrReady.exchange(1);
  m_LastSignal.store(now);
  m_FrameEvent.Set();
}

// Producers ------------------------------------------------------------------

bool FrameDispatcher::PushAdFrame(const uint8_t* raw, int length, float value) {
  if (m_IrReady.exchange(0) != 1) return true;
  FrameBuffer* slot = CurrentSlot();
  if (slot == nullptr) return false;
  if (slot->m_ProducerFlags.fetch_or(kProducerRawIR) & kProducerRawIR) return false;
  ++slot->m_ProducerCount;
  // A frame delivered makes its slot want it, whatever ran when it began.
  slot->m_WantedMask |= 0x01;
  slot->ClearSection(0);
  if (slot->m_WantedMask & 0x01) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    slot->SetIrSection(raw, length, m_Hub.Set().GetLZW(), bits);
  }
  return true;
}

int FrameDispatcher::Encode(const uint8_t* in, int length) {
  EncodeFn hook;
  {
    plat::CsGuard g(m_RingLock);
    hook = m_EncodeForTest;
  }
  if (hook) return hook(in, length, m_pOutput);
  CFFmpeg_H264* enc = m_Hub.Set().GetCcdEncoder();
  if (enc == nullptr) return CFFmpeg_H264::kEnCodeFailed;
  int outLen = 0;
  int r = enc->EnCode(in, length, m_pOutput, &outLen);
  return r < 0 ? r : outLen;
}

bool FrameDispatcher::PushCcdFrame(const uint8_t* window, int length) {
  if (m_CcdReady.exchange(0) != 1) return true;
  FrameBuffer* slot = CurrentSlot();
  if (slot == nullptr) return false;
  if (slot->m_ProducerFlags.fetch_or(kProducerCCD) & kProducerCCD) return false;
  ++slot->m_ProducerCount;
  {
    plat::CsGuard g(m_RingLock);
    slot->m_WantedMask |= 0x08;
    m_EncoderQueue.push_back(slot);
  }
  m_OutputLen = Encode(window, length);
  if (m_OutputLen == 0) return true;  // not yet: the slot waits in the queue
  plat::CsGuard g(m_RingLock);
  if (m_OutputLen < 0) {
    // No picture will come for this slot (a failure), or for the oldest
    // one (its frame was dropped): that slot goes without section 8, so
    // later pictures stay with their own slots.
    auto it = m_OutputLen == CFFmpeg_H264::kEnCodeDropped
                  ? m_EncoderQueue.begin()
                  : std::find(m_EncoderQueue.begin(), m_EncoderQueue.end(), slot);
    if (it != m_EncoderQueue.end()) {
      FrameBuffer* gone = *it;
      m_EncoderQueue.erase(it);
      gone->ClearSection(3);
      gone->MarkSectionDone(3);
    }
    if (m_OutputLen != CFFmpeg_H264::kEnCodeDropped && !m_bEncodeFailLogged) {
      m_bEncodeFailLogged = true;
      CLogger::Error(L"%s() line %d:CCD图像编码失败，代码：%d", L"FrameDispatcher::PushCcdFrame", __LINE__,
                     m_OutputLen);
    }
    return true;
  }
  m_bEncodeFailLogged = false;
  if (m_EncoderQueue.empty()) return true;
  FrameBuffer* oldest = m_EncoderQueue.front();
  m_EncoderQueue.pop_front();
  oldest->ClearSection(3);
  if (oldest->m_WantedMask & 0x08) {
    // A picture the section cannot hold still completes the slot.
    if (oldest->SetSection8(m_pOutput, m_OutputLen) == 0) oldest->MarkSectionDone(3);
  }
  return true;
}

// Sending --------------------------------------------------------------------

void FrameDispatcher::SendPeriod() {
  SendSlot();
  m_FrameEvent.Reset();
}

void FrameDispatcher::SendSlot() {
  plat::CsGuard pass(m_SendPass);
  FrameBuffer* slot = nullptr;
  std::vector<_PER_SOCKET_CONTEXT*> clients;
  {
    plat::CsGuard g(m_RingLock);
    for (int guard = 0; guard <= kSlotCount && slot == nullptr; ++guard) {
      FrameBuffer* s = m_Slots[m_Read < 0 ? 0 : m_Read];
      if (s == nullptr) break;
      const SlotState state = SlotStateLocked(s);
      if (state == SlotState::kComplete) {
        // A slot sent again while earlier sends are queued stays as it is.
        if (s->UseCount() <= 0) s->Finish();
        AdvanceReadLocked();
        slot = s;
        break;
      }
      if (state == SlotState::kWaiting) break;
      int before = m_Read;
      AdvanceReadLocked();
      if (m_Read == before) break;
    }
    if (slot == nullptr || slot->TotalSize() <= static_cast<DWORD>(kFrameHeaderSize)) return;
    m_pLastSent = slot;
    auto isClosed = m_fnIsClosed.load();
    clients = m_Hub.CollectLiveClients([isClosed](_PER_SOCKET_CONTEXT* c) { return isClosed && isClosed(c); });
    // One use per client now, and one for this thread until all are queued,
    // so that the writer never resets the slot under a send.
    for (size_t i = 0; i <= clients.size(); ++i) slot->AddUse();
  }
  CIOCP* engine = m_Hub.Set().GetEngine();
  auto sendFrame = m_fnSendFrame.load();
  {
    // One worker wakes for the completions of the whole round.
    plat::WakeBatch batch;
    for (_PER_SOCKET_CONTEXT* c : clients) {
      if (engine != nullptr && sendFrame != nullptr)
        sendFrame(engine, c, slot);
      else
        slot->ReleaseUse();
    }
  }
  m_Hub.Set().EndRound();
  slot->ReleaseUse();
}

void FrameDispatcher::SendThreadMain() {
  plat::Event* events[2] = {&m_StopEvent, &m_FrameEvent};
  for (;;) {
    if (m_IdleHookForTest) m_IdleHookForTest();
    // The stop event comes first: with both set, the stop wins.
    uint32_t r = plat::WaitForMultiple(events, 2, false, plat::kInfinite);
    if (r == plat::kWaitObject0 || m_StopEvent.IsSet()) {
      CLogger::Trace(L"%s() line %d:发送线程退出", L"SendThread", __LINE__);
      plat::CsGuard pass(m_SendPass);
      CIOCP* engine = m_Hub.Set().GetEngine();
      auto showMessage = m_fnShowMessage.load();
      if (engine != nullptr && showMessage != nullptr) showMessage(engine, L"发送线程退出");
      return;
    }
    if (r != plat::kWaitObject0 + 1) return;  // the wait failed
    SendPeriod();
  }
}
