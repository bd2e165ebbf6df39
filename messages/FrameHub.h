// The distribution point of one sender: its client connections and its
// FrameBufferSet. Every connection context holds one; so does the station's
// frame dispatcher.
#pragma once
#include <atomic>
#include <functional>
#include <vector>

#include "messages/CaptureSources.h"
#include "messages/FrameBuffer.h"
#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"

struct _PER_SOCKET_CONTEXT;

class FrameHub {
 public:
  FrameHub() = default;
  ~FrameHub() = default;  // destroys the set
  FrameHub(const FrameHub&) = delete;
  FrameHub& operator=(const FrameHub&) = delete;

  // Appends {conn, connId, not gone}, then grows the set for the entry
  // count. `connId` is the id the connection has as it joins: with the
  // pointer it tells the connection from a later one at the same address.
  // Does not look for an earlier entry: callers test HasClient first.
  bool AddClient(_PER_SOCKET_CONTEXT* conn, int connId);
  // Marks every entry of `conn` gone, then shrinks the set with the number
  // of entries that were live before the call.
  bool RemoveClient(_PER_SOCKET_CONTEXT* conn);
  // Marks every entry gone, then shrinks the set with 0.
  bool RemoveAllClients();
  // Whether any entry, gone or not, names `conn`.
  bool HasClient(_PER_SOCKET_CONTEXT* conn);
  // Whether an entry not marked gone names `conn`.
  bool HasLiveClient(_PER_SOCKET_CONTEXT* conn);

  // Tells whether the connection that joined as {conn, connId} is still
  // live, without reading through `conn`.
  using LiveTest = std::function<bool(_PER_SOCKET_CONTEXT* conn, int connId)>;
  // Marks gone every live entry that `isLive` denies; shrinks the set as
  // RemoveClient does when one was marked. The hub lock is held while
  // `isLive` runs.
  void RemoveClientsIf(const LiveTest& isLive);
  struct Client {
    _PER_SOCKET_CONTEXT* conn;
    int connId;
  };
  // A walk that hands the entries on (a lost link's clients go to the link
  // that replaces it): erases the entries that are gone or that `isLive`
  // denies, and returns the others in list order.
  std::vector<Client> CollectJoined(const LiveTest& isLive);

  // A sender's walk: erases the entries that are gone or whose connection
  // `isClosed` reports closed, and returns the other connections in list
  // order. Only the hub lock is held, also while `isClosed` runs; the
  // caller queues its frames after this returns.
  using ClosedTest = std::function<bool(_PER_SOCKET_CONTEXT*)>;
  std::vector<_PER_SOCKET_CONTEXT*> CollectLiveClients(const ClosedTest& isClosed);

  // Entries in the list, gone ones included.
  size_t EntryCount();
  bool Empty() { return EntryCount() == 0; }

  FrameBufferSet& Set() { return m_Set; }
  plat::CriticalSection& Lock() { return m_Lock; }

 private:
  struct Entry {
    _PER_SOCKET_CONTEXT* conn;
    int connId;
    bool gone;
  };
  FrameBufferSet m_Set;
  plat::CriticalSection m_Lock;
  std::vector<Entry> m_Clients KV_GUARDED_BY(m_Lock);
};
