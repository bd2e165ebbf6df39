// kvhost station: the network service in station mode with its frame
// dispatcher, the CCD capture, the USB IR channel and the pan-tilt head.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "devices/CaptureExports.h"
#include "devices/PTZControl.h"
#include "engine/IocpCallbacks.h"
#include "engine/PacketHeader.h"
#include "kvtool/ConfigUtil.h"
#include "messages/RQPTZCtrlModel.h"
#include "pelidor/Pelidor.h"
#include "pelidor/PelidorSim.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Serial.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "service/NetExports.h"
#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/HostModels.h"
#include "tools/kvhost/Roles.h"
#include "tools/ptzsim/PtzSim.h"

namespace kvhost {

const char kStationUsage[] =
    "usage: kvhost station [--port P] [--udp-port U] [--app-folder DIR]\n"
    "                      [--serial DEVICE] [--camera DEVICE|synthetic|synthetic-pattern]\n"
    "  A station: streams its IR and CCD pictures to every connected peer and\n"
    "  carries out the pan-tilt and lens commands that reach it.\n"
    "  --port P          TCP port for relays and viewers (default 9905)\n"
    "  --udp-port U      UDP port of the maintenance commands (default 10008, 0: none)\n"
    "  --app-folder DIR  application folder: logs, Data/ (default: the program's folder)\n"
    "  --serial DEVICE   serial line of the pan-tilt head (default: a simulated head\n"
    "                    on a pseudo-terminal, whose position is printed as it moves)\n"
    "  --camera DEVICE   V4L2 capture device of the CCD camera, 'synthetic'\n"
    "                    (default) for the built-in camera that sees the site the\n"
    "                    IR camera sees, through the simulated head, or\n"
    "                    'synthetic-pattern' for its coded test pattern\n"
    "  Stops on Ctrl-C or SIGTERM.\n";

// Points the CCD capture at a V4L2 device or a synthetic camera ("synthetic",
// "synthetic-pattern"). False when the capture cannot use it.
bool SelectCcdSource(const std::string& device);

namespace {

constexpr char kRole[] = "station";

struct StationOptions {
  int port = 9905;
  int udpPort = 10008;
  std::string appFolder;
  std::string serial;
  std::string camera = "synthetic";
};

// What the packet callback needs; set before the service starts.
struct StationState {
  StationInfo info;
  // Atomic because the packet callback counts on an engine thread while the main loop reads the
  // number for its status line.
  std::atomic<unsigned> commands{0};
  std::atomic<unsigned> ccdFrames{0};
};
StationState* g_station = nullptr;

// Serves the log line only: a command without a name here prints as "unknown" but is still handed
// to SendPTZCmd.
const char* PtzName(int command) {
  switch (command) {
    case PTZCmdStop: return "stop";
    case PTZCmdSetPreset: return "set preset";
    case PTZCmdGotoPreset: return "go to preset";
    case PTZCmdClearPreset: return "clear preset";
    case PTZCmdUp: return "up";
    case PTZCmdDown: return "down";
    case PTZCmdLeft: return "left";
    case PTZCmdRight: return "right";
    case PTZCmdReset: return "reset";
    case PTZCmdLeftUp: return "left-up";
    case PTZCmdLeftDown: return "left-down";
    case PTZCmdRightUp: return "right-up";
    case PTZCmdRightDown: return "right-down";
    default: return "unknown";
  }
}

std::string DatabinPath() {
  wchar_t buf[260] = {};
  // The buffer starts zeroed, so a call that succeeds without writing a path also falls through to
  // the default in the application folder.
  if (USBGetDataBinPath(buf, 260) != -1 && buf[0]) return plat::WideToUtf8(buf);
  return plat::AppFolder() + "DATALOAD.BIN";
}

// Engine worker thread: what the station's host must answer and carry out.
void OnStationPacket(void* conn, const PacketHeader* header, const char* body, int bodyLength) {
  if (header == nullptr || g_station == nullptr) return;
  switch (static_cast<qiv::MessageType>(header->m_Type)) {
    case qiv::MessageType::RQServerModel: {
      ServerInfoAnswer answer(g_station->info);
      NetSockSendModel(conn, &answer);
      break;
    }
    case qiv::MessageType::RQDatabinModel: {
      std::string path = DatabinPath(), data;
      // The size is tested first, so a file above kMaxData is never read into memory. A file that
      // is too large or unreadable gets no answer at all.
      if (plat::FileSize(path) <= static_cast<int64_t>(DatabinAnswer::kMaxData) && plat::ReadWholeFile(path, &data)) {
        DatabinAnswer answer(std::move(data));
        NetSockSendModel(conn, &answer);
      }
      break;
    }
    case qiv::MessageType::RQPTZCtrlModel: {
      PtzCommand c;
      // A body that does not parse is dropped before the counter, so the commands figure holds
      // only well-formed requests.
      if (!ReadPtzCommand(body, bodyLength, &c)) break;
      ++g_station->commands;
      Say("command pan-tilt %s duration=%d speed=%d preset=%d", PtzName(c.command), c.durationMs, c.speed,
          c.preset);
      // Without a control instance the command is still counted and logged, but nothing moves.
      // Note the argument order: preset comes before duration and speed, unlike in the log line
      // above.
      if (CPTZControl* ptz = CPTZControl::GetInstance()) ptz->SendPTZCmd(c.command, c.preset, c.durationMs, c.speed);
      break;
    }
    case qiv::MessageType::RQLensCtrlModel: {
      LensCommand c;
      if (!ReadLensCommand(body, bodyLength, &c)) break;
      ++g_station->commands;
      Say("command lens device=%d action=%d", c.device, c.action);
      USBExecAction(c.device, c.action);
      break;
    }
    case qiv::MessageType::RQCCDRectModel: {
      ViewCorrection c;
      if (!ReadViewCorrection(body, bodyLength, &c)) break;
      ++g_station->commands;
      Say("command view correction direction=%d step=%d", c.direction, c.step);
      CCDViewCorrect(c.direction, c.step);
      break;
    }
    default:
      break;
  }
}

void OnStationNotify(int code, intptr_t param1, intptr_t param2) {
  if (code == NotifyConnected) Say("peer connected");
  if (code == NotifyDisconnected) Say("peer disconnected");
}

// Ignores the pixels and only counts. RunStation takes the first count as proof that the camera
// delivers.
void OnCcdFrame(const unsigned char*, int) {
  if (g_station) ++g_station->ccdFrames;
}

// Returns false with *e filled on the first bad argument. Help returns true at once, so whatever
// follows it is not looked at; a repeated option keeps its last value.
bool ParseStation(int argc, char** argv, int first, StationOptions* o, HostError* e, bool* help) {
  ArgReader r(argc, argv, first);
  while (r.Next()) {
    std::string v;
    if (r.IsHelp()) {
      *help = true;
      return true;
    }
    const std::string n = r.Name();
    // The name is checked before its value is fetched, so a mistyped last option is reported as
    // unknown and not as lacking a value.
    bool known = n == "--port" || n == "--udp-port" || n == "--app-folder" || n == "--serial" || n == "--camera";
    if (!known) {
      *e = {kExitUsage, "unknown argument '" + n + "' (see kvhost station --help)"};
      return false;
    }
    if (!r.Value(&v)) {
      *e = {kExitUsage, n + " needs a value"};
      return false;
    }
    if (n == "--port" && !ParsePort(v, &o->port)) {
      *e = {kExitUsage, "bad port '" + v + "'"};
      return false;
    }
    // Zero means no UDP port, and RunStation skips the free-port test for it.
    if (n == "--udp-port" && !ParsePort(v, &o->udpPort, true)) {
      *e = {kExitUsage, "bad UDP port '" + v + "'"};
      return false;
    }
    if (n == "--app-folder") o->appFolder = v;
    if (n == "--serial") o->serial = v;
    if (n == "--camera") o->camera = v;
  }
  // SelectCcdSource takes an empty name as the synthetic scene, so that scene has to be asked for
  // by its word and not by an empty value.
  if (o->camera.empty()) {
    *e = {kExitUsage, "--camera needs a device or 'synthetic'"};
    return false;
  }
  return true;
}

// A device the capture can read: a V4L2 node with video capture.
bool CheckCamera(const std::string& device, std::string* why) {
  // This descriptor serves the check only and is closed again before the capture opens the device
  // for itself.
  int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "camera " + device + ": " + strerror(errno);
    return false;
  }
  v4l2_capability cap{};
  bool ok = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  // For a driver with several nodes, capabilities describes the whole device and device_caps just
  // the opened node. device_caps is valid only when the flag is set, hence the choice; a metadata
  // node of a webcam is refused this way.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  ::close(fd);
  if (!ok || !(caps & V4L2_CAP_VIDEO_CAPTURE)) {
    *why = "camera " + device + ": not a video capture device";
    return false;
  }
  return true;
}

bool CheckSerial(const std::string& device, std::string* why) {
  // O_NOCTTY keeps the line from becoming the program's controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a carrier signal.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "serial device " + device + ": " + strerror(errno);
    return false;
  }
  bool tty = isatty(fd);
  ::close(fd);
  if (!tty) {
    *why = "serial device " + device + ": not a terminal";
    return false;
  }
  return true;
}

