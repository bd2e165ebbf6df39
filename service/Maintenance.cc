#include "service/Maintenance.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/CIOCP.h"
#include "engine/PacketHeader.h"
#include "kvtool/CLogger.h"
#include "kvtool/ConfigUtil.h"
#include "kvtool/IOFile.h"
#include "kvtool/IoUtil.h"
#include "kvtool/SysUtil.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/ProcessWindow.h"
#include "platform/Socket.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/CodeSignature.h"
#include "service/CommandPattern.h"
#include "service/ServiceFolders.h"
#include "service/MaintenanceSettings.h"
#include "service/MaintenanceTest.h"
#include "service/UpdateOffer.h"
#include "service/UpdateStream.h"

namespace {

const char kServiceWindow[] = "QIV_SERVICE_CTRL_WND";
const char kServiceProgram[] = "QIVService.exe";
const wchar_t kServiceProcess[] = L"QIV Service.exe";
constexpr int kWindowTries = 50;
constexpr uint32_t kWindowPauseMs = 200;
constexpr uint32_t kSwapPauseMs = 1000;
constexpr size_t kMaxCommandLine = 299;
constexpr size_t kMaxReplyChars = 49;
static_assert(kMaxSignedProgramSize >= kUpdateFileSizeCeiling, "the signature check covers any file received");

std::mutex g_testMu;
std::string g_stationAddress;
std::wstring g_serviceProcess;
std::atomic<void (*)(uint32_t)> g_sleep{nullptr};
std::atomic<bool (*)(const std::string&, const std::string&, bool)> g_move{nullptr};

// One download or swap at a time.
std::mutex& UpdateMutex() {
  // Held from the start of a download to the end of the swap, so that another download cannot
  // empty the UpdateFiles folder while the swap still reads from it.
  static std::mutex m;
  return m;
}

// The network service's engine, null before the service exists.
CIOCP* Engine() {
  CNetService* svc = CNetService::Peek();
  return svc ? &svc->Engine() : nullptr;
}

void Pause(uint32_t ms) {
  if (auto fn = g_sleep.load()) fn(ms);
  else plat::Sleep(ms);
}

bool MoveForSwap(const std::string& from, const std::string& to, bool replace) {
  if (auto fn = g_move.load()) return fn(from, to, replace);
  return plat::MoveFile(from, to, replace);
}

std::wstring ServiceProcess() {
  std::lock_guard<std::mutex> g(g_testMu);
  return g_serviceProcess.empty() ? kServiceProcess : g_serviceProcess;
}

std::string StationAddress() {
  {
    // The lock ends with this block, before the engine or the platform is asked for the address.
    std::lock_guard<std::mutex> g(g_testMu);
    if (!g_stationAddress.empty()) return g_stationAddress;
  }
  if (CIOCP* e = Engine()) return e->GetLocalIP();
  return plat::GetLocalIP();
}

// The command patterns, searched in linear time (service/CommandPattern.h).
const CommandPattern& UpdatePattern() {
  static const CommandPattern p("(qivupdate)\\s*((\\d+.\\d+.\\d+.\\d+;\\s*)*)FROM\\s+(\\d+.\\d+.\\d+.\\d+):(\\d+)");
  return p;
}
const CommandPattern& RestartPattern() {
  static const CommandPattern p("(qivrestart)\\s*((\\d+.\\d+.\\d+.\\d+;\\s*)*)((server)|(windows))");
  return p;
}
const CommandPattern& GetIpPattern() {
  static const CommandPattern p("(qivgetip)\\s+from\\s+(\\d+.\\d+.\\d+.\\d+):(\\d+)");
  return p;
}
const CommandPattern& EntryPattern() {
  static const CommandPattern p("(\\d+.\\d+.\\d+.\\d+);\\s*");
  return p;
}

// A found command's groups as texts; an unmatched group is "".
struct Found {
  std::vector<std::string> group;
  std::vector<bool> matched;
};

bool Search(const std::string& text, const CommandPattern& p, Found* found) {
  CommandPattern::Match m;
  if (!p.Search(text, 0, &m)) return false;
  for (const CommandPattern::Group& g : m) {
    found->group.push_back(CommandPattern::Text(text, g));
    found->matched.push_back(g.matched);
  }
  return true;
}

bool FromMaintenanceHost(const UdpCommandOrigin& origin, const MaintenanceSettings& settings) {
  // A replayed command passes whatever its sender; OnUpdateCommand still tests the download
  // address separately.
  return origin.replayed || settings.IsMaintenanceHost(origin.sender);
}

// Up to 50 tries 200 ms apart; true when the message was posted.
bool TellServiceWindow(UINT msg) {
  // A window that never appears holds the caller for about 10 seconds (50 times 200 ms). Once it
  // is found, the result of the single post is final.
  for (int i = 0; i < kWindowTries; ++i) {
    if (plat::FindProcessWindow(kServiceWindow)) return plat::PostProcessMessage(kServiceWindow, msg, 0, 0);
    Pause(kWindowPauseMs);
  }
  return false;
}

// "\"<folder>QIVService.exe\" <switch>", as the program's command line.
bool RunService(const std::string& folder, const char* sw, bool wait) {
  // The quotes keep a folder with blanks in one piece when the line is split again below; the
  // first piece is then the program, the rest its arguments.
  const std::string line = "\"" + folder + kServiceProgram + "\" " + sw;
  if (line.size() > kMaxCommandLine) {
    CLogger::Error(L"%s() line %d:命令行过长: %S", L"OnUpdateCommand", __LINE__, line.c_str());
    return false;
  }
  std::vector<std::string> args = plat::SplitCommandLine(line);
  if (args.empty()) return false;
  const std::string exe = args[0];
  args.erase(args.begin());
  plat::Process p;
  if (!p.Start(exe, args)) {
    CLogger::Error(L"%s() line %d:无法启动 %S", L"OnUpdateCommand", __LINE__, line.c_str());
    return false;
  }
  // The exit code is not looked at: true means that the program started, not that it succeeded.
  if (wait) p.Wait(plat::kInfinite);
  return true;
}

// The received program, when signed by the publisher, takes the place of
// the installed one. What is checked and installed is a private copy, as
// the received file may change meanwhile: others may write its folder, and
// the old program's "/uninstall" runs in between. The installed one goes
// aside first and comes back on any failure, and "/start" runs in every
// case, so the station always keeps a service program.
void SwapServiceProgram(const MaintenanceSettings& settings) {
  const std::string app = plat::AppFolder();
  const std::string received = app + "UpdateFiles/" + kServiceProgram;
  if (!plat::FileExists(received)) return;
  plat::PrivateCopy copy;
  std::string signature;
  if (!copy.Make(received, app + kServiceProgram + ".new", kServiceProgram, kMaxSignedProgramSize, 0755) ||
      !plat::ReadSmallFile(received + ".sig", kMaxSignatureSize, &signature)) {
    CLogger::Error(L"%s() line %d:无法读取收到的服务程序或其签名", L"OnUpdateCommand", __LINE__);
    return;
  }
  if (!VerifyCodeSignature(copy.Fd(), signature, settings.trustStore, settings.publisher, received)) return;

  RunService(app, "/uninstall", true);
  Pause(kSwapPauseMs);
  SysUtil::KillProcessByName(ServiceProcess().c_str());
  Pause(kSwapPauseMs);

  const std::string target = app + kServiceProgram;
  const std::string aside = target + ".old";
  const bool hadOld = plat::FileExists(target);
  if (hadOld && !MoveForSwap(target, aside, true)) {
    CLogger::Error(L"%s() line %d:无法移开旧的服务程序，保留旧程序", L"OnUpdateCommand", __LINE__);
  } else if (!MoveForSwap(copy.Path(), target, false)) {
    CLogger::Error(L"%s() line %d:无法安装新的服务程序，恢复旧程序", L"OnUpdateCommand", __LINE__);
    if (hadOld) MoveForSwap(aside, target, true);
  } else {
    if (hadOld) plat::DeleteFile(aside);
    plat::DeleteFile(received);
  }
  RunService(app, "/start", false);
}

// The command, without its own line end, then CR LF: the file holds this
// command alone.
void StoreForReplay(const std::string& text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  line += "\r\n";
  const std::wstring path = plat::AppFolderW() + L"KvCmd.txt";
  CIOFile f;
  if (!f.Open(path.c_str(), "wt+")) return;
  f.Write(line.data(), 1, line.size());
  f.Close();
}

// Lends the socket to ReadUpdateStream without owning it; Download closes it.
class SocketSource : public UpdateByteSource {
 public:
  explicit SocketSource(plat::SOCKET s) : s_(s) {}
  int Recv(char* buffer, int length, uint32_t timeoutMs) override {
    int n = plat::Recv(s_, buffer, length, timeoutMs);
    // A timeout gets its own code, so the reader can tell a stalled peer from a broken connection.
    if (n < 0 && plat::GetLastSocketError() == 10060) return kTimedOut;
    return n;
  }

