// A capture source's hold on the frame dispatcher it was attached to. It
// does not keep the dispatcher alive: once NetStopDispatch has let go of it,
// a frame that arrives reaches nothing, also while another thread still
// holds the old dispatcher.
#pragma once
#include <memory>

#include "messages/FrameDispatcher.h"
#include "platform/Sync.h"

class DispatcherLink {
 public:
  // Host threads.
  void Attach(const std::shared_ptr<FrameDispatcher>& d);
  // The attached dispatcher while it is still the process's current one,
  // else null. Any thread; the result keeps it alive during the push.
  std::shared_ptr<FrameDispatcher> Get() const;

 private:
  mutable plat::Mutex m_Lock;  // never held across a push
  std::weak_ptr<FrameDispatcher> m_Dispatcher KV_GUARDED_BY(m_Lock);
};
