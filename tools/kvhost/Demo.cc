// kvhost demo: a station, a relay and a viewer as three processes on
// loopback, driven through a short tour.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/AlarmPDF.h"
#include "imaging/PTZCorrect.h"
#include "imaging/Stitch.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "service/NetExports.h"
#include "tools/kvhost/Child.h"
#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/Roles.h"
#include "tools/kvhost/StationView.h"

namespace kvhost {

const char kDemoUsage[] =
    "usage: kvhost demo [--seconds N] [--out DIR]\n"
    "  Runs a station, a relay and a viewer as three processes on loopback (free\n"
    "  ports, an application folder each under DIR) and drives a tour: the\n"
    "  picture arrives, the viewer pans the head (its position is printed as it\n"
    "  moves), the station is killed and started again. While the relay links\n"
    "  to it again, the demo links to the station with a CCD channel of its\n"
    "  own, pans along the site taking CCD snapshots, which it stitches into a\n"
    "  panorama (StitchPic), and moves the head off its aim and corrects it\n"
    "  (PTZCorrect). The viewer's picture comes back, and a PDF inspection\n"
    "  report with an IR and a CCD picture is written. Lists the files it\n"
    "  wrote; exits 0 only when every step worked.\n"
    "  --seconds N  running time of the tour (default 20); it runs longer when\n"
    "               its steps need it: the relay makes its lost station link\n"
    "               again 10 s after the loss\n"
    "  --out DIR    output folder (default ./kvhost-demo)\n";

namespace {

constexpr char kRole[] = "demo";

// The pan part of the tour: viewer operations and what each does to the
// head. A move lasts 500 ms at speed 61 (the control's fixed values), so
// it turns the simulated head by 30.5 units.
struct TourMove {
  const char* op;
  double pan, tilt;
};
// The net effect is pan 30.5 + 30.5 - 30.5 = 30.5 and tilt 30.5. Run adds these figures up as the
// expected position, so they must match what each operation does to the head.
constexpr TourMove kTour[] = {{"right", 30.5, 0}, {"right", 30.5, 0}, {"up", 0, 30.5}, {"left", -30.5, 0}};
// A loaded machine stretches a move's 500 ms a little; a lost or extra move
// is 30 units off.
constexpr double kHeadTolerance = 12.0;

// The pan along the site: the head first goes left and down by 25 units
// (250 ms at speed 100), so that the views show the equipment from T1 on;
// then a CCD snapshot, a move right of 375 ms at speed 200 (75 units, 225
// pixels of a 384-pixel view), and so on.
constexpr int kPanStartMs = 250, kPanStartSpeed = 100;
constexpr int kPanShots = 5;
constexpr int kPanStepMs = 375, kPanSpeed = 200;
// The correction: the head is turned left for 200 ms at speed 16 (3.2
// units, about 10 pixels), then brought back onto the reference picture's
// area: the bushings and columns below the view's centre.
constexpr int kDisplaceMs = 200, kDisplaceSpeed = 16;
constexpr MatchArea kCorrectionArea = {120, 70, 264, 200};
constexpr int kCorrectionLimitMs = 90000;  // 25 cycles are at least 50 s

// The roles are started from the same binary as the demo. readlink writes no terminator, hence the
// explicit length. The fallback is a bare name, which posix_spawn takes relative to the current
// folder, without a PATH search.
std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "kvhost";
}

// rfind with position 0 can only match at the start, so the rest of a long line is not searched.
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// "key=value" fields of a status line.
bool Field(const std::string& line, const char* key, double* v) {
  // The leading space keeps a key from matching the tail of a longer one: "fps" is not found in "
  // maxfps=5". It also means that a field cannot be the first word of the line.
  std::string k = std::string(" ") + key + "=";
  size_t at = line.find(k);
  if (at == std::string::npos) return false;
  *v = std::atof(line.c_str() + at + k.size());
  return true;
}

struct Head {
  double pan = 0, tilt = 0;
};
// Both numbers must be read for true; text after them, such as "still", is ignored. On false, pan
// may already have been overwritten.
bool ParseHead(const std::string& line, Head* h) {
  return std::sscanf(line.c_str(), "head pan=%lf tilt=%lf", &h->pan, &h->tilt) == 2;
}

class Tour {
 public:
  Tour(int seconds, std::string out) : seconds_(seconds), out_(std::move(out)) {}
  // Roles still running (after a failure) are stopped, with SIGKILL when
  // SIGTERM does not end them.
  ~Tour();
  int Run();

