// A host's own view of a station: a direct link to it with a CCD display
// channel of this process bound to the link, so that the pan-tilt exports
// and the pan-tilt correction, which read this process's channel, act on the
// station's head. The network service must run (client mode, ports 0 will
// do). Not thread safe: one thread uses an object.
#pragma once
#include <cstdint>
#include <string>

#include "imaging/PTZCorrect.h"
#include "tools/kvhost/HostCommon.h"

namespace kvhost {

class StationView {
 public:
  StationView() = default;
  ~StationView();  // closes
  StationView(const StationView&) = delete;
  StationView& operator=(const StationView&) = delete;

  // Connects, binds a new CCD channel to the link and asks for the CCD
  // pictures only. False with the reason.
  bool Open(const Endpoint& station, std::string* why);
  // Unbinds and closes the channel and drops the link.
  void Close();
  int Channel() const { return channel_; }

  // Pictures the channel has decoded so far.
  uint32_t Pictures() const;
  // Waits up to ms for `count` pictures more than now; false on time-out or
  // a stop signal.
  bool WaitPictures(uint32_t count, int ms) const;
  // The current picture saved by the path's extension (SnapChannel).
  bool Snapshot(const std::string& path) const;
  // Where `area` of the reference picture lies in the live picture, as its
  // move from the reference place (GetAreaPoint): right and down positive.
  bool AreaOffset(const std::string& reference, const MatchArea& area, int* dx, int* dy) const;
  // Runs the pan-tilt correction of the channel against one area and waits
  // up to ms for it to end; false on time-out (the task is then ended).
  bool Correct(const std::string& reference, const MatchArea& area, int ms) const;

 private:
  int channel_ = 0;
  int conn_ = -1;
};

}  // namespace kvhost
