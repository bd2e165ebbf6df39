// Client list of a sender.
#include "messages/FrameHub.h"

#include <algorithm>

// Two parts share this code: a process-wide word of source bits that capture code switches on and
// off, and the client list of each hub. Removing a client only marks its entries gone;
// CollectLiveClients erases them on the next send walk. The list methods take the hub lock
// themselves.
std::atomic<DWORD> CaptureSourceFlags{0};
const SourceCount ActiveSourceCount{};

int SourceCount::load() const {
  DWORD flags = CaptureSourceFlags.load();
  return ((flags & kUsbIrSourceBit) ? 1 : 0) + ((flags & kCcdSourceBit) ? 1 : 0);
}

namespace {
void SetSourceBit(DWORD bit, bool running) {
  // The atomic or/and changes one bit in a single step, so two threads switching different sources
  // cannot lose each other's update.
  if (running)
    CaptureSourceFlags.fetch_or(bit);
  else
    CaptureSourceFlags.fetch_and(~bit);
}
}  // namespace

void SetCcdSourceRunning(bool running) { SetSourceBit(kCcdSourceBit, running); }
void SetUsbIrSourceRunning(bool running) { SetSourceBit(kUsbIrSourceBit, running); }

DWORD RunningSourceMask() { return CaptureSourceFlags.load() & (kUsbIrSourceBit | kCcdSourceBit); }

bool FrameHub::AddClient(_PER_SOCKET_CONTEXT* conn, int connId) {
  plat::CsGuard g(m_Lock);
  m_Clients.push_back(Entry{conn, connId, false});
  m_Set.Grow(static_cast<int>(m_Clients.size()));
  return true;
}

bool FrameHub::RemoveClient(_PER_SOCKET_CONTEXT* conn) {
  plat::CsGuard g(m_Lock);
  int live = 0;
  // The live test comes before the marking, so the entry being removed still counts: three live
  // entries with one removed give Shrink 3.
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

void FrameHub::RemoveClientsIf(const LiveTest& isLive) {
  plat::CsGuard g(m_Lock);
  int live = 0;
  bool marked = false;
  for (Entry& e : m_Clients) {
    if (e.gone) continue;
    ++live;
    if (!isLive(e.conn, e.connId)) e.gone = marked = true;
  }
  if (marked) m_Set.Shrink(live);
}

std::vector<FrameHub::Client> FrameHub::CollectJoined(const LiveTest& isLive) {
  std::vector<Client> joined;
  plat::CsGuard g(m_Lock);
  auto end = std::remove_if(m_Clients.begin(), m_Clients.end(),
                            [&](const Entry& e) { return e.gone || !isLive(e.conn, e.connId); });
  m_Clients.erase(end, m_Clients.end());
  joined.reserve(m_Clients.size());
  for (const Entry& e : m_Clients) joined.push_back(Client{e.conn, e.connId});
  return joined;
}

std::vector<_PER_SOCKET_CONTEXT*> FrameHub::CollectLiveClients(const ClosedTest& isClosed) {
  std::vector<_PER_SOCKET_CONTEXT*> live;
  plat::CsGuard g(m_Lock);
  // The tests run left to right, so isClosed is not called for gone or null entries, and an empty
  // isClosed closes none.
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
