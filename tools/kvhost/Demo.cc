// kvhost demo: a station, a relay and a viewer as three processes on
// loopback, driven through a short tour.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/AlarmPDF.h"
#include "imaging/Stitch.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "service/NetExports.h"
#include "tools/kvhost/Child.h"
#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/Roles.h"

namespace kvhost {

const char kDemoUsage[] =
    "usage: kvhost demo [--seconds N] [--out DIR]\n"
    "  Runs a station, a relay and a viewer as three processes on loopback (free\n"
    "  ports, an application folder each under DIR) and drives a tour: the\n"
    "  picture arrives, the viewer pans the head (its position is printed as it\n"
    "  moves), the station is killed and started again and the picture comes\n"
    "  back, then the viewer's IR snapshots are joined into one picture and a\n"
    "  PDF inspection report is written. Lists the files it wrote; exits 0 only\n"
    "  when every step worked.\n"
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

// Holds the state of one run: the three children, the name of the current step for error messages,
// and failed_. The helpers that return bool print their reason through Failed before they return
// false, so Run only has to turn a false into an exit code.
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

  int seconds_;
  std::string out_;
  std::string step_;
  bool failed_ = false;
  int64_t start_ = 0;
  // Kept after the first start so that the restart uses the same ports and application folder.
  std::vector<std::string> stationArgs_;
  std::string exe_ = SelfExe();
  std::unique_ptr<Child> station_, relay_, viewer_;
};