 private:
  bool Step(const char* name);
  bool Failed(const std::string& process, const std::string& why);
  bool Interrupted();
  bool WaitFor(Child& c, size_t from, const std::function<bool(const std::string&)>& match, int ms, const char* what,
               std::string* line = nullptr);
  // Starts a role (its output also to <out>/<name>/kvhost-<name>.out) and
  // waits for the line starting with `ready`.
  bool StartRole(Child& c, const std::vector<std::string>& args, const char* ready, const char* what);
  bool StartStation();
  bool StopChild(Child& c);
  // Sends a move through the demo's own channel and waits until the station
  // reports its head still after it and the channel shows the new aim.
  bool MoveHead(const std::function<int()>& send, Head* at);
  bool PanAlongTheSite(const std::string& folder);
  bool CorrectTheAim(const std::string& folder);

  int seconds_;
  std::string out_;
  std::string step_;
  bool failed_ = false;
  int64_t start_ = 0;
  std::vector<std::string> stationArgs_;
  std::string exe_ = SelfExe();
  std::unique_ptr<Child> station_, relay_, viewer_;
  std::atomic<bool> quietHead_{false};  // the station's head and command lines are not echoed
  StationView view_;
  bool netStarted_ = false;
};

Tour::~Tour() {
  view_.Close();
  if (netStarted_) NetStop();
  for (Child* c : {viewer_.get(), relay_.get(), station_.get()}) {
    if (!c || !c->Running()) continue;
    c->Signal(SIGTERM);
    if (!c->WaitExit(10000, nullptr)) c->Signal(SIGKILL);
    c->WaitExit(5000, nullptr);
  }
}

bool Tour::Step(const char* name) {
  step_ = name;
  std::printf("\n== %s\n", name);
  std::fflush(stdout);
  // False after a stop signal, so callers that write "!Step(...) || !StartRole(...)" do not start
  // another role once interrupted.
  return !Interrupted();
}

// The result is false in every case, so a bool helper can write "return Failed(...)". In Run the
// comma operator drops that false and returns kExitFailed instead.
bool Tour::Failed(const std::string& process, const std::string& why) {
  std::fprintf(stderr, "kvhost demo: step '%s' failed in the %s: %s\n", step_.c_str(), process.c_str(), why.c_str());
  std::fflush(stderr);
  failed_ = true;
  return false;
}

bool Tour::Interrupted() {
  if (!StopSignal::Stopped()) return false;
  // Callers poll this method, so failed_ keeps the signal from being reported again or on top of
  // an earlier failure.
  if (!failed_) Failed("demo", "interrupted by signal " + std::to_string(StopSignal::Which()));
  return true;
}

// Waits for a line, ending early on a stop signal or when the child ends.
bool Tour::WaitFor(Child& c, size_t from, const std::function<bool(const std::string&)>& match, int ms,
                   const char* what, std::string* line) {
  int64_t until = NowMs() + ms;
  while (NowMs() < until) {
    // The wait is cut into slices of 100 ms so that a stop signal or the death of the child is
    // noticed early. Every slice scans again from `from`, so match should depend on the line
    // alone.
    if (c.WaitLine(from, match, 100, line)) return true;
    if (Interrupted()) return false;
    int code;
    // Running reaps the child if it has ended, and WaitExit with 0 ms then only fetches the stored
    // code. Even code 0 is a failure here, since the awaited line did not come.
    if (!c.Running() && c.WaitExit(0, &code)) {
      std::string last = c.LastLine([](const std::string& l) { return StartsWith(l, "kvhost "); });
      return Failed(c.Name(), "exited with code " + std::to_string(code) + (last.empty() ? "" : ": " + last));
    }
  }
  return Failed(c.Name(), std::string("no ") + what + " within " + std::to_string(ms / 1000) + " s");
}

bool Tour::StartRole(Child& c, const std::vector<std::string>& args, const char* ready, const char* what) {
  std::string why;
  // Taken before Start because lines survive a restart: the "station ready" of the first run must
  // not satisfy the wait for the second.
  size_t mark = c.Mark();
  if (!c.Start(exe_, args, out_ + c.Name() + "/kvhost-" + c.Name() + ".out", &why)) return Failed(c.Name(), why);
  return WaitFor(c, mark, [ready](const std::string& l) { return StartsWith(l, ready); }, 20000, what);
}

bool Tour::StartStation() { return StartRole(*station_, stationArgs_, "station ready", "\"station ready\""); }

bool Tour::StopChild(Child& c) {
  int code = -1;
  // A child that ended before it was asked to passes only with code 0.
  if (!c.Running()) {
    c.WaitExit(0, &code);
    return code == 0 || Failed(c.Name(), "had ended with code " + std::to_string(code));
  }
  c.Signal(SIGTERM);
  if (!c.WaitExit(15000, &code)) {
    // The kill only clears up; the step fails even if it ends the child.
    c.Signal(SIGKILL);
    c.WaitExit(5000, &code);
    return Failed(c.Name(), "did not stop within 15 s of SIGTERM");
  }
  std::printf("  %s stopped, exit code %d\n", c.Name().c_str(), code);
  return code == 0 || Failed(c.Name(), "stopped with exit code " + std::to_string(code));
}

bool Tour::MoveHead(const std::function<int()>& send, Head* at) {
  size_t mark = station_->Mark(), command = 0;
  auto isMove = [](const std::string& l) { return StartsWith(l, "command pan-tilt ") && l.find(" stop ") == std::string::npos; };
  auto isStill = [](const std::string& l) { return StartsWith(l, "head pan=") && l.find("still") != std::string::npos; };
  if (send() != 0) return Failed("demo", "the pan-tilt command was not sent");
  if (!station_->WaitLine(mark, isMove, 5000, nullptr, &command))
    return Failed("station", "no pan-tilt command within 5 s");
  std::string line;
  if (!WaitFor(*station_, command + 1, isStill, 5000, "still head", &line)) return false;
  ParseHead(line, at);
  if (!view_.WaitPictures(4, 5000)) return Failed("demo", "no CCD picture after the move");
  return true;
}

// CCD snapshots along a pan to the right, named in their order.
bool Tour::PanAlongTheSite(const std::string& folder) {
  const int ch = view_.Channel();
  Head h;
  if (!MoveHead([ch] { return PTZLeftDown(ch, kPanStartMs, kPanStartSpeed); }, &h)) return false;
  for (int i = 0; i < kPanShots; ++i) {
    if (i > 0 && !MoveHead([ch] { return PTZRight(ch, kPanStepMs, kPanSpeed); }, &h)) return false;
    char name[32];
    std::snprintf(name, sizeof name, "ccd-%02d.png", i + 1);
    if (!view_.Snapshot(folder + name)) return Failed("demo", std::string("no CCD snapshot ") + name);
    std::printf("  %s at pan %.1f tilt %.1f\n", name, h.pan, h.tilt);
  }
  return true;
}

bool Tour::CorrectTheAim(const std::string& folder) {
  const int ch = view_.Channel();
  const std::string reference = folder + "reference.png";
  Head aim, off, after;
  ParseHead(station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); }), &aim);
  if (!view_.Snapshot(reference)) return Failed("demo", "no reference picture");
  std::printf("  reference picture %s at pan %.1f tilt %.1f, area (%d,%d)-(%d,%d)\n", reference.c_str(), aim.pan,
              aim.tilt, kCorrectionArea.x1, kCorrectionArea.y1, kCorrectionArea.x2, kCorrectionArea.y2);
  if (!MoveHead([ch] { return PTZLeft(ch, kDisplaceMs, kDisplaceSpeed); }, &off)) return false;
  int dx = 0, dy = 0;
  if (!view_.AreaOffset(reference, kCorrectionArea, &dx, &dy)) return Failed("demo", "the area is not found");
  std::printf("  displaced to pan %.1f tilt %.1f: the area lies %+d,%+d pixels off\n", off.pan, off.tilt, dx, dy);
  size_t mark = station_->Mark();
  const int64_t t0 = NowMs();
  if (!view_.Correct(reference, kCorrectionArea, kCorrectionLimitMs))
    return Failed("demo", "the correction did not end within " + std::to_string(kCorrectionLimitMs / 1000) + " s");
  // Each cycle that moved the head ended with a stop at speed 16.
  int cycles = 0;
  size_t at = 0;
  auto isCycleStop = [](const std::string& l) { return StartsWith(l, "command pan-tilt stop duration=0 speed=16"); };
  for (size_t from = mark; station_->WaitLine(from, isCycleStop, 0, nullptr, &at); from = at + 1) ++cycles;
  std::string line;
  if (!WaitFor(*station_, mark, [](const std::string& l) { return StartsWith(l, "head pan=") && l.find("still") != std::string::npos; },
               5000, "still head", &line))
    return false;
  ParseHead(station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); }), &after);
  if (!view_.WaitPictures(4, 5000) || !view_.AreaOffset(reference, kCorrectionArea, &dx, &dy))
    return Failed("demo", "the area is not found after the correction");
  std::printf("  corrected in %d cycles (%.1f s): the area lies %+d,%+d pixels off\n", cycles, (NowMs() - t0) / 1000.0,
              dx, dy);
  std::printf("  head before pan %.1f tilt %.1f, after pan %.1f tilt %.1f\n", off.pan, off.tilt, after.pan, after.tilt);
  if (std::abs(dx) >= 5 || std::abs(dy) >= 5) return Failed("demo", "the head was not brought back");
  return true;
}

