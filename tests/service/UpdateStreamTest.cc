// The update download: the stream reader against a peer in memory, and the
// whole road against a peer on loopback.
#include <filesystem>

#include "engine/PacketHeader.h"
#include "kvtool/ConfigUtil.h"
#include "platform/ProcessWindow.h"
#include "tests/service/MaintenanceFixture.h"
#include "tests/service/UpdateStreamUtil.h"

namespace mainttest {
namespace {

namespace fs = std::filesystem;

// Checks which files an update stream leaves in "UpdateFiles/" and what code comes back: the
// number of files taken, -1 for a stream that breaks inside a block or stalls inside a file, -2
// for refused content or a file cut short by a close. The first tests build streams with Stream()
// and Block() and feed them to ReadUpdateStream through a MemoryPeer. DownloadTest hands a command
// text to OnUdpData, which downloads from a LoopbackPeer. That call gives 1 on success and failure
// alike, so the outcome is read from the folder, "KvCmd.txt" and the control window.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> v;
  std::error_code ec;
  // A folder that cannot be opened sets ec and has no entries, so the result is an empty list and
  // not an exception.
  for (auto& e : fs::directory_iterator(folder, ec)) v.push_back(e.path().filename().string());
  // Directory order is arbitrary. The sort goes by byte value and puts capitals first, so
  // "QIVService.exe" stands before "a.bin" in the expected lists.
  std::sort(v.begin(), v.end());
  return v;
}

class UpdateStreamTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    in_ = Path("UpdateFiles/");
    ASSERT_TRUE(plat::MakeDirs(in_));
  }
  std::string in_;
};

TEST_F(UpdateStreamTest, ReaderTable) {
  const StreamFile a{"a.bin", "first file"};
  const StreamFile b{"QIVService.exe", std::string(5000, 'q')};
  StreamFile badDigest = b;
  badDigest.digest = Md5Hex("something else");
  StreamFile upper = a;
  // Block() computes a digest only for an empty field, so it is set here before its letters are
  // raised.
  upper.digest = Md5Hex(a.bytes);
  std::transform(upper.digest.begin(), upper.digest.end(), upper.digest.begin(), ::toupper);
  const std::string two = Stream({a, b});
  const std::string frame = FramePacketBytes(40);

  UpdateLimits small;
  // a and b hold 10 and 5000 bytes. Each fits the file limit, but their sum of 5010 is one over
  // the total, so a.bin is already written when b is refused.
  small.maxFiles = 2;
  small.maxFileSize = 5000;
  small.maxTotalSize = 5009;

  // The cuts follow the layout: 260 block bytes, 10 of a, 260 block bytes, then b. A cut at 310
  // lies 40 bytes into the second block, after a.bin is complete; one at 630 lies 100 bytes into
  // QIVService.exe, whose file stays in the folder. The count 0xFFFFFF00 reads as -256 and is
  // returned as it is.
  struct Case {
    const char* what;
    std::string bytes;
    MemoryPeer::End end;
    int result;
    std::vector<std::string> files;  // in the folder afterwards
  } cases[] = {
      {"no file offered", Stream({}), MemoryPeer::kClose, 0, {}},
      {"two files", two, MemoryPeer::kClose, 2, {"QIVService.exe", "a.bin"}},
      {"frame packets first", frame + frame + two, MemoryPeer::kClose, 2, {"QIVService.exe", "a.bin"}},
      {"count never arrives", "\x01\x00", MemoryPeer::kClose, 0, {}},
      {"count stalls", "", MemoryPeer::kStall, 0, {}},
      {"ends inside a frame packet", frame.substr(0, 30), MemoryPeer::kClose, 0, {}},
      {"negative count", Le32(0xFFFFFF00) + std::string(256, '\0'), MemoryPeer::kClose, -256, {}},
      {"ends inside a block", two.substr(0, 100), MemoryPeer::kClose, -1, {}},
      {"fails inside a block", two.substr(0, 260 + 10 + 40), MemoryPeer::kFail, -1, {"a.bin"}},
      {"stalls inside a file", two.substr(0, 260 + 10 + 260 + 100), MemoryPeer::kStall, -1,
       {"QIVService.exe", "a.bin"}},
      {"ends inside a file", two.substr(0, 260 + 10 + 260 + 100), MemoryPeer::kClose, -2,
       {"QIVService.exe", "a.bin"}},
      {"second digest differs", Stream({a, badDigest}), MemoryPeer::kClose, -2, {"QIVService.exe", "a.bin"}},
      {"digest compared with case", Stream({upper}), MemoryPeer::kClose, -2, {"a.bin"}},
      {"count over the cap", Stream({a, a, a}), MemoryPeer::kClose, -2, {}},
      {"size over the cap", Stream({StreamFile{"big", std::string(5001, 'x')}}), MemoryPeer::kClose, -2, {}},
      {"total over the cap", Stream({a, b}), MemoryPeer::kClose, -2, {"a.bin"}},
      {"header-like count with a bad size", "\x02\x0F\x06\x01" + Le32(7) + Le32(9) + std::string(300, '\0'),
       MemoryPeer::kClose, -2, {}},
  };
  for (const Case& c : cases) {
    // The result must not depend on how the bytes arrive: one at a time, in pieces that straddle
    // field borders, or in large reads.
    for (int chunk : {1, 7, 4096}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
      for (auto& n : Names(in_)) fs::remove(in_ + n);
      MemoryPeer peer(c.bytes, chunk, c.end);
      // The case's text picks the limits: a title containing "cap" runs under small, so rewording
      // a title can change what is tested.
      const bool capped = std::string(c.what).find("cap") != std::string::npos;
      EXPECT_EQ(ReadUpdateStream(peer, in_, capped ? small : UpdateLimits()), c.result);
      EXPECT_EQ(Names(in_), c.files);
      if (c.result == 2) {
        EXPECT_EQ(Read("UpdateFiles/a.bin"), a.bytes);
        EXPECT_EQ(Read("UpdateFiles/QIVService.exe"), b.bytes);
      }
    }
  }
}

