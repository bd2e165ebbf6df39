// The demo end to end: three real processes on loopback, the station killed
// with SIGKILL and started again, then the joined picture and the report.
// The demo runs once; each test checks one of its outputs.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pelidor/Picture.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "site/SiteScene.h"
#include "tests/kvhost/KvHostProc.h"

namespace {

struct DemoRun {
  kvtest::TempFolder folder{"demo"};
  std::string out = folder.path();
  kvtest::RunResult result;
};
DemoRun* g_run = nullptr;
constexpr char kStaleSnapshot[] = "ir-9999.png";

class KvHostDemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_run = new DemoRun;
    // A snapshot an earlier run left in the same folder.
    if (!g_run->out.empty() && plat::MakeDirs(g_run->out + "snapshots/"))
      plat::WriteWholeFile(g_run->out + "snapshots/" + kStaleSnapshot, "an earlier run's picture");
    g_run->result = kvtest::RunKvHost({"demo", "--seconds", "20", "--out", g_run->out}, 150000);
  }
  static void TearDownTestSuite() {
    delete g_run;
    g_run = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(g_run->out.empty()); }
  static const std::string& Out() { return g_run->out; }
  static const kvtest::RunResult& Result() { return g_run->result; }
};

// A file's text, "" when it cannot be read.
std::string ReadFile(const std::string& path) {
  std::string text;
  plat::ReadWholeFile(path, &text);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// Full paths of the demo's PNG snapshots, in name order.
std::vector<std::string> Snapshots(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& n : plat::ListFiles(out + "snapshots/", "*.png")) v.push_back(out + "snapshots/" + n);
  return v;
}

std::string Shell(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = pclose(p);
  return out;
}