int Tour::Run() {
  start_ = NowMs();
  auto echoStation = [this](const std::string& l) {
    bool head = StartsWith(l, "head ") || StartsWith(l, "command ");
    return StartsWith(l, "station ready") || (head && !quietHead_) || StartsWith(l, "kvhost ") ||
           StartsWith(l, "station stopped");
  };
  auto echoRelay = [](const std::string& l) {
    return StartsWith(l, "relay ready") || StartsWith(l, "relay linked") || StartsWith(l, "kvhost ") ||
           StartsWith(l, "relay stopped");
  };
  auto echoViewer = [](const std::string& l) {
    return !StartsWith(l, "viewer status") && !StartsWith(l, "snapshot skipped");
  };
  station_.reset(new Child("station", echoStation));
  relay_.reset(new Child("relay", echoRelay));
  viewer_.reset(new Child("viewer", echoViewer));

  const std::string snapshots = out_ + "snapshots/", report = out_ + "report/", pan = out_ + "pan/",
                    correction = out_ + "correction/";
  for (const char* d : {"station/", "relay/", "viewer/", "snapshots/", "report/", "pan/", "correction/"})
    plat::MakeDirs(out_ + d);
  // Outputs of an earlier run would mix with this one's.
  for (const std::string& folder : {snapshots, pan, correction})
    for (const std::string& name : plat::ListFiles(folder, "*")) plat::DeleteFile(folder + name);
  for (const std::string& f : {out_ + "panorama.png", report + "ir.jpg", report + "ccd.jpg", report + "inspection.pdf",
                               out_ + "station/head.txt"})
    plat::DeleteFile(f);

  int stationPort = PickFreePort(), udpPort = PickFreePort(), relayPort = PickFreePort();
  while (udpPort == stationPort) udpPort = PickFreePort();
  while (relayPort == stationPort || relayPort == udpPort) relayPort = PickFreePort();
  const std::string stationAt = "127.0.0.1:" + std::to_string(stationPort);
  const std::string relayAt = "127.0.0.1:" + std::to_string(relayPort);
  setenv(kWithParentEnv, "1", 1);
  // The viewer registers its control here, not in the user's registry.
  if (!getenv("KV_REGISTRY_ROOT")) setenv("KV_REGISTRY_ROOT", (out_ + "registry").c_str(), 1);
  stationArgs_ = {"station", "--port", std::to_string(stationPort), "--udp-port", std::to_string(udpPort),
                  "--app-folder", out_ + "station", "--camera", "synthetic"};
  std::printf("kvhost demo: station %s (UDP %d), relay %s, output %s\n", stationAt.c_str(), udpPort,
              relayAt.c_str(), out_.c_str());

  std::string line;
  if (!Step("start the station") || !StartStation()) return kExitFailed;

  if (!Step("start the relay") ||
      !StartRole(*relay_,
                 {"relay", "--port", std::to_string(relayPort), "--app-folder", out_ + "relay", "--station", stationAt},
                 "relay linked", "link to the station"))
    return kExitFailed;

  if (!Step("start the viewer") ||
      !StartRole(*viewer_,
                 {"viewer", "--relay", relayAt, "--station", stationAt, "--kind", "IR", "--snapshot-every", "1",
                  "--out", snapshots, "--app-folder", out_ + "viewer"},
                 "viewer ready", "\"viewer ready\""))
    return kExitFailed;

  if (!Step("the picture arrives")) return kExitFailed;
  if (!WaitFor(*viewer_, 0,
               [](const std::string& l) {
                 double p;
                 return StartsWith(l, "viewer status") && Field(l, "pictures", &p) && p >= 10;
               },
               20000, "picture at the viewer", &line))
    return kExitFailed;
  std::printf("  viewer: %s\n", line.c_str());

  if (!Step("pan the head through the viewer")) return kExitFailed;
  Head before, after;
  std::string headLine = station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); });
  if (!ParseHead(headLine, &before)) return Failed("station", "no head position reported"), kExitFailed;
  Head expected = before;
  for (const TourMove& m : kTour) {
    size_t mark = viewer_->Mark();
    viewer_->Send(m.op);
    if (!WaitFor(*viewer_, mark, [&](const std::string& l) { return StartsWith(l, (std::string("op ") + m.op).c_str()); },
                 5000, "answer to the operation", &line))
      return kExitFailed;
    if (line.find("= 1") == std::string::npos) return Failed("viewer", "operation refused: " + line), kExitFailed;
    expected.pan += m.pan;
    expected.tilt += m.tilt;
    // The station stops each move after 500 ms; let it end before the next.
    for (int i = 0; i < 8 && !Interrupted(); ++i) StopSignal::Wait(100);
  }
  size_t mark = station_->Mark();
  StopSignal::Wait(400);
  // The head is still once no "moving" line follows the last "still" one.
  headLine = station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); });
  if (headLine.find("still") == std::string::npos &&
      !WaitFor(*station_, mark, [](const std::string& l) { return StartsWith(l, "head pan=") && l.find("still") != std::string::npos; },
               3000, "still head", &headLine))
    return kExitFailed;
  ParseHead(headLine, &after);
  std::printf("  head moved from pan %.1f tilt %.1f to pan %.1f tilt %.1f (expected pan %.1f tilt %.1f)\n",
              before.pan, before.tilt, after.pan, after.tilt, expected.pan, expected.tilt);
  if (std::fabs(after.pan - expected.pan) > kHeadTolerance || std::fabs(after.tilt - expected.tilt) > kHeadTolerance)
    return Failed("station", "the head is not where the tour sent it"), kExitFailed;

  if (!Step("restart the station (SIGKILL)")) return kExitFailed;
  size_t viewerMark = viewer_->Mark();
  station_->Signal(SIGKILL);
  int code = 0;
  station_->WaitExit(5000, &code);
  std::printf("  station killed (exit code %d)\n", code);
  auto fpsAtLeast = [](double min) {
    return [min](const std::string& l) {
      double fps;
      return StartsWith(l, "viewer status") && Field(l, "fps", &fps) && fps >= min;
    };
  };
  auto fpsBelow = [](double max) {
    return [max](const std::string& l) {
      double fps;
      return StartsWith(l, "viewer status") && Field(l, "fps", &fps) && fps < max;
    };
  };
  if (!WaitFor(*viewer_, viewerMark, fpsBelow(1), 10000, "stop of the picture at the viewer", &line))
    return kExitFailed;
  std::printf("  the picture stopped: %s\n", line.c_str());
  if (!StartStation()) return kExitFailed;
  headLine = station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); });
  Head restarted;
  if (ParseHead(headLine, &restarted))
    std::printf("  restarted station finds its head at pan %.1f tilt %.1f\n", restarted.pan, restarted.tilt);
  // The relay makes its lost link again 10 s after the loss; meanwhile the
  // demo works on the station through a link of its own.
  viewerMark = viewer_->Mark();

  if (!Step("link the demo to the station with a CCD channel of its own")) return kExitFailed;
  SetWorkMode(ClientMode);
  NetSetListenPort(0);
  NetSetUdpPort(0);
  if (NetStart() != 0) return Failed("demo", "the network service did not start"), kExitFailed;
  netStarted_ = true;
  std::string why;
  if (!view_.Open({"127.0.0.1", stationPort}, &why)) return Failed("demo", why), kExitFailed;
  if (!view_.WaitPictures(10, 20000)) return Failed("station", "no CCD picture at the demo within 20 s"), kExitFailed;
  std::printf("  CCD channel %d bound to the link, %u pictures\n", view_.Channel(), view_.Pictures());
  // The moves below print many head lines: the demo says what they did.
  quietHead_ = true;
  if (!Step("pan along the site taking CCD snapshots") || !PanAlongTheSite(pan)) return kExitFailed;
  if (!Step("move the head off its aim and correct it (PTZCorrect)") || !CorrectTheAim(correction)) return kExitFailed;
  const std::string visiblePicture = report + "ccd.jpg";
  if (!view_.Snapshot(visiblePicture)) return Failed("demo", "no CCD snapshot for the report"), kExitFailed;
  quietHead_ = false;

  // The viewer names the station anew once the relay's link is back.
  if (!Step("the viewer's picture comes back")) return kExitFailed;
  if (!WaitFor(*viewer_, viewerMark, fpsAtLeast(5), 40000, "picture back at the viewer", &line)) return kExitFailed;
  std::printf("  picture is back: %s\n", line.c_str());

  if (!Step("watch and take snapshots")) return kExitFailed;
  int64_t until = std::max<int64_t>(start_ + seconds_ * 1000LL, NowMs() + 1000);
  while (NowMs() < until && !Interrupted()) StopSignal::Wait(100);
  if (failed_) return kExitFailed;
  mark = viewer_->Mark();
  const std::string reportPicture = report + "ir.jpg";
  viewer_->Send("snapshot " + reportPicture);
  if (!WaitFor(*viewer_, mark, [](const std::string& l) { return StartsWith(l, "snapshot "); }, 5000,
               "snapshot for the report", &line))
    return kExitFailed;
  if (line != "snapshot saved " + reportPicture) return Failed("viewer", line), kExitFailed;

  if (!Step("stop the viewer, the relay and the station")) return kExitFailed;
  view_.Close();
  NetStop();
  netStarted_ = false;
  bool stopped = StopChild(*viewer_);
  stopped = StopChild(*relay_) && stopped;
  stopped = StopChild(*station_) && stopped;
  if (!stopped) return kExitFailed;

  if (!Step("stitch the CCD snapshots of the pan (StitchPic)")) return kExitFailed;
  std::vector<std::string> shots, panShots;
  for (const std::string& name : plat::ListFiles(snapshots, "*.png")) shots.push_back(snapshots + name);
  for (const std::string& name : plat::ListFiles(pan, "*.png")) panShots.push_back(pan + name);
  if (shots.size() < 2) return Failed("viewer", "fewer than 2 snapshots"), kExitFailed;
  std::wstring panorama = plat::Utf8ToWide(out_ + "panorama.png");
  std::vector<wchar_t> dst(panorama.begin(), panorama.end());
  dst.push_back(0);
  int rc = StitchPic(plat::Utf8ToWide(pan).c_str(), dst.data());
  if (rc != 0 || !plat::FileExists(out_ + "panorama.png"))
    return Failed("demo", "StitchPic gave " + std::to_string(rc)), kExitFailed;
  std::printf("  %zu CCD snapshots stitched into %spanorama.png\n", panShots.size(), out_.c_str());

  if (!Step("write the inspection report (AlarmPDF)")) return kExitFailed;
  std::unique_ptr<AlarmReportInfo> info(new AlarmReportInfo());
  auto put = [](char16_t* field, size_t size, const std::wstring& text) {
    std::u16string u = plat::WideToUtf16(text);
    size_t n = std::min(u.size(), size - 1);
    std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n), field);
    field[n] = 0;
  };
