// What the headless viewer needs of the thing that shows it a station: the
// viewer control, driven through its dispatch interface.
#pragma once
#include <memory>
#include <string>

#include "tools/kvhost/HostCommon.h"

namespace kvhost {

class ViewerLink {
 public:
  virtual ~ViewerLink() = default;
  // Names relay, station and picture kind ("IR" or "CCD") and connects to
  // the relay. False with the reason when the relay cannot be reached.
  virtual bool Connect(std::string* why) = 0;
  // Drops the connection and blacks out the picture.
  virtual void Disconnect() = 0;
  // The picture has started on the current connection.
  virtual bool PictureStarted() = 0;
  // Pictures the display channel has taken so far.
  virtual unsigned Pictures() = 0;
  // A pan-tilt or lens operation by name: left, right, up, down, near, far,
  // auto. The control's status (1 done, 0 refused, -1 not connected) and
  // its error text.
  virtual int Operate(const std::string& op, std::string* text) = 0;
  // Saves the current picture to `path` through the snapshot dialog.
  virtual bool Snapshot(const std::string& path, std::string* text) = 0;
  // Handles the window messages due within ms.
  virtual void Pump(int ms) = 0;
};

struct ViewerTarget {
  Endpoint relay;
  Endpoint station;
  std::string kind = "IR";
};

// The viewer control, made by its ProgID. Null with the reason when it
// cannot be made.
std::unique_ptr<ViewerLink> MakeControlLink(const ViewerTarget& target, std::string* why);

}  // namespace kvhost
