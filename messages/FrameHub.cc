// Client list of a sender.
#include "messages/FrameHub.h"

#include <algorithm>

std::atomic<int> ActiveSourceCount{0};
std::atomic<int> CcdSourceFlag{0};
std::atomic<int> UsbIrSourceFlag{0};

namespace {

void StoreSourceCount() {
  ActiveSourceCount.store((CcdSourceFlag.load() ? 1 : 0) + (UsbIrSourceFlag.load() ? 1 : 0));
}

}  // namespace

void SetCcdSourceRunning(bool running) {
  CcdSourceFlag.store(running ? 1 : 0);
  StoreSourceCount();
}

void SetUsbIrSourceRunning(bool running) {
  UsbIrSourceFlag.store(running ? 1 : 0);
  StoreSourceCount();
}

DWORD RunningSourceMask() {
  DWORD mask = (UsbIrSourceFlag.load() ? 0x01u : 0u) | (CcdSourceFlag.load() ? 0x08u : 0u);
  if (mask == 0 && ActiveSourceCount.load() > 0) mask = 0x09u;
  return mask;
}

bool FrameHub::AddClient(_PER_SOCKET_CONTEXT* conn) {
  plat::CsGuard g(m_Lock);
  m_Clients.push_back(Entry{conn, false});
  m_Set.Grow(static_cast<int>(m_Clients.size()));
  return true;
}

bool FrameHub::RemoveClient(_PER_SOCKET_CONTEXT* conn) {
  plat::CsGuard g(m_Lock);
  int live = 0;
  for (Entry& e : m_Clients) {
    if (!e.gone) ++live;
    if (e.conn == conn) e.gone = true;
  }
  m_Set.Shrink(live);
  return true;
}

bool FrameHub::RemoveAllClients() {
  plat::CsGuard g(m_Lock);
  for (Entry& e : m_Clients) e.gone = true;
  m_Set.Shrink(0);
  return true;
}

bool FrameHub::HasClient(_PER_SOCKET_CONTEXT* conn) {
  plat::CsGuard g(m_Lock);
  return std::any_of(m_Clients.begin(), m_Clients.end(), [conn](const Entry& e) { return e.conn == conn; });
}

bool FrameHub::HasLiveClient(_PER_SOCKET_CONTEXT* conn) {
  plat::CsGuard g(m_Lock);
  return std::any_of(m_Clients.begin(), m_Clients.end(),
                     [conn](const Entry& e) { return e.conn == conn && !e.gone; });
}

std::vector<_PER_SOCKET_CONTEXT*> FrameHub::CollectLiveClients(const ClosedTest& isClosed) {
  std::vector<_PER_SOCKET_CONTEXT*> live;
  plat::CsGuard g(m_Lock);
  auto end = std::remove_if(m_Clients.begin(), m_Clients.end(), [&](const Entry& e) {
    return e.gone || e.conn == nullptr || (isClosed && isClosed(e.conn));
  });
  m_Clients.erase(end, m_Clients.end());
  live.reserve(m_Clients.size());
  for (const Entry& e : m_Clients) live.push_back(e.conn);
  return live;
}

size_t FrameHub::EntryCount() {
  plat::CsGuard g(m_Lock);
  return m_Clients.size();
}