TEST_F(UpdateStreamTest, TimeLimitOfOneDownload) {
  // 60 s and 1 s for each MiB a block declares, on the moved tick; a peer
  // that trickles ends as a stall does at that point.
  const std::string one = Stream({{"a.bin", "alpha"}});
  const std::string big = Stream({{"big.bin", std::string(4u << 20, 'b')}});
  struct Case {
    const char* what;
    std::string bytes;
    int chunk;
    uint32_t tickPerRecv;
    uint32_t limitMs;
    int result;
  } cases[] = {
      {"a byte each 20 s: the count is not in at 60 s", one, 1, 20000, 60000, 0},
      {"a byte each 10 s: the block is not in at 60 s", one, 1, 10000, 60000, -1},
      {"a byte each second, 300 s allowed", one, 1, 1000, 300000, 1},
      {"4 MiB in 62 s: within 60 s + 4 s", big, 2048, 30, 60000, 1},
      {"4 MiB in 82 s: past 60 s + 4 s", big, 2048, 40, 60000, -1},
      {"frame packets first, each 20 s", FramePacketBytes(40) + one, 64, 20000, 60000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& n : Names(in_)) fs::remove(in_ + n);
    UpdateLimits limits;
    limits.timeLimitMs = c.limitMs;
    MemoryPeer peer(c.bytes, c.chunk, MemoryPeer::kClose, c.tickPerRecv);
    EXPECT_EQ(ReadUpdateStream(peer, in_, limits), c.result);
  }
  // The setting, in seconds, within 1 s and a day.
  EXPECT_EQ(MaintenanceSettings::Load().limits.timeLimitMs, 60000u);
  for (auto [text, ms] : {std::pair<const char*, uint32_t>{"600", 600000}, {"0", 1000}, {"100000", 86400000},
                          {"soon", 60000}}) {
    Set("UpdateTimeLimit", text);
    EXPECT_EQ(MaintenanceSettings::Load().limits.timeLimitMs, ms) << text;
  }
}

