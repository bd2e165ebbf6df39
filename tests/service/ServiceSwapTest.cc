// The service swap after a download: a stub service program in a temporary
// application folder, signatures made with the signing script and
// throwaway certificates. The stub runs, and the swap kills, under a
// process name of this run's own, so that parallel runs leave each other
// alone.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/Process.h"
#include "platform/ProcessWindow.h"
#include "tests/service/MaintenanceFixture.h"
#include "tests/service/ServiceTestUtil.h"
#include "tests/service/SigningUtil.h"
#include "tests/service/UpdateStreamUtil.h"

namespace mainttest {
namespace {

const char kPublisher[] = "KvStation Test Publisher";

// The pauses stay whole: the one after the kill gives the old program time
// to be gone, so that its window does not take the new one's message, and
// the new program may take a while to open its window on a loaded machine.
void RealPause(uint32_t ms) { plat::Sleep(ms); }

class ServiceSwapTest : public MaintenanceTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::string(::testing::TempDir() + "kvswap_keys_" + std::to_string(getpid()) + "/");
    // At most 15 bytes, the kernel's name of a process.
    processName_ = new std::string("QIV" + std::to_string(getpid()) + ".exe");
    setenv("KV_STUB_PROCESS_NAME", processName_->c_str(), 1);
    std::string err = MakeTestCert(*keys_ + "good", kPublisher);
    err += MakeTestCert(*keys_ + "other", "Someone Else");
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*keys_, ec);
    delete keys_;
    delete processName_;
  }

  void SetUp() override {
    MaintenanceTest::SetUp();
    SetMaintenanceSleepForTest(RealPause);
    SetServiceProcessNameForTest(plat::Utf8ToWide(*processName_));
    Set("UpdatePublisher", kPublisher);
    Set("UpdateTrustStore", *keys_ + "good/ca.pem");
    ASSERT_TRUE(plat::ReadWholeFile(KV_STUB, &stub_));
    oldProgram_ = stub_ + "old build";
    newProgram_ = stub_ + "new build";
    ASSERT_TRUE(plat::WriteWholeFile(Path("QIVService.exe"), oldProgram_));
    ASSERT_EQ(chmod(Path("QIVService.exe").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(StartService());
  }
  void TearDown() override {
    plat::KillProcessesByName(*processName_);
    if (service_) service_->Terminate(0);
    // A killed program may hold its window a while; the next case's service
    // would find the name taken and run without one.
    EXPECT_TRUE(svctest::WaitFor([] { return !plat::FindProcessWindow("QIV_SERVICE_CTRL_WND"); }));
    MaintenanceTest::TearDown();
  }
  // The installed program running as the service, with a fresh log.
  void StartService() {
    if (service_) {  // whichever runs now, also one the swap started
      plat::KillProcessesByName(*processName_);
      ASSERT_TRUE(svctest::WaitFor([] { return !plat::FindProcessWindow("QIV_SERVICE_CTRL_WND"); }));
    }
    plat::DeleteFile(Path("service_stub.log"));
    service_ = std::make_unique<plat::Process>();
    ASSERT_TRUE(service_->Start(Path("QIVService.exe"), {"/start"}));
    ASSERT_TRUE(svctest::WaitFor([] { return plat::FindProcessWindow("QIV_SERVICE_CTRL_WND"); }));
  }

  // Writes the new program, signed with `keys` ("" = unsigned), as the
  // files a peer offers.
  std::vector<StreamFile> Offer(const std::string& keys, const std::string& program) {
    const std::string staging = Path("staging/");
    plat::MakeDirs(staging);
    plat::WriteWholeFile(staging + "QIVService.exe", program);
    std::vector<StreamFile> files{{"QIVService.exe", program}, {"readme.txt", "new version"}};
    if (!keys.empty()) {
      EXPECT_EQ(SignProgram(staging + "QIVService.exe", *keys_ + keys), "");
      std::string sig;
      EXPECT_TRUE(plat::ReadWholeFile(staging + "QIVService.exe.sig", &sig));
      files.push_back({"QIVService.exe.sig", sig});
    }
    return files;
  }

  // The update from a peer on loopback that offers `files`.
  void Update(const std::vector<StreamFile>& files) {
    const std::string stream = Stream(files);
    LoopbackPeer peer([&](int fd) {
      LoopbackPeer::WriteAll(fd, stream);
    });
    const std::string cmd = "qivupdate FROM 127.0.0.1:" + std::to_string(peer.Port());
    sockaddr_in from = Addr(kHost, 10008);
    EXPECT_EQ(OnUdpData(nullptr, cmd.c_str(), static_cast<int>(cmd.size()), &from, false), 1);
  }

  // The stub's log: {pid, event} per line.
  std::vector<std::pair<std::string, std::string>> Log() {
    std::vector<std::pair<std::string, std::string>> v;
    std::istringstream in(Read("service_stub.log"));
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      v.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    return v;
  }
  // The events alone, once `count` of them are logged, the last being
  // `last` (up to 30 s). The count keeps a wait from ending on the line an
  // earlier update left last.
  std::vector<std::string> EventsAfterWaitingFor(const std::string& last, size_t count) {
    std::vector<std::string> events;
    for (int i = 0; i < 3000; ++i) {
      events.clear();
      for (auto& e : Log()) events.push_back(e.second);
      if (events.size() >= count && events.back() == last) break;
      plat::Sleep(10);
    }
    return events;
  }

  // What follows the stub's bytes in a program written by the test.
  std::string Build(const std::string& program) const {
    return program.compare(0, stub_.size(), stub_) == 0 ? program.substr(stub_.size()) : "(not a stub)";
  }
  // The folders of the application folder, sorted, but for the service
  // window's ".kvwnd".
  std::vector<std::string> Folders() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      if (e.is_directory() && e.path().filename() != ".kvwnd") v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  static std::string* keys_;
  static std::string* processName_;
  std::string stub_, oldProgram_, newProgram_;
  std::unique_ptr<plat::Process> service_;
};
std::string* ServiceSwapTest::keys_ = nullptr;
std::string* ServiceSwapTest::processName_ = nullptr;

TEST_F(ServiceSwapTest, SignedProgramIsSwappedInOrder) {
  Update(Offer("good", newProgram_));
  // The old service was ended by name...
  ASSERT_EQ(service_->Wait(10000), plat::kWaitObject0);
  uint32_t code = 0;
  service_->GetExitCode(&code);
  EXPECT_EQ(code, 128u + 9u);
  // ...after "/uninstall" ended, and before the new one started and was told.
  const std::vector<std::string> events = EventsAfterWaitingFor("msg 6038 0 0", 4);
  EXPECT_EQ(events, (std::vector<std::string>{"/start fds=0", "/uninstall fds=0", "/start fds=0", "msg 6038 0 0"}));
  const auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].first, std::to_string(service_->Pid()));
  EXPECT_EQ(log[2].first, log[3].first);
  // The new program is in place and executable; nothing is left aside.
  EXPECT_EQ(Read("QIVService.exe"), newProgram_);
  struct stat st {};
  ASSERT_EQ(stat(Path("QIVService.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(Exists("QIVService.exe.old"));
  EXPECT_FALSE(Exists("UpdateFiles/QIVService.exe"));
  EXPECT_EQ(Read("UpdateFiles/readme.txt"), "new version");
  EXPECT_EQ(Folders(), (std::vector<std::string>{"Data", "UpdateFiles", "staging"})) << "nothing left of the swap";
}

// The old program's "/uninstall" rewrites the received file after the
// check: the bytes installed are the ones checked.
TEST_F(ServiceSwapTest, FileRewrittenAfterTheCheckIsNotInstalled) {
  ASSERT_TRUE(plat::WriteWholeFile(Path("stub_uninstall_writes"), stub_ + "unsigned build"));
  Update(Offer("good", newProgram_));
  EXPECT_EQ(EventsAfterWaitingFor("msg 6038 0 0", 4),
            (std::vector<std::string>{"/start fds=0", "/uninstall fds=0", "/start fds=0", "msg 6038 0 0"}));
  EXPECT_EQ(Build(Read("QIVService.exe")), "new build");
  EXPECT_FALSE(Exists("UpdateFiles/QIVService.exe"));
}

TEST_F(ServiceSwapTest, BadSignaturesLeaveTheProgramInPlace) {
  std::string tampered = newProgram_;
  tampered[tampered.size() - 1] ^= 1;
  struct Case {
    const char* what;
    const char* keys;
    bool tamper;
    const char* publisher;
    const char* trustStore;  // relative to the keys folder; "" = unset
  } cases[] = {
      {"unsigned", "", false, kPublisher, "good/ca.pem"},
      {"another root", "other", false, kPublisher, "good/ca.pem"},
      {"another publisher", "good", false, "Someone Else", "good/ca.pem"},
      {"program changed after signing", "good", true, kPublisher, "good/ca.pem"},
      {"no trust store", "good", false, kPublisher, ""},
      {"no publisher", "good", false, "", "good/ca.pem"},
  };
  int told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set("UpdatePublisher", c.publisher);
    Set("UpdateTrustStore", *c.trustStore ? *keys_ + c.trustStore : "");
    std::vector<StreamFile> files = Offer(c.keys, newProgram_);
    if (c.tamper) files[0].bytes = tampered;
    Update(files);
    // Still told that an update arrived; nothing run, nothing swapped.
    ++told;
    std::vector<std::string> expected{"/start fds=0"};
    for (int i = 0; i < told; ++i) expected.push_back("msg 6038 0 0");
    EXPECT_EQ(EventsAfterWaitingFor("msg 6038 0 0", expected.size()), expected);
    EXPECT_EQ(Read("QIVService.exe"), oldProgram_);
    EXPECT_EQ(Read("UpdateFiles/QIVService.exe"), files[0].bytes);
    EXPECT_EQ(service_->Wait(0), plat::kWaitTimeout) << "the service runs on";
  }
}

bool EndsWithOld(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".old") == 0; }
// Every move but those of the old program.
bool FailMoveIn(const std::string& from, const std::string& to, bool replace) {
  if (!EndsWithOld(from) && !EndsWithOld(to)) return false;
  return plat::MoveFile(from, to, replace);
}
bool FailMoveAside(const std::string& from, const std::string& to, bool replace) {
  if (EndsWithOld(to)) return false;
  return plat::MoveFile(from, to, replace);
}