#define KV_PUT(f, t) put(info->f, sizeof(info->f) / sizeof(info->f[0]), t)
  KV_PUT(reportName, L"inspection");
  KV_PUT(irImageFolder, plat::Utf8ToWide(report));
  KV_PUT(irImageName, L"ir");
  KV_PUT(visibleImageFolder, plat::Utf8ToWide(report));
  KV_PUT(visibleImageName, L"ccd");
  KV_PUT(testConditions, L"kvhost demo, loopback");
  KV_PUT(unitName, L"KvStation");
  KV_PUT(instrumentNumber, plat::Utf8ToWide("KVST-" + std::to_string(stationPort)));
  KV_PUT(deviceName, L"Demo transformer");
  KV_PUT(operatingSite, L"Station " + plat::Utf8ToWide(stationAt));
  KV_PUT(deviceModel, L"Simulated site");
  KV_PUT(testInstrument, L"Simulated USB IR camera");
  KV_PUT(imageNumber, L"ir");
  KV_PUT(emissivity, L"0.95");
  KV_PUT(testDistance, L"5 m");
  KV_PUT(ambientTemperature, L"20 C");
  KV_PUT(testTime, plat::Utf8ToWide(std::to_string(seconds_) + " s tour"));
  KV_PUT(diagnosis, L"Hot spot on the middle breaker column beside T2; the picture came back after a station restart.");
  KV_PUT(handlingAdvice, L"None: demonstration data.");
  KV_PUT(remarks, plat::Utf8ToWide(std::to_string(panShots.size()) + " CCD snapshots along a pan stitched in panorama.png"));
  KV_PUT(inspector, L"kvhost demo");
  KV_PUT(reviewer, L"kvhost demo");