std::string HeadFile() { return plat::AppFolder() + "head.txt"; }

// Camera threads: the simulated cameras see the site from the simulated
// head's aim.
void SimHeadAim(void* context, double* pan, double* tilt) {
  ptzsim::HeadState s = static_cast<ptzsim::SimHead*>(context)->State();
  *pan = s.pan;
  *tilt = s.tilt;
}

// True only when both numbers were read. On false *p may be partly filled, so the caller must not
// use it.
bool LoadHead(ptzsim::Position* p) {
  std::string text;
  if (!plat::ReadWholeFile(HeadFile(), &text)) return false;
  return std::sscanf(text.c_str(), "%lf %lf", &p->pan, &p->tilt) == 2;
}

// Writes the form LoadHead reads back: pan 12.5 and tilt -3 become "12.500 -3.000".
void SaveHead(const ptzsim::HeadState& s) {
  plat::WriteWholeFile(HeadFile(), plat::Format("%.3f %.3f\n", s.pan, s.tilt));
}

// Prints the simulated head's position while it moves, and keeps it in the
// application folder once it is still, so a restarted station finds its
// head where it was.
class HeadWatch {
 public:
  // The head is borrowed and must outlive the watch. It is null when a real serial line is used,
  // and Poll then does nothing.
  explicit HeadWatch(ptzsim::SimHead* head) : head_(head) {}
  void Poll() {
    if (!head_) return;
    ptzsim::HeadState s = head_->State();
    bool moving = s.motion != 0 || s.travelling;
    // Compares with the last printed position, not the last polled one, so slow motion adds up: at
    // 0.02 a poll, the third poll reaches 0.06 and prints.
    bool changed = first_ || std::fabs(s.pan - pan_) >= 0.05 || std::fabs(s.tilt - tilt_) >= 0.05;
    // A change between moving and still is reported even when the position differs by less than
    // 0.05.
    if (!changed && moving == moving_) return;
    first_ = false;
    pan_ = s.pan;
    tilt_ = s.tilt;
    moving_ = moving;
    Say("head pan=%.1f tilt=%.1f %s", s.pan, s.tilt, moving ? "moving" : "still");
    if (!moving) SaveHead(s);
  }

