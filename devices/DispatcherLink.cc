#include "devices/DispatcherLink.h"

void DispatcherLink::Attach(const std::shared_ptr<FrameDispatcher>& d) {
  plat::MutexLock g(m_Lock);
  m_Dispatcher = d;
}

std::shared_ptr<FrameDispatcher> DispatcherLink::Get() const {
  std::weak_ptr<FrameDispatcher> w;
  {
    plat::MutexLock g(m_Lock);
    w = m_Dispatcher;
  }
  std::shared_ptr<FrameDispatcher> d = w.lock();
  if (!d || FrameDispatcher::Current() != d) return nullptr;
  return d;
}