 private:
  plat::SOCKET s_;
};

// Asks the peer for the files and stores them in UpdateFiles. `peer` is in network byte order
// already, `port` is not. The callers take a positive result as success and a negative one as a
// reason to try again.
int Download(in_addr_t peer, uint16_t port, const MaintenanceSettings& settings) {
  plat::SOCKET s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) return kUpdateConnectFailed;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = peer;
  CIOCP* engine = Engine();
  // Without a network service there is no configured timeout, and 3000 ms are used.
  const uint32_t connectMs = engine ? engine->GetConnectTimeout() : 3000;
  PacketHeader h{};
  h.m_Tag = kPacketTag;
  h.m_Type = 0x0003;
  h.m_SourceId = CConfigUtil::GetInstance()->GetStationId();
  // The request is a bare header with no body, so its total size is the header size.
  h.m_TotalSize = kPacketHeadSize;
  h.m_Tick = plat::GetTickCount();
  plat::SetSendTimeout(s, static_cast<int>(kUpdateStallMs));
  if (plat::ConnectWithTimeout(s, to, connectMs) != 0 || plat::Send(s, &h, kPacketHeadSize) != kPacketHeadSize) {
    plat::CloseSocket(s);
    return kUpdateConnectFailed;
  }
  // The folder is emptied only after the request has been sent, so an unreachable peer leaves the
  // earlier files in place. Emptying it keeps an old program from being taken for the one now
  // received.
  const std::wstring folder = plat::AppFolderW() + L"UpdateFiles/";
  IoUtil::MakeDirectoryEx(folder.c_str());
  std::vector<wchar_t*> old;
  IoUtil::GetFileList(folder.c_str(), L"*.*", old);
  for (wchar_t* f : old) plat::DeleteFile(plat::WideToUtf8(f));
  IoUtil::FreeFileList(old);