Tour::~Tour() {
  // The viewer goes first and the station last, the same order as in the closing step of a good
  // run. Pointers are still null if Run was never called.
  for (Child* c : {viewer_.get(), relay_.get(), station_.get()}) {
    if (!c || !c->Running()) continue;
    c->Signal(SIGTERM);
    // SIGTERM gets 10 s to work before SIGKILL. The second wait reaps a killed child, and returns
    // at once for one already reaped.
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

int Tour::Run() {
  // The clock starts before the roles do, so their starting time counts towards --seconds.
  start_ = NowMs();
  // These filters only choose what the demo prints. Refused lines are still kept for WaitLine and
  // LastLine and still go to the output file, which is why the viewer's frequent status lines can
  // be hidden here and yet be waited for below.
  auto echoStation = [](const std::string& l) {
    return StartsWith(l, "station ready") || StartsWith(l, "head ") || StartsWith(l, "command ") ||
           StartsWith(l, "kvhost ") || StartsWith(l, "station stopped");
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

  // Paths are made by plain joining, so out_ has to end with a slash.
  const std::string snapshots = out_ + "snapshots/", report = out_ + "report/";
  for (const char* d : {"station/", "relay/", "viewer/", "snapshots/", "report/"}) plat::MakeDirs(out_ + d);
  // Outputs of an earlier run would mix with this one's.
  for (const std::string& name : plat::ListFiles(snapshots, "*")) plat::DeleteFile(snapshots + name);
  // head.txt is removed only here, before the first start; the restart later in the tour leaves it
  // alone.
  for (const std::string& f : {out_ + "panorama.png", report + "ir.jpg", report + "inspection.pdf",
                               out_ + "station/head.txt"})
    plat::DeleteFile(f);

  // The loops below draw again until the three numbers differ, so none is given out twice.
  int stationPort = PickFreePort(), udpPort = PickFreePort(), relayPort = PickFreePort();
  while (udpPort == stationPort) udpPort = PickFreePort();
  while (relayPort == stationPort || relayPort == udpPort) relayPort = PickFreePort();
  const std::string stationAt = "127.0.0.1:" + std::to_string(stationPort);
  const std::string relayAt = "127.0.0.1:" + std::to_string(relayPort);
  // A child gets the environment as it is at its spawn, so both variables must be set before the
  // first role starts. A KV_REGISTRY_ROOT set by the user is left as it is.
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
  // Starting from the reported position and not from zero means that only the moves themselves are
  // tested.
  Head expected = before;
  for (const TourMove& m : kTour) {
    // Marking before sending means that a quick answer is not missed, and that the second "right"
    // cannot be satisfied by the answer to the first.
    size_t mark = viewer_->Mark();
    viewer_->Send(m.op);
    if (!WaitFor(*viewer_, mark, [&](const std::string& l) { return StartsWith(l, (std::string("op ") + m.op).c_str()); },
                 5000, "answer to the operation", &line))
      return kExitFailed;
    if (line.find("= 1") == std::string::npos) return Failed("viewer", "operation refused: " + line), kExitFailed;
    expected.pan += m.pan;
    // The eight waits of 100 ms that follow give the 500 ms move 300 ms to spare. An interruption
    // cuts them short and is caught by the next WaitFor.
    expected.tilt += m.tilt;
    // The station stops each move after 500 ms; let it end before the next.
    for (int i = 0; i < 8 && !Interrupted(); ++i) StopSignal::Wait(100);
  }
  // Marked before the pause, so that a "still" line printed between the LastLine call and the wait
  // below is found by that wait.
  size_t mark = station_->Mark();
  StopSignal::Wait(400);
  // The head is still once no "moving" line follows the last "still" one.
  headLine = station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); });
  // A newest line that already says "still" needs no wait; waiting anyway could time out, as a
  // resting head may print nothing more.
  if (headLine.find("still") == std::string::npos &&
      !WaitFor(*station_, mark, [](const std::string& l) { return StartsWith(l, "head pan=") && l.find("still") != std::string::npos; },
               3000, "still head", &headLine))
    return kExitFailed;
  ParseHead(headLine, &after);
  std::printf("  head moved from pan %.1f tilt %.1f to pan %.1f tilt %.1f (expected pan %.1f tilt %.1f)\n",
              before.pan, before.tilt, after.pan, after.tilt, expected.pan, expected.tilt);
  // From pan 0 the tour expects 30.5. A head at 40 is 9.5 off and passes; one that missed a
  // "right" stands at 0, is 30.5 off and fails.
  if (std::fabs(after.pan - expected.pan) > kHeadTolerance || std::fabs(after.tilt - expected.tilt) > kHeadTolerance)
    return Failed("station", "the head is not where the tour sent it"), kExitFailed;

  if (!Step("restart the station (SIGKILL)")) return kExitFailed;
  // Status lines from the viewer's start may also show a low rate, so only those after this point
  // may count as the picture stopping.
  size_t viewerMark = viewer_->Mark();
  station_->Signal(SIGKILL);
  int code = 0;
  // This wait also reaps the station, without which Start would refuse to run it again.
  station_->WaitExit(5000, &code);
  // A child killed this way is reported as 137, that is 128 + 9.
  std::printf("  station killed (exit code %d)\n", code);
  // Builds a matcher for WaitFor. The limit is captured by value because the matcher outlives this
  // call. A status line without an fps field is not accepted.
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
  // Below 1 counts as stopped and at least 5 as back, so a trickle of pictures between the two
  // proves neither.
  if (!WaitFor(*viewer_, viewerMark, fpsBelow(1), 10000, "stop of the picture at the viewer", &line))
    return kExitFailed;
  std::printf("  the picture stopped: %s\n", line.c_str());
  if (!StartStation()) return kExitFailed;
  headLine = station_->LastLine([](const std::string& l) { return StartsWith(l, "head pan="); });
  Head restarted;
  if (ParseHead(headLine, &restarted))
    std::printf("  restarted station finds its head at pan %.1f tilt %.1f\n", restarted.pan, restarted.tilt);
  // The relay makes its lost link again after 10 s; the viewer then names
  // the station anew.
  viewerMark = viewer_->Mark();
  // The 40 s leave room for the relay's 10 s pause before it links again, and for the rate to
  // climb to 5.
  if (!WaitFor(*viewer_, viewerMark, fpsAtLeast(5), 40000, "picture back at the viewer", &line)) return kExitFailed;
  std::printf("  picture is back: %s\n", line.c_str());

  if (!Step("watch and take snapshots")) return kExitFailed;
  // With --seconds 20, steps that took 12 s leave a wait until 20 s; steps that took 30 s give 33
  // s, since at least 3 s are spent here. The 1000LL keeps the product in 64 bits.
  int64_t until = std::max<int64_t>(start_ + seconds_ * 1000LL, NowMs() + 3000);
  while (NowMs() < until && !Interrupted()) StopSignal::Wait(100);
  // Interrupted has reported the signal and set failed_ if it cut the loop short.
  if (failed_) return kExitFailed;
  mark = viewer_->Mark();
  // The report step refers to this picture by the folder and the name "ir" without extension, so
  // the two places must change together.
  const std::string reportPicture = report + "ir.jpg";
  viewer_->Send("snapshot " + reportPicture);
  if (!WaitFor(*viewer_, mark, [](const std::string& l) { return StartsWith(l, "snapshot "); }, 5000,
               "snapshot for the report", &line))
    return kExitFailed;
  if (line != "snapshot saved " + reportPicture) return Failed("viewer", line), kExitFailed;

  if (!Step("stop the viewer, the relay and the station")) return kExitFailed;
  // StopChild stands to the left of && in the next lines, so all three roles are stopped and
  // reported even when an earlier one failed.
  bool stopped = StopChild(*viewer_);
  stopped = StopChild(*relay_) && stopped;
  stopped = StopChild(*station_) && stopped;
  if (!stopped) return kExitFailed;

  if (!Step("join the IR snapshots (ConnectPic)")) return kExitFailed;
  // The viewer has ended by now, so the list cannot change between this count and the joining.
  std::vector<std::string> shots;
  for (const std::string& name : plat::ListFiles(snapshots, "*.png")) shots.push_back(snapshots + name);
  if (shots.size() < 2) return Failed("viewer", "fewer than 2 snapshots"), kExitFailed;
  std::wstring panorama = plat::Utf8ToWide(out_ + "panorama.png");
  // ConnectPic is given a writable buffer, so the path is copied into a vector with its own
  // terminator.
  std::vector<wchar_t> dst(panorama.begin(), panorama.end());
  dst.push_back(0);
  int rc = ConnectPic(plat::Utf8ToWide(snapshots).c_str(), dst.data());
  if (rc != 0 || !plat::FileExists(out_ + "panorama.png"))
    return Failed("demo", "ConnectPic gave " + std::to_string(rc)), kExitFailed;
  std::printf("  %zu snapshots joined into %spanorama.png\n", shots.size(), out_.c_str());

  if (!Step("write the inspection report (AlarmPDF)")) return kExitFailed;
  std::unique_ptr<AlarmReportInfo> info(new AlarmReportInfo());
  // Text is cut to size - 1 units and always terminated: a field of 4 units stores "abcdef" as
  // "abc" and a 0. Each field must have room for at least the terminator.
  auto put = [](char16_t* field, size_t size, const std::wstring& text) {
    std::u16string u = plat::WideToUtf16(text);
    size_t n = std::min(u.size(), size - 1);
    std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n), field);
    field[n] = 0;
  };