TEST_F(ServiceSwapTest, SwapFailingHalfWayKeepsTheOldProgram) {
  for (auto move : {FailMoveIn, FailMoveAside}) {
    SCOPED_TRACE(move == FailMoveIn ? "moving the new one in fails" : "moving the old one aside fails");
    ASSERT_NO_FATAL_FAILURE(StartService());
    SetSwapMoveForTest(move);
    Update(Offer("good", newProgram_));
    // The old program stayed or came back, and was started again.
    EXPECT_EQ(EventsAfterWaitingFor("msg 6038 0 0", 4),
              (std::vector<std::string>{"/start fds=0", "/uninstall fds=0", "/start fds=0", "msg 6038 0 0"}));
    EXPECT_EQ(Read("QIVService.exe"), oldProgram_);
    EXPECT_FALSE(Exists("QIVService.exe.old"));
    EXPECT_EQ(Read("UpdateFiles/QIVService.exe"), newProgram_);
    EXPECT_EQ(Folders(), (std::vector<std::string>{"Data", "UpdateFiles", "staging"}));
  }
}

TEST_F(ServiceSwapTest, FirstInstallWithoutAnOldProgram) {
  ASSERT_TRUE(plat::DeleteFile(Path("QIVService.exe")));
  Update(Offer("good", newProgram_));
  // No "/uninstall" could run; the old process was still ended by name.
  EXPECT_EQ(EventsAfterWaitingFor("msg 6038 0 0", 3),
            (std::vector<std::string>{"/start fds=0", "/start fds=0", "msg 6038 0 0"}));
  EXPECT_EQ(service_->Wait(10000), plat::kWaitObject0);
  EXPECT_EQ(Read("QIVService.exe"), newProgram_);
}

}  // namespace
}  // namespace mainttest