TEST_F(UpdateStreamTest, NamesThatAreNoPlainFileName) {
  ASSERT_TRUE(plat::MakeDirs(Path("Update")));
  const char* names[] = {"..", ".", "..\\x", "../x", "D:\\x", "D:x", "sub/x", "", "a\tb"};
  for (const char* name : names) {
    // In a second block the name starts 4 bytes earlier, because the count is absent, and ok.txt
    // is already written when the bad name is reached.
    for (bool second : {false, true}) {
      SCOPED_TRACE(std::string(name) + (second ? " (second file)" : ""));
      std::vector<StreamFile> files;
      if (second) files.push_back({"ok.txt", "fine"});
      files.push_back({name, "evil"});
      MemoryPeer peer(Stream(files), 4096);
      EXPECT_EQ(ReadUpdateStream(peer, in_, UpdateLimits()), -2);
    }
  }
  // A name that fills its field without an ending zero.
  std::string first = Block({"x", "evil"}, true, 1);
  // The name starts at 72, after count, size and 64 digest bytes, which leaves 188 bytes or 94
  // UTF-16 units. Only the low bytes need setting; the high ones are zero already.
  for (size_t i = 72; i < 260; i += 2) first[i] = 'n';
  MemoryPeer unended(first + "evil", 4096);
  EXPECT_EQ(ReadUpdateStream(unended, in_, UpdateLimits()), -2);
  // An unpaired surrogate.
  std::string lone = Block({"x", "evil"}, true, 1);
  // The bytes 00 D8 form the unit 0xD800, a high surrogate, and the zero unit behind it is no low
  // half.
  lone[72] = '\x00';
  lone[73] = '\xD8';
  MemoryPeer surrogate(lone + "evil", 4096);
  EXPECT_EQ(ReadUpdateStream(surrogate, in_, UpdateLimits()), -2);

  // Nothing was written outside "UpdateFiles/".
  EXPECT_EQ(Names(folder_), (std::vector<std::string>{"Data", "Update", "UpdateFiles"}));
  EXPECT_EQ(Names(in_), (std::vector<std::string>{"ok.txt"}));
  // The longest names that fit are taken.
  const std::string n93(93, 'f'), n95(95, 'l');
  MemoryPeer longest(Stream({{n93, "1"}, {n95, "2"}}), 4096);
  EXPECT_EQ(ReadUpdateStream(longest, in_, UpdateLimits()), 2);
  EXPECT_EQ(Read("UpdateFiles/" + n95), "2");
}

// The whole road: a datagram from the maintenance host, the download from a
// peer on loopback, "KvCmd.txt" on failure.
class DownloadTest : public UpdateStreamTest {
 protected:
  void SetUp() override {
    UpdateStreamTest::SetUp();
    // Four different bytes, so the request check can tell the byte order: they travel as 04 03 02
    // 01.
    CConfigUtil::GetInstance()->SetStationId(0x01020304);
    ASSERT_TRUE(window_.Create("QIV_SERVICE_CTRL_WND"));
  }
  // Runs the handler on the calling thread with kHost as the sender. The download is over when it
  // returns, so the folder can be checked at once.
  int Command(const std::string& text) {
    sockaddr_in from = Addr(kHost, 10008);
    return OnUdpData(nullptr, text.c_str(), static_cast<int>(text.size()), &from, false);
  }
  UINT TakeWindowMessage() {
    plat::WindowMessage m{};
    return window_.Receive(&m, 0) ? m.msg : 0;
  }
  plat::ProcessWindow window_;
};

TEST_F(DownloadTest, FilesReceivedAndChecked) {
  // 70000 does not fit 16 bits, so the upper half of the size field matters. The string is
  // declared before peer because the serving threads use it by reference until the peer's
  // destructor joins them.
  const std::string stream = Stream({{"a.bin", "alpha"}, {"b.txt", std::string(70000, 'b')}});
  LoopbackPeer peer([&](int fd) { LoopbackPeer::WriteAll(fd, stream); });
  // The listing below lacks this file, so a download has to clear out what was there before.
  ASSERT_TRUE(plat::WriteWholeFile(Path("UpdateFiles/stale.dat"), "old"));
  const std::string cmd = "qivupdate 127.0.0.5; FROM 127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_EQ(Command(cmd), 1);
  EXPECT_EQ(peer.Requests(), 1);
  EXPECT_EQ(Names(in_), (std::vector<std::string>{"a.bin", "b.txt"}));
  EXPECT_EQ(Read("UpdateFiles/b.txt"), std::string(70000, 'b'));
  EXPECT_FALSE(Exists("KvCmd.txt"));
  EXPECT_EQ(TakeWindowMessage(), WM_SERVICE_UPDATED);
  // UpdateRequest: tag, type 3, station id, size 24, a tick, two zero words.
  const std::string request = peer.LastRequest();
  ASSERT_EQ(request.size(), 24u);
  // The length is given because the literal holds zero bytes. Bytes 12 to 15 are the tick, which
  // varies between runs and is not compared.
  EXPECT_EQ(request.substr(0, 12), std::string("\x02\x0F\x03\x00\x04\x03\x02\x01\x18\x00\x00\x00", 12));
  EXPECT_EQ(request.substr(16), std::string(8, '\0'));
}