  SocketSource src(s);
  int rc = ReadUpdateStream(src, plat::WideToUtf8(folder), settings.limits);
  plat::CloseSocket(s);
  return rc;
}

}  // namespace

void SetStationAddressForTest(const std::string& address) {
  std::lock_guard<std::mutex> g(g_testMu);
  g_stationAddress = address;
}
void SetMaintenanceSleepForTest(void (*sleep)(uint32_t)) { g_sleep.store(sleep); }
void SetSwapMoveForTest(bool (*move)(const std::string&, const std::string&, bool)) { g_move.store(move); }
void SetServiceProcessNameForTest(const std::wstring& name) {
  std::lock_guard<std::mutex> g(g_testMu);
  g_serviceProcess = name;
}

bool IsTargetedStation(const std::string& targetList) {
  if (targetList.empty()) return true;
  const std::string own = StationAddress();
  CommandPattern::Match m;
  for (size_t pos = 0; pos < targetList.size() && EntryPattern().Search(targetList, pos, &m);) {
    if (CommandPattern::Text(targetList, m[1]) == own) return true;
    if (m[0].end == pos) break;  // an empty match cannot happen, but never loop on one
    pos = m[0].end;
  }
  return false;
}

int OnUpdateCommand(const std::string& text, const UdpCommandOrigin& origin) {
  Found m;
  if (!Search(text, UpdatePattern(), &m)) return kNoCommand;
  if (!IsTargetedStation(m.group[2])) return kUpdateCommand;
  const MaintenanceSettings settings = MaintenanceSettings::Load();
  in_addr_t peer;
  uint16_t port;
  if (!ParseIPv4Strict(m.group[4], &peer) || !ParsePortStrict(m.group[5], &port)) {
    CLogger::Info(L"%s() line %d:更新命令的地址无效，忽略", L"OnUpdateCommand", __LINE__);
    return kUpdateCommand;
  }
  if (!FromMaintenanceHost(origin, settings) || !settings.IsMaintenanceHost(peer)) {
    CLogger::Info(L"%s() line %d:更新命令不是来自维护主机，忽略", L"OnUpdateCommand", __LINE__);
    return kUpdateCommand;
  }
  int rc;
  {
    std::lock_guard<std::mutex> g(UpdateMutex());
    rc = Download(peer, port, settings);
    if (rc < 0) StoreForReplay(text);
    if (rc > 0) SwapServiceProgram(settings);
  }
  if (rc > 0) TellServiceWindow(WM_SERVICE_UPDATED);
  return kUpdateCommand;
}

