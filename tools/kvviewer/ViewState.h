// The desktop container's state line: what the viewer sees, from the
// results of the container's own calls and the times the control painted.
// It knows only what the viewer sees: a relay that lost its station looks
// like a picture that stopped.
//
//   ViewState s;
//   s.Connected(L"127.0.0.2", 9908, L"127.0.0.3", 9905, result, now);  // after connect
//   s.Painted(host.PaintCount(), now);                                  // every tick
//   label = s.Text(now);        // "connected, 25 fps", "no picture for 12 s", ...
//
// Times are milliseconds of any monotonic clock. NOT thread safe except
// the Link functions, which the service's notification threads may call.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

namespace kvviewer {

class ViewState {
 public:
  // Pictures that stop for this long are reported as stopped.
  static constexpr uint64_t kStaleMs = 2000;
  // A link without a picture for this long suggests the station's address.
  static constexpr uint64_t kNoPictureHintMs = 10000;

  // `connect` returned `result` for these addresses (1 connected, 0 refused,
  // -1 an address not set). A 0 while connected changes nothing: the
  // control refuses a second connection and keeps the first.
  void Connected(const std::wstring& relayIp, int relayPort, const std::wstring& stationIp, int stationPort,
                 short result, uint64_t now);
  // ocxVideoStop ran.
  void Stopped();
  // The control's paint count at `now`.
  void Painted(uint64_t paintCount, uint64_t now);
  // The service lost a link and is making it again; made it again; or gave
  // up making it.
  void LinkLost() { link_ = kLinkLost; }
  void LinkRemade() { link_ = kLinkUp; }
  void LinkGaveUp() { link_ = kLinkGaveUp; }

  bool connected() const { return phase_ == Phase::kConnected; }
  std::string Text(uint64_t now) const;

 private:
  enum class Phase { kIdle, kStopped, kAddressMissing, kRefused, kConnected };
  Phase phase_ = Phase::kIdle;
  std::string relay_, station_;
  uint64_t since_ = 0;        // time of the connect
  uint64_t basePaints_ = 0;   // paint count right after the connect
  uint64_t paints_ = 0;       // latest paint count
  uint64_t lastPaintAt_ = 0;  // when the count last moved
  bool havePaints_ = false;
  std::deque<std::pair<uint64_t, uint64_t>> recent_;  // (time, count) of the last 2 s
  enum { kLinkUp, kLinkLost, kLinkGaveUp };
  std::atomic<int> link_{kLinkUp};
};

}  // namespace kvviewer