#undef KV_PUT
  rc = AlarmPDF(plat::Utf8ToWide(report).c_str(), *info, nullptr, 0);
  if (rc != 0) return Failed("demo", "AlarmPDF gave " + std::to_string(rc)), kExitFailed;

  std::printf("\n== files written\n");
  std::vector<std::string> files = shots;
  files.insert(files.end(), panShots.begin(), panShots.end());
  files.push_back(correction + "reference.png");
  files.push_back(out_ + "panorama.png");
  files.push_back(reportPicture);
  files.push_back(visiblePicture);
  files.push_back(report + "inspection.pdf");
  for (const std::string& f : files) std::printf("  %8lld  %s\n", static_cast<long long>(plat::FileSize(f)), f.c_str());
  std::printf("\nkvhost demo: every step worked (%.1f s)\n", (NowMs() - start_) / 1000.0);
  return kExitOk;
}

}  // namespace

int RunDemo(int argc, char** argv, int first) {
  int seconds = 20;
  std::string out = "kvhost-demo";
  ArgReader r(argc, argv, first);
  while (r.Next()) {
    std::string n = r.Name(), v;
    if (r.IsHelp()) {
      std::fputs(kDemoUsage, stdout);
      return kExitOk;
    }
    if (n != "--seconds" && n != "--out")
      return Fail(kRole, {kExitUsage, "unknown argument '" + n + "' (see kvhost demo --help)"});
    if (!r.Value(&v)) return Fail(kRole, {kExitUsage, n + " needs a value"});
    if (n == "--seconds" && !ParsePositive(v, &seconds))
      return Fail(kRole, {kExitUsage, "bad --seconds '" + v + "' (a whole number of seconds)"});
    if (n == "--out") out = v;
  }
  out = AbsoluteFolder(out);
  if (!plat::MakeDirs(out)) return Fail(kRole, {kExitFailed, "cannot make the output folder " + out});
  // The demo's own application folder, where its network service keeps what
  // the station says about itself.
  std::string why;
  if (!UseAppFolder(out + "demo", argv, &why)) return Fail(kRole, {kExitFailed, why});
  if (!StopSignal::Install()) return Fail(kRole, {kExitFailed, "cannot take the stop signals"});
  // The demo's own log: what the joining and the report say.
  std::wstring log = plat::Utf8ToWide(out + "kvhost-demo.log");
  StartLog(log.c_str());
  int code;
  {
    Tour tour(seconds, out);
    code = tour.Run();
    // Children still running (after a failure) end with the tour.
  }
  if (code != kExitOk) std::fprintf(stderr, "kvhost demo: failed; logs and output lines are under %s\n", out.c_str());
  return code;
}

}  // namespace kvhost