// A macro, because the size has to be taken from the array member itself; inside put the field is
// only a pointer. The division gives char16_t units, not bytes.
#define KV_PUT(f, t) put(info->f, sizeof(info->f) / sizeof(info->f[0]), t)
  KV_PUT(reportName, L"inspection");
  KV_PUT(irImageFolder, plat::Utf8ToWide(report));
  KV_PUT(irImageName, L"ir");
  KV_PUT(testConditions, L"kvhost demo, loopback");
  KV_PUT(unitName, L"KvStation");
  KV_PUT(instrumentNumber, plat::Utf8ToWide("KVST-" + std::to_string(stationPort)));
  KV_PUT(deviceName, L"Demo transformer");
  KV_PUT(operatingSite, L"Station " + plat::Utf8ToWide(stationAt));
  KV_PUT(deviceModel, L"Synthetic scene");
  KV_PUT(testInstrument, L"Simulated USB IR camera");
  KV_PUT(imageNumber, L"ir");
  KV_PUT(emissivity, L"0.95");
  KV_PUT(testDistance, L"5 m");
  KV_PUT(ambientTemperature, L"20 C");
  KV_PUT(testTime, plat::Utf8ToWide(std::to_string(seconds_) + " s tour"));
  KV_PUT(diagnosis, L"Three moving hot spots; the picture came back after a station restart.");
  KV_PUT(handlingAdvice, L"None: demonstration data.");
  KV_PUT(remarks, plat::Utf8ToWide(std::to_string(shots.size()) + " IR snapshots joined in panorama.png"));
  KV_PUT(inspector, L"kvhost demo");
  KV_PUT(reviewer, L"kvhost demo");
#undef KV_PUT
  rc = AlarmPDF(plat::Utf8ToWide(report).c_str(), *info, nullptr, 0);
  if (rc != 0) return Failed("demo", "AlarmPDF gave " + std::to_string(rc)), kExitFailed;

  std::printf("\n== files written\n");
  std::vector<std::string> files = shots;
  files.push_back(out_ + "panorama.png");
  files.push_back(reportPicture);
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
    // The name is checked before the value is read, so an unknown last argument is reported as
    // unknown and not as lacking a value. A repeated option keeps its last value.
    if (n != "--seconds" && n != "--out")
      return Fail(kRole, {kExitUsage, "unknown argument '" + n + "' (see kvhost demo --help)"});
    if (!r.Value(&v)) return Fail(kRole, {kExitUsage, n + " needs a value"});
    if (n == "--seconds" && !ParsePositive(v, &seconds))
      return Fail(kRole, {kExitUsage, "bad --seconds '" + v + "' (a whole number of seconds)"});
    if (n == "--out") out = v;
  }
  out = AbsoluteFolder(out);
  if (!plat::MakeDirs(out)) return Fail(kRole, {kExitFailed, "cannot make the output folder " + out});
  // Done before any role is started, so that a stop signal reaches the tour as a flag and the
  // children are ended by its destructor.
  if (!StopSignal::Install()) return Fail(kRole, {kExitFailed, "cannot take the stop signals"});
  // The demo's own log: what the joining and the report say.
  std::wstring log = plat::Utf8ToWide(out + "kvhost-demo.log");
  StartLog(log.c_str());
  int code;
  {
    // The inner block ends the tour before the message below. The destructors have then joined the
    // reader threads, so the output files which that message points to are closed.
    Tour tour(seconds, out);
    code = tour.Run();
    // Children still running (after a failure) end with the tour.
  }
  if (code != kExitOk) std::fprintf(stderr, "kvhost demo: failed; logs and output lines are under %s\n", out.c_str());
  return code;
}

}  // namespace kvhost