 private:
  ptzsim::SimHead* head_;
  bool first_ = true;
  double pan_ = 0, tilt_ = 0;
  bool moving_ = false;
};

}  // namespace

int RunStation(int argc, char** argv, int first) {
  StationOptions o;
  HostError e{};
  bool help = false;
  if (!ParseStation(argc, argv, first, &o, &e, &help)) return Fail(kRole, e);
  if (help) {
    std::fputs(kStationUsage, stdout);
    return kExitOk;
  }
  if (!BeginRole(kRole, o.appFolder, argv, &e)) return Fail(kRole, e);
  std::string why;

  // Everything that can be refused is checked before anything starts.
  if (!TcpPortFree(o.port, &why)) return Fail(kRole, {kExitFailed, "port " + std::to_string(o.port) + " " + why});
  if (o.udpPort > 0 && !UdpPortFree(o.udpPort, &why))
    return Fail(kRole, {kExitFailed, "UDP port " + std::to_string(o.udpPort) + " " + why});
  if (!o.serial.empty() && !CheckSerial(o.serial, &why)) return Fail(kRole, {kExitFailed, why});
  bool synthetic = o.camera == "synthetic" || o.camera == "synthetic-pattern";
  if (!synthetic && !CheckCamera(o.camera, &why)) return Fail(kRole, {kExitFailed, why});

  // The pan-tilt head: the given line, or a simulated head of our own.
  std::unique_ptr<ptzsim::SimHead> sim;
  std::string line = o.serial;
  if (line.empty()) {
    sim.reset(new ptzsim::SimHead);
    if (!sim->Open()) return Fail(kRole, {kExitFailed, std::string("no pseudo-terminal for the simulated head: ") + strerror(errno)});
    ptzsim::Position p;
    if (LoadHead(&p)) sim->Place(p);
    line = sim->SlavePath();
  }
  const int com = CPTZControl::ms_ptz_ccd_com_port;
  plat::SetSerialDevicePath(com, line);
  if (OpenCtrlCom(com) != 0) return Fail(kRole, {kExitFailed, "cannot open the pan-tilt line " + line});

  static StationState state;
  state.info.id = static_cast<int32_t>(CConfigUtil::GetInstance()->GetStationId());
  state.info.name = "kvhost station";
  state.info.sn = "KVST-" + std::to_string(o.port);
  state.info.ip = plat::GetLocalIP();
  state.info.port = o.port;
  state.info.irfps = USBGetIRFPS();
  state.info.ccdfps = USBGetCCDFPS();
  state.info.description = "sample station";
  g_station = &state;

  SetWorkMode(StationMode);
  NetSetListenPort(o.port);
  NetSetUdpPort(o.udpPort);
  NetSetFnRecvPacketCallBack(OnStationPacket);
  NetSetFnNotiy(OnStationNotify);
  if (NetStart() != 0) {
    NetStop();
    return Fail(kRole, {kExitFailed, "the network service did not start on port " + std::to_string(o.port) +
                                         " (see " + plat::AppFolder() + "kvhost-station.log)"});
  }
  NetStartDispatch();

  // Stops what was started, in the order the sources need.
  HWND wnd = plat::CreateMessageWindow("kvhost station IR");
  if (sim) PelidorSimSetAimSource(SimHeadAim, sim.get());
  auto stopAll = [&] {
    StopCCD();
    USBCloseChannel();
    NetStopDispatch();
    NetStop();
    if (CPTZControl* ptz = CPTZControl::GetInstance()) ptz->CloseCom();
    plat::DestroyMessageWindow(wnd);
    if (sim) {
      PelidorSimSetAimSource(nullptr, nullptr);
      sim->Close();
    }
  };

  if (!SelectCcdSource(o.camera)) {
    stopAll();
    return Fail(kRole, {kExitFailed, "camera " + o.camera + ": the capture cannot use it"});
  }
  USBSetFnRecvCCDYUV(OnCcdFrame);
  StartCCD();
  int ir = USBCreateChannel(wnd, wnd);
  if (ir <= 0) {
    stopAll();
    return Fail(kRole, {kExitFailed, "the USB IR channel did not open"});
  }
  // StartCCD reports nothing: the first frame is the proof.
  int64_t until = NowMs() + 5000;
  while (state.ccdFrames == 0 && NowMs() < until && !StopSignal::Wait(20)) {
  }
  if (state.ccdFrames == 0 && !StopSignal::Stopped()) {
    stopAll();
    return Fail(kRole, {kExitFailed, "camera " + o.camera + " delivers no frames"});
  }

  Say("station ready port=%d udp=%d sn=%s head=%s%s camera=%s", o.port, o.udpPort, state.info.sn.c_str(),
      line.c_str(), sim ? " (simulated)" : "", o.camera.c_str());
  HeadWatch watch(sim.get());
  int64_t nextStatus = NowMs() + 1000;
  while (!StopSignal::Wait(100)) {
    watch.Poll();
    if (NowMs() >= nextStatus) {
      nextStatus += 1000;
      PelidorChannelInfo info{};
      GetChannelInfo(ir, &info);
      Say("station status ir=%u ccd=%u commands=%u", info.pictureCount, state.ccdFrames.load(),
          state.commands.load());
    }
  }
  watch.Poll();
  Say("station stopping (signal %d)", StopSignal::Which());
  stopAll();
  g_station = nullptr;
  Say("station stopped");
  return kExitOk;
}

}  // namespace kvhost
