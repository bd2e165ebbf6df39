// kvhost viewer: a headless viewer built on the viewer control. It prints one
// status line a second, takes snapshots, takes operations on stdin and
// connects again when the picture stops.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Path.h"
#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/Roles.h"
#include "tools/kvhost/ViewerLink.h"

namespace kvhost {

// Watches one station through a ViewerLink, which wraps the viewer control. After the arguments
// are read and the first connection is made, a single loop does the work: it pumps the control's
// messages, compares the picture count with earlier values, reconnects after a stall, carries out
// lines from stdin, and takes snapshots and prints status when due. The picture count drives the
// decisions on stalls, snapshots and frame rate, each with its own remembered value. Pump has to
// run regularly, because it is what lets the control handle its messages.
const char kViewerUsage[] =
    "usage: kvhost viewer --relay HOST:PORT --station HOST:PORT [--kind IR|CCD]\n"
    "                     [--snapshot-every S] [--out DIR] [--app-folder DIR]\n"
    "  A headless viewer on the viewer control: watches one station through a\n"
    "  relay, prints 'viewer status pictures=N fps=F reconnections=R' every\n"
    "  second and connects again when the picture stops for 3 s.\n"
    "  --relay HOST:PORT    the relay (dotted IPv4 address)\n"
    "  --station HOST:PORT  the station, named exactly as the relay names it\n"
    "  --kind IR|CCD        the picture to watch (default IR)\n"
    "  --snapshot-every S   save a PNG snapshot every S seconds while pictures\n"
    "                       arrive (default 0: none)\n"
    "  --out DIR            folder of the snapshots (default: the application\n"
    "                       folder's snapshots/)\n"
    "  --app-folder DIR     application folder: logs (default: the program's folder)\n"
    "  Lines on stdin: left, right, up, down, near, far, auto (operations of the\n"
    "  control), 'snapshot PATH', quit. Stops on Ctrl-C or SIGTERM.\n";

namespace {

constexpr char kRole[] = "viewer";
// The usage text names this limit as 3 s, so change both together.
constexpr int64_t kStallMs = 3000;
// Pictures since the last snapshot that show the stream moves on.
constexpr unsigned kSnapshotMinPictures = 5;

// Lines from stdin without blocking; stops reading at its end.
class CommandInput {
 public:
  // Hands out one line per call and reads only when no whole line is buffered. From "left\nri" it
  // returns "left" and keeps "ri" until its newline arrives.
  bool Next(std::string* line) {
    size_t nl = buf_.find('\n');
    if (nl == std::string::npos && open_) {
      // A zero timeout makes poll return at once, and read is called only when it will not block.
      // End of input also wakes poll; read then returns 0 and no further reads are tried.
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char b[512];
        ssize_t n = ::read(0, b, sizeof b);
        if (n > 0)
          buf_.append(b, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
          open_ = false;
      }
      nl = buf_.find('\n');
    }
    if (nl == std::string::npos) return false;
    *line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    // Accepts lines ending in CR LF as well.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

 private:
  std::string buf_;
  bool open_ = true;
};

}  // namespace

int RunViewer(int argc, char** argv, int first) {
  ViewerTarget t;
  bool haveRelay = false, haveStation = false;
  int every = 0;
  std::string out, appFolder;
  ArgReader r(argc, argv, first);
  while (r.Next()) {
    std::string n = r.Name(), v;
    if (r.IsHelp()) {
      std::fputs(kViewerUsage, stdout);
      return kExitOk;
    }
    if (n != "--relay" && n != "--station" && n != "--kind" && n != "--snapshot-every" && n != "--out" &&
        n != "--app-folder")
      return Fail(kRole, {kExitUsage, "unknown argument '" + n + "' (see kvhost viewer --help)"});
    if (!r.Value(&v)) return Fail(kRole, {kExitUsage, n + " needs a value"});
    // The assignment inside the test is intended: a bad address returns at once, so the flag stays
    // true only after a good parse.
    if (n == "--relay" && !(haveRelay = ParseEndpoint(v, &t.relay)))
      return Fail(kRole, {kExitUsage, "bad relay address '" + v + "' (expected A.B.C.D:PORT)"});
    if (n == "--station" && !(haveStation = ParseEndpoint(v, &t.station)))
      return Fail(kRole, {kExitUsage, "bad station address '" + v + "' (expected A.B.C.D:PORT)"});
    if (n == "--kind") {
      if (v != "IR" && v != "CCD" && v != "ir" && v != "ccd")
        return Fail(kRole, {kExitUsage, "bad kind '" + v + "' (IR or CCD)"});
      // Brought to upper case because the link and the snapshot names compare with "CCD" exactly.
      t.kind = v == "ir" ? "IR" : v == "ccd" ? "CCD" : v;
    }
    // The port parser doubles as a whole-number parser here, with 0 allowed to mean no periodic
    // snapshots.
    if (n == "--snapshot-every" && !ParsePort(v, &every, true))
      return Fail(kRole, {kExitUsage, "bad --snapshot-every '" + v + "'"});
    if (n == "--out") out = v;
    if (n == "--app-folder") appFolder = v;
  }
  if (!haveRelay || !haveStation)
    return Fail(kRole, {kExitUsage, "--relay and --station are needed (see kvhost viewer --help)"});

  HostError e;
  if (!BeginRole(kRole, appFolder, argv, &e)) return Fail(kRole, e);
  std::string why;
  // Must follow BeginRole, which receives the application folder that the default is built from.
  out = AbsoluteFolder(out.empty() ? plat::AppFolder() + "snapshots/" : out);
  if (every > 0 && !plat::MakeDirs(out)) return Fail(kRole, {kExitFailed, "cannot make the folder " + out});

  std::unique_ptr<ViewerLink> link = MakeControlLink(t, &why);
  if (!link) return Fail(kRole, {kExitFailed, why});
  // Only this first connection is fatal; a failed one inside the loop is tried again.
  if (!link->Connect(&why)) return Fail(kRole, {kExitFailed, why});
  Say("viewer ready relay=%s station=%s kind=%s", t.relay.Text().c_str(), t.station.Text().c_str(), t.kind.c_str());

  auto snapshot = [&](const std::string& path) {
    std::string text;
    if (link->Snapshot(path, &text))
      Say("snapshot saved %s", path.c_str());
    else
      Say("snapshot failed %s: %s", path.c_str(), text.c_str());
  };
  CommandInput input;
  int reconnections = 0, snapshotNo = 0;
  bool connected = true;
  // All three marks start at the current count, so pictures painted before the loop do not enter
  // the first rate or snapshot test.
  unsigned lastPictures = link->Pictures(), atLastStatus = lastPictures, atLastSnapshot = lastPictures;
  int64_t now = NowMs(), lastPictureAt = now, nextStatus = now + 1000, nextSnapshot = now + every * 1000LL;
  int64_t lastStatusAt = now;
  bool quit = false;
  while (!quit && !StopSignal::Stopped()) {
    link->Pump(50);
    now = NowMs();
    unsigned pictures = link->Pictures();
    if (pictures != lastPictures) {
      lastPictures = pictures;
      lastPictureAt = now;
    }
    // A station restart or a lost relay link stops the picture: connect
    // again, which names the station to the relay anew.
    if (now - lastPictureAt >= kStallMs) {
      Say("viewer reconnecting: no picture for %lld s", static_cast<long long>((now - lastPictureAt) / 1000));
      // After a failed attempt there is no connection to close.
      if (connected) link->Disconnect();
      // Messages of the old stream (the black picture's ready message) are
      // handled before the new connection, so they cannot pass for its start.
      link->Pump(150);
      connected = link->Connect(&why);
      if (!connected) Say("viewer: %s", why.c_str());
      ++reconnections;
      lastPictures = link->Pictures();
      // Restarts the stall clock whether or not the connection succeeded, so a dead relay is tried
      // about every three seconds and not on each pass.
      lastPictureAt = now;
    }
    std::string cmd;
    // Empties the waiting input in one pass. Lines already queued behind quit are still carried
    // out.
    while (input.Next(&cmd)) {
      if (cmd.empty()) continue;
      if (cmd == "quit") {
        quit = true;
      } else if (cmd.rfind("snapshot ", 0) == 0) {
        // "snapshot " is nine characters long, so the rest of the line is the path, spaces
        // included.
        snapshot(AbsolutePath(cmd.substr(9)));
      } else {
        std::string text;
        // Any other word goes to the link, which answers 1 for success and 0 with "unknown
        // operation" for a word it does not know.
        int rc = link->Operate(cmd, &text);
        Say("op %s = %d%s%s", cmd.c_str(), rc, text.empty() ? "" : " ", text.c_str());
      }
    }
    if (every > 0 && now >= nextSnapshot) {
      // Moves on even when the snapshot is skipped, so a missed one is not made up for later.
      nextSnapshot += every * 1000LL;
      // Only a picture that moved on since the last one: no frozen or
      // blacked-out frames while the station is away.
      if (pictures >= atLastSnapshot + kSnapshotMinPictures && link->PictureStarted()) {
        char name[32];
        // The number rises with each try, even one that fails to save, and starts at 1 in each
        // run: the third IR picture is ir-0003.png.
        std::snprintf(name, sizeof name, "%s-%04d.png", t.kind == "CCD" ? "ccd" : "ir", ++snapshotNo);
        snapshot(out + name);
        atLastSnapshot = pictures;
      } else {
        Say("snapshot skipped: no new picture");
      }
    }
    if (now >= nextStatus) {
      nextStatus += 1000;
      // Divides by the time really passed, not by a nominal second: 25 pictures in 1040 ms give
      // 24.0. The lower bound of 1 rules out division by zero.
      double fps = (pictures - atLastStatus) * 1000.0 / std::max<int64_t>(1, now - lastStatusAt);
      atLastStatus = pictures;
      lastStatusAt = now;
      Say("viewer status pictures=%u fps=%.1f reconnections=%d state=%s", pictures, fps, reconnections,
          link->PictureStarted() ? "connected" : "connecting");
    }
  }
  // The temporary signal text lives until the whole call ends, so its c_str() stays valid inside
  // Say.
  Say("viewer stopping (%s)", quit ? "quit" : ("signal " + std::to_string(StopSignal::Which())).c_str());
  if (connected) link->Disconnect();
  // Releases the control before the final line is printed, so "viewer stopped" means it is gone.
  link.reset();
  Say("viewer stopped");
  return kExitOk;
}

}  // namespace kvhost
