#include "tools/kvhost/StationView.h"

#include <algorithm>

#include "pelidor/Pelidor.h"
#include "platform/Text.h"
#include "service/NetExports.h"

namespace kvhost {

namespace {
constexpr int kCcdSection = 0x08;  // the sections this view takes: CCD pictures
}  // namespace

StationView::~StationView() { Close(); }

bool StationView::Open(const Endpoint& station, std::string* why) {
  Close();
  channel_ = CreateChannel(kPelidorKindCcdPicture, 15, 0);
  if (channel_ <= 0) {
    channel_ = 0;
    *why = "no display channel";
    return false;
  }
  conn_ = NetConnect(plat::Utf8ToWide(station.ip).c_str(), station.port);
  if (conn_ == -1) {
    *why = "cannot connect to the station " + station.Text();
    Close();
    return false;
  }
  BindChannelToConn(channel_, conn_);
  NetSetConnParam(conn_, kCcdSection);
  return true;
}

void StationView::Close() {
  if (channel_ > 0) BindChannelToConn(channel_, -1);
  if (conn_ != -1) NetDisconnect(conn_);
  if (channel_ > 0) CloseChannel(channel_);
  channel_ = 0;
  conn_ = -1;
}

uint32_t StationView::Pictures() const {
  PelidorChannelInfo info{};
  return GetChannelInfo(channel_, &info) == 0 ? info.pictureCount : 0;
}

bool StationView::WaitPictures(uint32_t count, int ms) const {
  const uint32_t want = Pictures() + count;
  const int64_t until = NowMs() + ms;
  while (Pictures() < want) {
    if (NowMs() >= until || StopSignal::Wait(10)) return false;
  }
  return true;
}

bool StationView::Snapshot(const std::string& path) const {
  return SnapChannel(channel_, plat::Utf8ToWide(path).c_str()) == 0;
}

bool StationView::AreaOffset(const std::string& reference, const MatchArea& area, int* dx, int* dy) const {
  MatchArea found{};
  if (GetAreaPoint(plat::Utf8ToWide(reference).c_str(), &area, channel_, &found, 1) != 0) return false;
  *dx = found.x1 - area.x1;
  *dy = std::min(found.y1, found.y2) - std::min(area.y1, area.y2);
  return true;
}

bool StationView::Correct(const std::string& reference, const MatchArea& area, int ms) const {
  const MatchArea unused{0, 0, 0, 0};
  PTZCorrect(plat::Utf8ToWide(reference).c_str(), area, unused, unused, channel_);
  const int64_t until = NowMs() + ms;
  while (GetPTZCorrectState(channel_) != 0) {
    if (NowMs() >= until || StopSignal::Wait(20)) {
      EndPTZCorrect(channel_);
      return false;
    }
  }
  return true;
}

}  // namespace kvhost