TEST_F(DownloadTest, DigestMismatchKeepsTheCommandForReplay) {
  LogCapture log;
  StreamFile second{"b.txt", "bravo"};
  second.digest = Md5Hex("charlie");
  const std::string stream = Stream({{"a.bin", "alpha"}, second});
  LoopbackPeer peer([&](int fd) {
    LoopbackPeer::WriteAll(fd, stream);
  });
  const std::string cmd = "qivupdate FROM 127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_EQ(Command(cmd), 1);
  EXPECT_EQ(Read("UpdateFiles/a.bin"), "alpha");
  // The command is kept as received, with CR LF added.
  EXPECT_EQ(Read("KvCmd.txt"), cmd + "\r\n");
  EXPECT_TRUE(log.Has(L"OnUpdate() line "));
  // The hash of the received bytes comes first in the message, the digest sent in the block
  // second.
  EXPECT_TRUE(log.Has(L"更新失败，文件b.txt Hash:" + plat::Utf8ToWide(Md5Hex("bravo")) + L"和原文件Hash:" +
                      plat::Utf8ToWide(Md5Hex("charlie")) + L"不一致，拒绝更新."));
  EXPECT_EQ(TakeWindowMessage(), 0u);
}

TEST_F(DownloadTest, PeerClosingMidBlockOrRefusing) {
  const std::string stream = Stream({{"a.bin", "alpha"}});
  LoopbackPeer peer([&](int fd) {
    // Half of the 260-byte block, so no file can begin.
    LoopbackPeer::WriteAll(fd, stream.substr(0, 130));
  });
  EXPECT_EQ(OnUpdate("127.0.0.1", peer.Port()), -1);
  const std::string cmd = "xx qivupdate FROM 127.0.0.1:" + std::to_string(peer.Port()) + " yy";
  EXPECT_EQ(Command(cmd), 1);
  EXPECT_EQ(Read("KvCmd.txt"), cmd + "\r\n");
  // Nothing listening: -1 as well; a peer with nothing to offer: 0 and no file.
  EXPECT_EQ(OnUpdate("127.0.0.1", FreePort()), -1);
  EXPECT_EQ(OnUpdate("127.0.0.01", peer.Port()), -1);
  LoopbackPeer empty([&](int fd) {
    LoopbackPeer::WriteAll(fd, Stream({}));
  });
  // Removes what the failed command left, so the check below speaks for the empty offer alone.
  plat::DeleteFile(Path("KvCmd.txt"));
  EXPECT_EQ(Command("qivupdate FROM 127.0.0.1:" + std::to_string(empty.Port())), 1);
  EXPECT_FALSE(Exists("KvCmd.txt"));
  EXPECT_EQ(TakeWindowMessage(), 0u);
}

TEST_F(DownloadTest, OneDownloadAtATime) {
  const std::string stream = Stream({{"a.bin", "alpha"}});
  // Requests being answered; a request counts until its stream starts, so a
  // second download can only be counted while the first one is running.
  std::atomic<int> inside{0}, most{0};
  LoopbackPeer peer([&](int fd) {
    int now = ++inside;
    // Raises most to now without overwriting a larger value from another session: a failed
    // exchange reloads seen, and the loop ends once seen has reached now.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    plat::Sleep(200);  // long enough for a second download to overlap
    --inside;
    LoopbackPeer::WriteAll(fd, stream);
  });
  const std::string cmd = "qivupdate FROM 127.0.0.1:" + std::to_string(peer.Port());
  std::thread other([&] { Command(cmd); });
  Command(cmd);
  other.join();
  // Both commands reach the peer: the later one waits its turn and is not dropped.
  EXPECT_EQ(peer.Requests(), 2);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(Read("UpdateFiles/a.bin"), "alpha");
}

}  // namespace
}  // namespace mainttest