TEST_F(KvHostDemo, EveryStepWorksAndNothingIsLeftRunning) {
  const kvtest::RunResult& r = Result();
  EXPECT_EQ(r.code, 0) << r.out << "\n" << r.err;
  EXPECT_NE(r.out.find("kvhost demo: every step worked"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_TRUE(r.groupEmpty);
  for (const char* role : {"viewer", "relay", "station"})
    EXPECT_NE(r.out.find(std::string("  ") + role + " stopped, exit code 0"), std::string::npos) << role;
}

// The scene of the station's simulated IR camera as the relay shows it
// (false colour), shrunk to blocks of 8 x 8 pixels.
std::vector<float> Blocks(const cv::Mat& bgr) {
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(48, 36), 0, 0, cv::INTER_AREA);
  std::vector<float> v;
  for (int y = 0; y < small.rows; ++y)
    for (int x = 0; x < small.cols; ++x)
      for (int c = 0; c < 3; ++c) v.push_back(small.at<cv::Vec3b>(y, x)[c]);
  return v;
}

double Correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

// "ccd-NN.png at pan P tilt T" lines of the demo: where each CCD snapshot
// of the pan was taken.
struct PanShot {
  std::string name;
  double pan, tilt;
};
std::vector<PanShot> PanShots(const std::string& out) {
  std::vector<PanShot> v;
  for (const std::string& l : Lines(out)) {
    char name[32];
    PanShot s;
    if (std::sscanf(l.c_str(), "  %31s at pan %lf tilt %lf", name, &s.pan, &s.tilt) == 3 &&
        std::string(name).rfind("ccd-", 0) == 0) {
      s.name = name;
      v.push_back(s);
    }
  }
  return v;
}

TEST_F(KvHostDemo, SnapshotsShowTheStationsScene) {
  std::vector<std::string> shots = Snapshots(Out());
  ASSERT_GE(shots.size(), 2u);
  // Where the head pointed at each snapshot is not known: compare with the
  // site seen from every aim the tour can reach and keep the best match.
  std::vector<std::vector<float>> scene;
  std::vector<uint16_t> samples(384 * 288);
  cv::Mat bgrx(288, 384, CV_8UC4), bgr;
  // The viewer's tour, then the end of the demo's own pan.
  std::vector<PanShot> pan = PanShots(Result().out);
  ASSERT_FALSE(pan.empty());
  const double pans[][2] = {{-15, 80}, {pan.back().pan - 10, pan.back().pan + 10}};
  for (double tilt = -6; tilt <= 40; tilt += 1.5)
    for (const auto& range : pans)
      for (double pan = range[0]; pan <= range[1]; pan += 1.5) {
        site::CSiteScene::Get().ViewThermal(pan, tilt, 384, 288, samples.data());
        pelidor::RenderRawSamples(samples.data(), 384, 288, bgrx.data);
        cv::cvtColor(bgrx, bgr, cv::COLOR_BGRA2BGR);
        scene.push_back(Blocks(bgr));
      }
  for (const std::string& path : shots) {
    cv::Mat shot = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(shot.empty()) << path << " does not decode";
    EXPECT_EQ(shot.cols, 384) << path;
    EXPECT_EQ(shot.rows, 288) << path;
    cv::Scalar mean, dev;
    cv::meanStdDev(shot, mean, dev);
    EXPECT_GT(dev[0] + dev[1] + dev[2], 30.0) << path << " is blank";
    std::vector<float> b = Blocks(shot);
    double best = -1;
    for (const std::vector<float>& s : scene) best = std::max(best, Correlation(b, s));
    EXPECT_GT(best, 0.8) << path << " does not resemble the station's scene";
  }
}

TEST_F(KvHostDemo, SnapshotsOfAnEarlierRunAreRemovedBeforeTheTour) {
  EXPECT_FALSE(plat::FileExists(Out() + "snapshots/" + kStaleSnapshot));
}

// The site's visible view from an aim, in gray.
cv::Mat SiteGray(double pan, double tilt, int width, int height) {
  cv::Mat bgr(height, width, CV_8UC3), gray;
  site::CSiteScene::Get().ViewBgr(pan, tilt, width, height, bgr.data);
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  return gray;
}

double GrayCorrelation(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat r;
  cv::matchTemplate(a, b, r, cv::TM_CCOEFF_NORMED);
  return r.at<float>(0, 0);
}

// Each CCD snapshot shows the site from where the head pointed, and the
// panorama stitched from them is the site along the pan.
TEST_F(KvHostDemo, PanoramaIsTheSiteAlongThePan) {
  std::vector<PanShot> shots = PanShots(Result().out);
  ASSERT_GE(shots.size(), 3u) << Result().out;
  for (const PanShot& s : shots) {
    cv::Mat shot = cv::imread(Out() + "pan/" + s.name, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(shot.empty()) << s.name;
    ASSERT_EQ(shot.size(), cv::Size(384, 288)) << s.name;
    EXPECT_GT(GrayCorrelation(shot, SiteGray(s.pan, s.tilt, 384, 288)), 0.9) << s.name;
    EXPECT_EQ(s.tilt, shots[0].tilt) << "the pan tilted";
  }
  cv::Mat pano = cv::imread(Out() + "panorama.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(pano.empty());
  EXPECT_EQ(pano.rows, 288);
  // 3 pixels a head unit, as far as the pan went; the stitcher finds each
  // overlap to the pixel, the head's position is printed to 0.1 units.
  const double span = (shots.back().pan - shots.front().pan) * site::kPixelsPerUnit;
  EXPECT_NEAR(pano.cols, 384 + span, 1 + shots.size()) << "panorama of " << pano.cols << " columns";
  const cv::Mat site = SiteGray(shots.front().pan + (pano.cols - 384) / (2 * site::kPixelsPerUnit), shots[0].tilt,
                                pano.cols, 288);
  EXPECT_GT(GrayCorrelation(pano, site), 0.9);
}

// The report's font is a GBK CID font: pdftotext gives its Latin letters
// and digits as full-width forms. They are read back as ASCII here.
std::string HalfWidth(const std::string& utf8) {
  std::wstring w = plat::Utf8ToWide(utf8);
  for (wchar_t& c : w) {
    if (c >= 0xFF01 && c <= 0xFF5E) c = static_cast<wchar_t>(c - 0xFF01 + 0x21);
    if (c == 0x3000) c = L' ';
  }
  return plat::WideToUtf8(w);
}

TEST_F(KvHostDemo, ReportIsAOnePagePdfWithItsTexts) {
  const std::string pdf = Out() + "report/inspection.pdf";
  int rc = -1;
  std::string info = Shell("pdfinfo '" + pdf + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << info;
  size_t pages = info.find("\nPages:");
  ASSERT_NE(pages, std::string::npos) << info;
  EXPECT_EQ(std::atoi(info.c_str() + pages + 7), 1) << info;
  std::string text = HalfWidth(Shell("pdftotext -enc UTF-8 '" + pdf + "' - 2>&1", &rc));
  ASSERT_EQ(rc, 0) << text;
  for (const char* t : {"电气设备红外检测报告", "红外图像", "可见光图像", "Demo transformer", "kvhost demo, loopback", "0.95"})
    EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
  // Both pictures are on the page: the viewer's IR snapshot and the demo's
  // CCD snapshot.
  std::string images = Shell("pdfimages -list '" + pdf + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << images;
  EXPECT_EQ(Lines(images).size(), 4u) << images;
  cv::Mat ccd = cv::imread(Out() + "report/ccd.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(ccd.empty());
  EXPECT_EQ(ccd.size(), cv::Size(384, 288));
}

struct HeadLine {
  double pan, tilt;
};
std::vector<HeadLine> HeadLines(const std::string& text) {
  std::vector<HeadLine> v;
  for (const std::string& l : Lines(text)) {
    HeadLine h;
    if (std::sscanf(l.c_str(), "head pan=%lf tilt=%lf", &h.pan, &h.tilt) == 2) v.push_back(h);
  }
  return v;
}

// Right, right, up, left: 500 ms each at speed 61, 30.5 units a move, from
// a head at the origin.
TEST_F(KvHostDemo, HeadEndsWhereTheTourSentIt) {
  std::string out = ReadFile(Out() + "station/kvhost-station.out");
  std::vector<HeadLine> heads = HeadLines(out);
  ASSERT_GE(heads.size(), 3u) << out;
  EXPECT_EQ(heads.front().pan, 0.0);
  EXPECT_EQ(heads.front().tilt, 0.0);
  HeadLine after;
  ASSERT_EQ(std::sscanf(Result().out.c_str() + Result().out.find("  head moved from"),
                        "  head moved from pan %*f tilt %*f to pan %lf tilt %lf", &after.pan, &after.tilt),
            2)
      << Result().out;
  // A loaded machine stretches a move a little; a lost or extra move is 30
  // units off.
  EXPECT_NEAR(after.pan, 30.5, 12.0);
  EXPECT_NEAR(after.tilt, 30.5, 12.0);
  // The viewer's pan-tilt commands reached the station in the tour's order,
  // ahead of the demo's own.
  std::vector<std::string> moves;
  for (const std::string& l : Lines(out))
    if (l.rfind("command pan-tilt ", 0) == 0 && l.find("stop") == std::string::npos)
      moves.push_back(l.substr(17, l.find(' ', 17) - 17));
  ASSERT_GE(moves.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(moves.begin(), moves.begin() + 4),
            (std::vector<std::string>{"right", "right", "up", "left"}));
}

// The head moved off the reference aim came back onto it: the area lies
// inside the dead zone, and the head where the reference was taken.
TEST_F(KvHostDemo, CorrectionBringsTheHeadBack) {
  const std::string& out = Result().out;
  double refPan, refTilt, offPan, offTilt, pan, tilt;
  int cycles, dx, dy;
  size_t at = out.find("  reference picture ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find(" at pan ", at), " at pan %lf tilt %lf", &refPan, &refTilt), 2);
  at = out.find("  corrected in ", at);
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "  corrected in %d cycles (%*f s): the area lies %d,%d", &cycles, &dx, &dy), 3)
      << out.substr(at, 200);
  at = out.find("  head before ", at);
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "  head before pan %lf tilt %lf, after pan %lf tilt %lf", &offPan, &offTilt,
                        &pan, &tilt),
            4);
  EXPECT_NEAR(offPan, refPan - 3.2, 1.5) << "displaced by 200 ms at speed 16";
  EXPECT_NEAR(offTilt, refTilt, 0.2);
  EXPECT_GE(cycles, 1);
  EXPECT_LE(cycles, 25);
  EXPECT_LT(std::abs(dx), 5);
  EXPECT_LT(std::abs(dy), 5);
  EXPECT_NEAR(pan, refPan, 2.0);
  EXPECT_NEAR(tilt, refTilt, 2.0);
}

TEST_F(KvHostDemo, KilledStationComesBackWhileRelayAndViewerKeepRunning) {
  const std::string& out = Result().out;
  size_t killed = out.find("station killed");
  ASSERT_NE(killed, std::string::npos) << out;
  EXPECT_NE(out.find("picture is back", killed), std::string::npos) << out;
  // The second station found the head where the first one left it.
  std::string station = ReadFile(Out() + "station/kvhost-station.out");
  size_t second = station.find("station ready", station.find("station ready") + 1);
  ASSERT_NE(second, std::string::npos);
  std::vector<HeadLine> before = HeadLines(station.substr(0, second)), after = HeadLines(station.substr(second));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_NEAR(after.front().pan, before.back().pan, 0.01);
  EXPECT_NEAR(after.front().tilt, before.back().tilt, 0.01);
  // One viewer and one relay process served the whole demo: their outputs
  // hold one start each, and the viewer's picture count grew again.
  std::string viewer = ReadFile(Out() + "viewer/kvhost-viewer.out");
  std::string relay = ReadFile(Out() + "relay/kvhost-relay.out");
  EXPECT_EQ(viewer.find("viewer ready"), viewer.rfind("viewer ready"));
  EXPECT_EQ(relay.find("relay ready"), relay.rfind("relay ready"));
  unsigned last = 0, drops = 0;
  for (const std::string& l : Lines(viewer)) {
    unsigned p;
    if (std::sscanf(l.c_str(), "viewer status pictures=%u", &p) != 1) continue;
    if (p == last && last > 0) ++drops;
    last = p;
  }
  EXPECT_GT(drops, 0u) << "the picture never stopped while the station was away";
  EXPECT_NE(viewer.rfind("viewer stopped"), std::string::npos);
}

}  // namespace

namespace {

// A role that cannot start ends the demo at once: the step and the process
// are named, the exit code is 1 and the roles already started are stopped.
TEST(KvHostDemoFailure, ViewerWithoutItsControlNamesTheStepAndStopsTheOthers) {
  const kvtest::TempFolder tmp("demo-fail");
  const std::string& out = tmp.path();
  ASSERT_FALSE(out.empty());
  setenv("KV_VEXILO_MODULE", "/nonexistent/libVexilo.so", 1);
  kvtest::RunResult r = kvtest::RunKvHost({"demo", "--out", out}, 60000);
  unsetenv("KV_VEXILO_MODULE");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0].rfind("kvhost demo: step 'start the viewer' failed in the viewer: exited with code 1: "
                         "kvhost viewer: viewer control /nonexistent/libVexilo.so does not load",
                         0),
            0u)
      << err[0];
  EXPECT_EQ(err[1], "kvhost demo: failed; logs and output lines are under " + out);
  EXPECT_TRUE(r.groupEmpty);
  // The station and the relay were stopped, not left to die.
  EXPECT_NE(ReadFile(out + "station/kvhost-station.out").find("station stopped"), std::string::npos);
  EXPECT_NE(ReadFile(out + "relay/kvhost-relay.out").find("relay stopped"), std::string::npos);
  EXPECT_EQ(r.out.find("every step worked"), std::string::npos);
}

}  // namespace
