#include "tools/kvviewer/ViewState.h"

#include <cmath>

#include "platform/Text.h"

namespace kvviewer {
namespace {

constexpr uint64_t kRateWindowMs = 2000;
// Paints that the connect itself causes (its overlay, the repaint) before
// any picture arrives.
constexpr uint64_t kPaintsBeforePicture = 3;

std::string Seconds(uint64_t ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

void ViewState::Connected(const std::wstring& relayIp, int relayPort, const std::wstring& stationIp, int stationPort,
                          short result, uint64_t now) {
  if (result == 0 && phase_ == Phase::kConnected) return;
  relay_ = plat::WideToUtf8(relayIp) + ":" + std::to_string(relayPort);
  station_ = plat::WideToUtf8(stationIp) + ":" + std::to_string(stationPort);
  phase_ = result == 1 ? Phase::kConnected : result == 0 ? Phase::kRefused : Phase::kAddressMissing;
  since_ = now;
  basePaints_ = paints_;
  recent_.clear();
  link_ = kLinkUp;
}

void ViewState::Stopped() {
  phase_ = Phase::kStopped;
  link_ = kLinkUp;
}

void ViewState::Painted(uint64_t paintCount, uint64_t now) {
  if (!havePaints_ || paintCount != paints_) {
    // Pictures that come back after a pause are counted from their return.
    if (havePaints_ && now - lastPaintAt_ >= kStaleMs) recent_.clear();
    if (havePaints_) lastPaintAt_ = now;
    paints_ = paintCount;
    havePaints_ = true;
  }
  recent_.emplace_back(now, paintCount);
  while (recent_.size() > 1 && recent_.front().first + kRateWindowMs < now) recent_.pop_front();
}

std::string ViewState::Text(uint64_t now) const {
  switch (phase_) {
    case Phase::kIdle:
      return "not connected; enter the relay and the station, then connect";
    case Phase::kStopped:
      return "video stopped; connect to watch again";
    case Phase::kAddressMissing:
      return "connect refused: the relay's or the station's address is not set; fill in both, then connect";
    case Phase::kRefused:
      return "connect refused: no relay answers at " + relay_ +
             "; start the relay or correct its address, then connect again";
    case Phase::kConnected:
      break;
  }
  const int link = link_;
  const std::string lost = link == kLinkLost     ? "; the link to the relay was lost, reconnecting"
                           : link == kLinkGaveUp ? "; the link to the relay was lost and not made again; connect again"
                                                 : "";
  if (paints_ < basePaints_ + kPaintsBeforePicture) {
    const uint64_t waited = now - since_;
    if (waited < kNoPictureHintMs) return "connected to the relay " + relay_ + ", waiting for the picture" + lost;
    return "connected to the relay " + relay_ + ", no picture for " + Seconds(waited) + "; is the station " + station_ +
           " linked to this relay? Check its address, then connect again" + lost;
  }
  const uint64_t quiet = now - lastPaintAt_;
  if (quiet >= kStaleMs) return "no picture for " + Seconds(quiet) + lost;
  double fps = 0;
  if (recent_.size() >= 2) {
    const auto& a = recent_.front();
    const auto& b = recent_.back();
    if (b.first > a.first) fps = double(b.second - a.second) * 1000.0 / double(b.first - a.first);
  }
  return "connected, " + std::to_string(std::lround(fps)) + " fps";
}

}  // namespace kvviewer
