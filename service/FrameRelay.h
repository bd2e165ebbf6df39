// Frame relay: a frame packet received on a station link is re-sent to the
// viewers joined to that link's hub, with the multi-view section only.
#pragma once
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class CIOCP;
class CNetService;
struct _PER_SOCKET_CONTEXT;

// The sections of one received frame packet, by type: where each lies in
// the engine's body. Only sections that lie inside the body are recorded; a
// later entry of a type replaces the earlier one.
struct FrameSectionTable {
  struct Section {
    const uint8_t* start = nullptr;  // the type byte
    int length = 0;                  // 4 leading bytes included
    bool present = false;
  };
  Section sections[256];

  void Record(uint8_t type, const uint8_t* start, int length) {
    sections[type] = Section{start, length, true};
  }
  const Section* Find(uint8_t type) const {
    return sections[type].present ? &sections[type] : nullptr;
  }
};

// Canvas of a built multi-view section: 384 x 576 pixels of 4 bytes.
constexpr int kMultiViewWidth = 384;
constexpr int kMultiViewHeight = 576;
constexpr int kMultiViewSlotRows = 288;  // rows a missing view keeps
constexpr int64_t kMultiViewCanvasBytes = int64_t{kMultiViewWidth} * kMultiViewHeight * 4;

// Re-sends the packet to every live viewer of the link's hub: one frame
// buffer per distinct ConnParam, section 9 for the viewers that want it
// (the station's own section 9, else one built from the relay's channels of
// the link). Erases gone and closed entries first. Station link's receiving
// thread; the hub lock is held only for the walk of the client list.
void RelayFramePacket(CNetService* svc, _PER_SOCKET_CONTEXT* link, const FrameSectionTable& table);

// A section 9 (without its 4 leading bytes) made from the pictures of the
// link's first FrameKind-1 and FrameKind-4 channels, in the link set's
// multi-view output buffer: view count, view records, the encoded canvas.
// Canvas rows lie at the widest view's stride; a view that does not fit the
// canvas is left out. Takes the set's picture lock, then its output lock,
// and the service lock for each channel copy. Link's receiving thread.
void BuildMultiViewSection(CNetService* svc, _PER_SOCKET_CONTEXT* link, const uint8_t** data,
                           int* length);

// The connections on the live list, copied under the connected-list lock
// and read after it: a context that leaves the list stays allocated until
// its deferred release, as ASendToClient's targets do. The lock is held for
// the copy of the pointers alone, so that joins, accepts and closes do not
// queue behind a walk of every connection.
std::vector<_PER_SOCKET_CONTEXT*> ListedConnections(CIOCP& engine);

// Marks `viewer` gone in the hub of every live connection and of every lost
// link waiting for reconnection, but `keep` (null: every one). Copies the
// live list (ListedConnections) and takes those hub locks with no engine
// lock held; then takes the reconnect-list lock with hub locks under it (a
// waiting link may be freed once off that list). Queues nothing. Runs before
// a viewer joins another station.
void LeaveOtherHubs(CIOCP& engine, _PER_SOCKET_CONTEXT* viewer, _PER_SOCKET_CONTEXT* keep);

// The live connections, each with its id: the pair a hub entry must match
// to stand for a connection that is still there. Takes the connected-list
// lock.
using LiveConnSet = std::set<std::pair<const _PER_SOCKET_CONTEXT*, int>>;
LiveConnSet LiveConnections(CIOCP& engine);
// Marks gone, in the hub of every lost link waiting for reconnection, each
// entry that no live connection matches: a viewer that closed while its
// station was away. Takes the reconnect-list lock, then the connected-list
// lock, one after the other, then the hub locks; queues nothing.
// Housekeeping thread, with no engine lock held (the only thread that frees
// a waiting link, so those it collected stay allocated meanwhile).
void LeaveWaitingLinks(CIOCP& engine);
