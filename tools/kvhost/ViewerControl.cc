// The viewer control as the headless viewer uses it.
#include <cstdio>
#include <string>

#include "pelidor/Pelidor.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "service/NetExports.h"
#include "tools/kvhost/ViewerLink.h"

namespace kvhost {

namespace {

// Stand-in until the control is built: the same calls the control makes,
// made here.
class ExportsLink final : public ViewerLink {
 public:
  explicit ExportsLink(const ViewerTarget& t) : t_(t) {
    NetSetListenPort(0);
    NetSetUdpPort(0);
    NetStart();
    std::wstring address = plat::FormatWide(L"CCD-%d:%s:%d", 0, L"127.0.0.1", t.station.port);
    channel_ = CreateChannelByFile(-1, address.c_str(), 0);
    wnd_ = plat::CreateMessageWindow("kvhost viewer");
    AddChannelMsgHandler(channel_, wnd_);
    MediaChannelSetFPS(channel_, 5.0);
  }
  ~ExportsLink() override {
    NetStop();
    if (conn_ != -1) NetDisconnect(conn_);
    CloseChannel(channel_);
    plat::DestroyMessageWindow(wnd_);
  }
  bool Connect(std::string* why) override {
    started_ = false;
    std::wstring ip = plat::Utf8ToWide(t_.relay.ip);
    conn_ = NetConnect(ip.c_str(), t_.relay.port);
    if (conn_ == -1) {
      *why = "relay " + t_.relay.Text() + " unreachable (connection error)";
      return false;
    }
    MediaSetMachineType(channel_, 9);
    MediaSetFrameType(channel_, t_.kind == "CCD" ? 4 : 2);
    BindChannelToConn(channel_, conn_);
    NetSetConnParam(conn_, 16);
    std::wstring station = plat::Utf8ToWide(t_.station.ip);
    NetSetRedirectParam(conn_, station.c_str(), t_.station.port);
    MediaChannelSetFPS(channel_, 25.0);
    return true;
  }
  void Disconnect() override {
    if (conn_ == -1) return;
    NetDisconnect(conn_);
    BindChannelToConn(channel_, -1);
    conn_ = -1;
    started_ = false;
  }
  bool PictureStarted() override { return started_; }
  unsigned Pictures() override {
    PelidorChannelInfo info{};
    GetChannelInfo(channel_, &info);
    return info.pictureCount;
  }
  int Operate(const std::string& op, std::string* text) override {
    if (!started_) {
      *text = "Network is not connected";
      return -1;
    }
    const int ms = 500, speed = 61;
    if (op == "left") PTZLeft(channel_, ms, speed);
    else if (op == "right") PTZRight(channel_, ms, speed);
    else if (op == "up") PTZUp(channel_, ms, speed);
    else if (op == "down") PTZDown(channel_, ms, speed);
    else if (op == "near") t_.kind == "CCD" ? NetCCDFocusNear(channel_) : NetIrFocusNear(channel_);
    else if (op == "far") t_.kind == "CCD" ? NetCCDFocusFar(channel_) : NetIrFocusFar(channel_);
    else if (op == "auto") NetIrAutoFocus(channel_);
    else {
      *text = "unknown operation";
      return 0;
    }
    return 1;
  }
  bool Snapshot(const std::string& path, std::string* text) override {
    std::wstring p = plat::Utf8ToWide(path);
    if (SnapChannel(channel_, p.c_str()) != 0) {
      *text = "no picture saved";
      return false;
    }
    return true;
  }
  void Pump(int ms) override {
    plat::WindowMessage m;
    while (plat::GetWindowMessage(wnd_, &m, static_cast<uint32_t>(ms))) {
      if (m.msg == kPelidorChannelReadyMsg && conn_ != -1) started_ = true;
      ms = 0;
    }
  }

 private:
  ViewerTarget t_;
  int channel_ = 0;
  int conn_ = -1;
  HWND wnd_ = 0;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ViewerLink> MakeControlLink(const ViewerTarget& target, std::string*) {
  return std::unique_ptr<ViewerLink>(new ExportsLink(target));
}

}  // namespace kvhost