int OnRestartCommand(const std::string& text, const UdpCommandOrigin& origin) {
  Found m;
  if (!Search(text, RestartPattern(), &m)) return kNoCommand;
  const int kind = m.matched[5] ? kRestartServer : kRestartWindows;
  if (!IsTargetedStation(m.group[2])) return kind;
  if (!FromMaintenanceHost(origin, MaintenanceSettings::Load())) {
    CLogger::Info(L"%s() line %d:重启命令不是来自维护主机，忽略", L"OnRestartCommand", __LINE__);
    return kind;
  }
  TellServiceWindow(kind == kRestartServer ? WM_SERVICE_RESTART : WM_WINDOWS_RESTART);
  return kind;
}

int OnGetIpCommand(const std::string& text) {
  Found m;
  if (!Search(text, GetIpPattern(), &m)) return kNoCommand;
  in_addr_t to;
  uint16_t port;
  CNetService* svc = CNetService::Peek();
  if (!svc || !ParseIPv4Strict(m.group[2], &to) || !ParsePortStrict(m.group[3], &port)) return kGetIp;
  std::string reply = "serverip:" + StationAddress();
  if (reply.size() > kMaxReplyChars) reply.resize(kMaxReplyChars);
  svc->SendTo(plat::Utf8ToWide(m.group[2]).c_str(), port, reply.data(), static_cast<int>(reply.size()));
  return kGetIp;
}

int OnUdpData(_PER_UDP_SOCKET_CONTEXT* udp, const char* data, int length, const sockaddr_in* from,
              bool injected) {
  if (!data) return kNoCommand;
  const size_t bound = length > 0 ? static_cast<size_t>(length) : 0;
  // The text ends at the first zero byte or at `length`, whichever comes first, since a datagram
  // need not be terminated. A negative length gives an empty text.
  const std::string text(data, strnlen(data, bound));
  UdpCommandOrigin origin;
  if (from) origin.sender = from->sin_addr.s_addr;
  origin.replayed = injected;
  int rc = OnUpdateCommand(text, origin);
  if (!rc) rc = OnRestartCommand(text, origin);
  if (!rc) rc = OnGetIpCommand(text);
  if (rc) return rc;
  CNetService* svc = CNetService::Peek();
  // The host gets the datagram as it came, not the text cut at a zero byte.
  if (NetUdpDataFn host = svc ? svc->GetUdpDataFn() : nullptr) host(data, length);
  return kNoCommand;
}

int OnUpdate(const char* peerAddress, int peerPort) {
  in_addr_t peer;
  // The port range is tested before the cast to 16 bits, which would turn 65537 into 1.
  if (!peerAddress || !ParseIPv4Strict(peerAddress, &peer) || peerPort < 1 || peerPort > 65535)
    return kUpdateConnectFailed;
  // Waits for a running download or swap. Only the files are fetched here; the caller gets the
  // result, with no swap and no stored command.
  std::lock_guard<std::mutex> g(UpdateMutex());
  return Download(peer, static_cast<uint16_t>(peerPort), MaintenanceSettings::Load());
}

bool SendUpdateFileList(_PER_SOCKET_CONTEXT* conn) {
  CIOCP* engine = Engine();
  // Gives false before the network service exists; otherwise the overload that takes the engine
  // does the sending.
  return engine && SendUpdateFileList(engine, conn, GetUpdateFolderPath());
}
