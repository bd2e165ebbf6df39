// Packet dispatch on connections no engine owns: what each message does to
// the sender, the store and the channels, and the section table walk of a
// frame packet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/PacketHooks.h"
#include "kvtool/FFmpegH264.h"
#include "messages/Models.h"
#include "messages/ServerStore.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "service/CNetService.h"
#include "service/PacketDispatch.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/service/PacketTestUtil.h"

namespace {

using namespace pkttest;

// Feeds packets straight to OnIocpRecvPacket and checks what they do to the sending connection,
// the data folder, the channels and the host's callbacks. The fixture registers OnPacket, OnModel
// and OnNotify with svc_; they append to one process-wide record, reached through S() and guarded
// by its mutex, which SetUp empties because it outlives each test. Station descriptions and
// data-bin files are sent on both link_, which is outgoing, and accepted_, because that direction
// decides whether they are stored. Frame packets go on to the channels, where Pushes() counts the
// deliveries.
struct Seen {
  std::mutex m;
  std::vector<int> packets;  // types given to the packet callback
  std::vector<int> models;   // types given to the model callback
  std::vector<int> modelConns;
  std::vector<std::wstring> texts;
  void Clear() {
    std::lock_guard<std::mutex> g(m);
    packets.clear();
    models.clear();
    modelConns.clear();
    texts.clear();
  }
};

// Built on first use and kept for the whole process, because the callbacks are free functions with
// no fixture to write to.
Seen& S() {
  static Seen s;
  return s;
}

void OnPacket(void*, const PacketHeader* h, const char*, int) {
  std::lock_guard<std::mutex> g(S().m);
  S().packets.push_back(h->m_Type);
}

void OnModel(int connId, qiv::IModel* model) {
  std::lock_guard<std::mutex> g(S().m);
  S().models.push_back(model->GetType());
  S().modelConns.push_back(connId);
}

// Keeps message notices only, and copies the text so that nothing relies on p1 after the return.
void OnNotify(int code, intptr_t p1, intptr_t) {
  if (code != NotifyMessage || !p1) return;
  std::lock_guard<std::mutex> g(S().m);
  S().texts.push_back(reinterpret_cast<const wchar_t*>(p1));
}

class PacketDispatchTest : public ChannelFixture {
 protected:
  void SetUp() override {
    S().Clear();
    // The process id keeps test programs that run side by side out of each other's folder. A
    // leftover under the same id is removed first.
    folder_ = "/tmp/kv_pkt_dispatch_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder_);
    SetDataFolder(plat::Utf8ToWide(folder_ + "Data/"));
    // A fatal failure in the base would end only the base's SetUp; the wrapper makes this one stop
    // too.
    ASSERT_NO_FATAL_FAILURE(ChannelFixture::SetUp());
    svc_->SetRecvPacketFn(OnPacket);
    svc_->SetRecvModelFn(OnModel);
    svc_->SetNotifyFn(OnNotify);
    link_ = MakeConn(ConnOutgoing | ConnReconnect);
    accepted_ = MakeConn(ConnAccepted, 40001);
  }
  void TearDown() override {
    // svc_ is still used after the base's teardown, to take the callbacks off again.
    ChannelFixture::TearDown();
    svc_->SetRecvPacketFn(nullptr);
    svc_->SetRecvModelFn(nullptr);
    svc_->SetNotifyFn(nullptr);
    SetDataFolder(L"");
    std::filesystem::remove_all(folder_);
  }
  // The header takes its size from the body, so a case with a wrong length has to carry it inside
  // the body. The call runs on the test's thread, and its effects can be checked right after it.
  void Receive(_PER_SOCKET_CONTEXT* conn, uint16_t type, const std::string& body, uint32_t tick = 5) {
    PacketHeader h = MakeHeader(type, body.size(), tick);
    OnIocpRecvPacket(conn, &h, body.data(), static_cast<int>(body.size()));
  }
  std::vector<int> Models() {
    std::lock_guard<std::mutex> g(S().m);
    return S().models;
  }
  std::vector<int> Packets() {
    std::lock_guard<std::mutex> g(S().m);
    return S().packets;
  }
  std::vector<std::wstring> Texts() {
    std::lock_guard<std::mutex> g(S().m);
    return S().texts;
  }
  std::string StationFile(const std::string& sn, const std::string& name) {
    return folder_ + "Data/" + sn + "/" + name;
  }

  std::string folder_;
  std::unique_ptr<_PER_SOCKET_CONTEXT> link_;
  std::unique_ptr<_PER_SOCKET_CONTEXT> accepted_;
};

// ---- stream selection ----

struct ParamCase {
  const char* name;
  uint16_t type;
  std::string body;
  uint32_t before;
  uint32_t after;
};

// A 16-byte body of 0x0025 rewrites the word: byte 0 gives bit 0, byte 1 bit 2, byte 2 bit 1 and
// byte 4 bit 4, so 01 00 01 00 01 makes 0x01 + 0x02 + 0x10 = 0x13. The 10-byte body gives 0.
// 0x0101 and 0x0103 only add bit 1 and bit 3: a body that is empty or too short adds the bit,
// while a full one with a zero first byte leaves the word alone, so 0x12 stays 0x12.
const ParamCase kParamCases[] = {
    {"SocketParamShortBodyClearsAll", 0x0025, std::string(10, '\x01'), 0x1F, 0x00},
    {"SocketParamFlagsCrossBits1And2", 0x0025, std::string("\x01\x00\x01\x00\x01", 5) + std::string(11, '\0'), 0, 0x13},
    {"SocketParamByte1IsBit2", 0x0025, std::string("\x00\x01\x00\x00\x00", 5) + std::string(11, '\0'), 0, 0x04},
    {"SocketParamAllFlags", 0x0025, std::string(5, '\x07') + std::string(11, '\x01'), 0x02, 0x1F},
    {"IrFrameEmptyBodySetsBit1", 0x0101, "", 0x10, 0x12},
    {"IrFrameFirstByteZeroKeepsWord", 0x0101, std::string(16, '\0'), 0x10, 0x10},
    {"IrFrameNeverClears", 0x0101, std::string(16, '\0'), 0x12, 0x12},
    {"CcdFrameEmptyBodySetsBit3", 0x0103, "", 0x00, 0x08},
    {"CcdFrameFirstByteSetSetsBit3", 0x0103, "\x05" + std::string(15, '\0'), 0x01, 0x09},
    {"CcdFrameShortBodyCountsAsEnable", 0x0103, std::string(15, '\0'), 0x00, 0x08},
};

// GoogleTest looks this up to describe a parameter; without it a failure would show the struct's
// raw bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class StreamSelection : public PacketDispatchTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(StreamSelection, SetsTheSendersWordAndTellsTheHost) {
  const ParamCase& c = GetParam();
  accepted_->m_ConnParam.store(c.before);
  Receive(accepted_.get(), c.type, c.body);
  EXPECT_EQ(accepted_->m_ConnParam.load(), c.after);
  EXPECT_EQ(Models(), std::vector<int>{c.type});
  // The model callback identifies the sender by its socket value.
  EXPECT_EQ(S().modelConns, std::vector<int>{static_cast<int>(accepted_->m_Socket.load())});
  EXPECT_TRUE(Packets().empty());
}

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// which binds the name field of a new case.
INSTANTIATE_TEST_SUITE_P(Models, StreamSelection, ::testing::ValuesIn(kParamCases),
                         [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.name); });

// Types that only the host handles reach its packet callback and nothing
// else; a null header is ignored.
TEST_F(PacketDispatchTest, OtherTypesGoToThePacketCallback) {
  // 0x8106 ^ 0x0001 is 0x8107, one bit away from the frame packet type, and must not be taken for
  // it.
  for (uint16_t type : {0x0022, 0x0011, 0x7777, 0x8106 ^ 0x0001}) Receive(accepted_.get(), type, "abc");
  EXPECT_EQ(Packets(), (std::vector<int>{0x0022, 0x0011, 0x7777, 0x8107}));
  EXPECT_TRUE(Models().empty());
  OnIocpRecvPacket(accepted_.get(), nullptr, "x", 1);
  // The update request belongs to remote maintenance: nothing reaches the host.
  Receive(accepted_.get(), 0x0003, "");
  // Still the four from the loop: neither the null header nor 0x0003 has added one.
  EXPECT_EQ(Packets().size(), 4u);
}

// ---- station description ----

TEST_F(PacketDispatchTest, StationDescriptionIsStoredFromAnOutgoingLink) {
  int raw = Channel(kFrameKindRawIR, link_);
  int ir = Channel(kFrameKindIR, link_);
  int ccd = Channel(kFrameKindCCD, link_);
  // The description carries 12.5 for raw IR and 30 for CCD. The IR channel starts at 7, unlike
  // both, to show that it is left alone.
  MediaChannelSetFPS(ir, 7.0);
  Receive(link_.get(), 0x8010, ServerInfoBody("ST-01", 12.5, 30));

  EXPECT_EQ(GetConnSerialNo(link_.get()), L"ST-01");
  std::string stored;
  ASSERT_TRUE(plat::ReadWholeFile(StationFile("ST-01", "ServerInfo.dat"), &stored));
  REServerModel back;
  ASSERT_TRUE(back.Parse(stored.data(), static_cast<int>(stored.size())));
  EXPECT_EQ(back.m_Info.sn(), "ST-01");
  EXPECT_DOUBLE_EQ(State(raw).fps, 12.5);
  EXPECT_DOUBLE_EQ(State(ir).fps, 7.0);
  EXPECT_DOUBLE_EQ(State(ccd).fps, 30.0);
  EXPECT_EQ(Models(), std::vector<int>{0x8010});
  // No temporary file stays behind.
  int files = 0;
  // Each regular file adds 1, so the sum is 1 when ServerInfo.dat is alone.
  for (auto& e : std::filesystem::directory_iterator(folder_ + "Data/ST-01")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// On an accepted link (a viewer, or anyone dialling in) the description
// still reaches the host, but nothing is stored and no channel changes.
TEST_F(PacketDispatchTest, StationDescriptionFromAnAcceptedLinkIsNotStored) {
  int raw = Channel(kFrameKindRawIR, accepted_);
  MediaChannelSetFPS(raw, 9.0);
  Receive(accepted_.get(), 0x8010, ServerInfoBody("ST-02", 12.5, 30));
  EXPECT_EQ(GetConnSerialNo(accepted_.get()), L"");
  EXPECT_FALSE(std::filesystem::exists(StationFile("ST-02", "ServerInfo.dat")));
  EXPECT_DOUBLE_EQ(State(raw).fps, 9.0);
  EXPECT_EQ(Models(), std::vector<int>{0x8010});
}

struct FpsCase {
  double fps;
  double expected;  // the channel starts at 9
};

TEST_F(PacketDispatchTest, FrameRatesOutsideTheRangeAreRefused) {
  // Rates above 0 and up to 1000 are taken: 0.5 and 1000 pass, 0 and 1000.5 do not. NaN is false
  // in every ordered comparison, so a check that only looks for values too low or too high would
  // let it through.
  const FpsCase cases[] = {{std::nan(""), 9},  {0, 9},      {-5, 9},   {1000.5, 9},
                           {std::numeric_limits<double>::infinity(), 9}, {1000, 1000}, {0.5, 0.5}};
  int raw = Channel(kFrameKindRawIR, link_);
  int ccd = Channel(kFrameKindCCD, link_);
  for (const FpsCase& c : cases) {
    // Back to 9 before each case, or a refused rate would be compared with one taken earlier.
    MediaChannelSetFPS(raw, 9.0);
    MediaChannelSetFPS(ccd, 9.0);
    Receive(link_.get(), 0x8010, ServerInfoBody("ST-03", c.fps, c.fps));
    EXPECT_DOUBLE_EQ(State(raw).fps, c.expected) << c.fps;
    EXPECT_DOUBLE_EQ(State(ccd).fps, c.expected) << c.fps;
  }
}

// A description that does not parse is dropped; one whose serial number
// does not fit the link is not stored (never cut).
TEST_F(PacketDispatchTest, BadDescriptionsStoreNothing) {
  Receive(link_.get(), 0x8010, "\xFF\xFF\xFF");
  EXPECT_TRUE(Models().empty());
  const std::string longSn(30, 'A');
  Receive(link_.get(), 0x8010, ServerInfoBody(longSn, 25, 25));
  EXPECT_EQ(GetConnSerialNo(link_.get()), L"");
  EXPECT_FALSE(std::filesystem::exists(StationFile(longSn, "ServerInfo.dat")));
  // Joined to the data folder, this serial number would lead to "Data/../up", which is "up" beside
  // "Data".
  Receive(link_.get(), 0x8010, ServerInfoBody("../up", 25, 25));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "up"));
}

// ---- data-bin file ----

TEST_F(PacketDispatchTest, DatabinIsStoredAndHandedToRawIrChannels) {
  // The file's folder and its name both come from the link's serial number, set here without
  // sending a description first.
  ASSERT_TRUE(SetConnSerialNo(link_.get(), L"ST-04"));
  int raw = Channel(kFrameKindRawIR, link_);
  int ir = Channel(kFrameKindIR, link_);
  // Not 0, because handing the file to a raw IR channel sets lens and aperture to 0. The IR
  // channel has to keep its 3.
  SetChannelLenAndAperture(raw, 3, 4);
  SetChannelLenAndAperture(ir, 3, 4);
  // The length is given because the data starts with a zero byte; the stored file has to match
  // past it.
  std::string data("\x00\x01\x02 databin \xFF", 13);
  Receive(link_.get(), 0x8090, DatabinBody(data));

  const std::string path = StationFile("ST-04", "ST-04.bin");
  std::string stored;
  ASSERT_TRUE(plat::ReadWholeFile(path, &stored));
  EXPECT_EQ(stored, data);
  EXPECT_EQ(State(raw).lens, 0);
  EXPECT_EQ(State(raw).aperture, 0);
  EXPECT_EQ(State(ir).lens, 3);
  EXPECT_EQ(Texts(), std::vector<std::wstring>{L"客户端 127.0.0.1:9902 接收到Databin文件:" + plat::Utf8ToWide(path)});
  EXPECT_EQ(Models(), std::vector<int>{0x8090});
}

TEST_F(PacketDispatchTest, DatabinWithoutSerialNumberWritesNoFile) {
  int raw = Channel(kFrameKindRawIR, link_);
  SetChannelLenAndAperture(raw, 3, 4);
  Receive(link_.get(), 0x8090, DatabinBody("abc"));
  // With no serial number to name the file, not even the data folder is made.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "Data"));
  EXPECT_EQ(State(raw).lens, 0);  // an empty path, all the same
  EXPECT_EQ(Texts(), std::vector<std::wstring>{L"客户端 127.0.0.1:9902 接收到Databin文件:"});
  // Cut short: dropped, nothing reaches the host.
  Receive(link_.get(), 0x8090, std::string("\x09\0\0\0abc", 7));
  EXPECT_EQ(Models().size(), 1u);
}

TEST_F(PacketDispatchTest, DatabinFromAnAcceptedLinkIsNotStored) {
  // This link has a serial number too, so only its direction can keep the file from being stored.
  ASSERT_TRUE(SetConnSerialNo(accepted_.get(), L"ST-05"));
  int raw = Channel(kFrameKindRawIR, accepted_);
  SetChannelLenAndAperture(raw, 3, 4);
  Receive(accepted_.get(), 0x8090, DatabinBody("abc"));
  EXPECT_FALSE(std::filesystem::exists(StationFile("ST-05", "ST-05.bin")));
  EXPECT_EQ(State(raw).lens, 3);
  EXPECT_EQ(Models(), std::vector<int>{0x8090});
}

// ---- frame packets ----

// Every section in the body is decoded; the raw IR channel counts the
// section-2 deliveries (even an unreadable code stream delivers its prefix).
struct TableCase {
  const char* name;
  std::string body;
  uint32_t decoded;  // section-2 deliveries
};

// 4 leading bytes and 12 more, which is enough for a raw IR section, whose fixed part takes 8.
const std::string kRaw = Section(2, std::string(12, '\x01'));  // 16 bytes

// A section runs from its offset to the next entry's, or to the body's end if that is 0 or there
// is no next entry. Head and two entries take 15 bytes, so with kRaw the body has 31: a next
// offset of 31 still fits, while 32 drops section 1. With offsets 20 and 12 the first section
// would have a negative length and is dropped, and the second runs from 12 to the end. In the
// 13-byte body with "abc", a second entry would need bytes 10 to 14.
std::vector<TableCase> TableCases() {
  return {
      {"OneSection", FrameBody(1, {kRaw}), 1},
      {"TwoSectionsOfOneType", FrameBody(1, {kRaw, kRaw}), 2},
      // Entry 2 at offset 0: section 1 runs to the end, section 2 is the whole body.
      {"SecondOffsetZero", FrameHead(1, 2) + TableEntry(2, 15) + TableEntry(2, 0) + kRaw, 2},
      {"ReachesOneBytePastTheBody", FrameHead(1, 2) + TableEntry(2, 15) + TableEntry(7, 32) + kRaw, 0},
      {"EndsExactlyAtTheBody", FrameHead(1, 2) + TableEntry(2, 15) + TableEntry(7, 31) + kRaw, 1},
      {"StartsPastTheBody", FrameHead(1, 1) + TableEntry(2, 400) + kRaw, 0},
      {"OffsetWrapping32Bits", FrameHead(1, 1) + TableEntry(2, 0xFFFFFFF8u) + kRaw, 0},
      {"NextOffsetBehind", FrameHead(1, 2) + TableEntry(2, 20) + TableEntry(2, 12) + kRaw + kRaw, 1},
      // Entry 2 would pass the body's end: the walk ends, entry 1 runs to the end.
      {"EntryPastTheBodyEndsTheWalk", FrameHead(1, 3) + TableEntry(2, 0) + "abc", 1},
      {"CountWithoutEntries", FrameHead(1, 3), 0},
      {"ShortBody", std::string("\x01\x00\x00", 3), 0},
      {"OtherTypesIgnored", FrameBody(1, {Section(3, "xxxx"), Section(5, "yyyy"), Section(6, "z")}), 0},
  };
}

TEST_F(PacketDispatchTest, SectionTableWalk) {
  for (const TableCase& c : TableCases()) {
    // A new connection with new channels for each case, so the push counts start at 0.
    auto conn = MakeConn(ConnOutgoing);
    int raw = Channel(kFrameKindRawIR, conn);
    int ir = Channel(kFrameKindIR, conn);
    Receive(conn.get(), 0x8106, c.body);
    EXPECT_EQ(Pushes(raw), c.decoded) << c.name;
    EXPECT_EQ(Pushes(ir), 0u) << c.name;
  }
  // Frame packets end at the channels; neither callback hears of them.
  EXPECT_TRUE(Packets().empty());
  EXPECT_TRUE(Models().empty());
}

TEST_F(PacketDispatchTest, EveryTwoThousandthFrameIsLogged) {
  enginetest::LogCapture log;
  // Frame numbers divisible by 2000 are logged, which picks 4000 and 0 but not 4001 or 1999. The
  // bodies hold no sections, as the log line does not depend on them.
  for (uint32_t frame : {4000u, 4001u, 0u, 1999u}) Receive(link_.get(), 0x8106, FrameBody(frame, {}));
  int lines = 0;
  for (const std::wstring& l : log.Lines()) {
    if (l.find(L"接收到多视数据帧包") == std::wstring::npos) continue;
    ++lines;
    EXPECT_NE(l.find(L"OnIocpRecvPacket() line"), std::wstring::npos);
    EXPECT_TRUE(l.find(L"客户端 127.0.0.1:9902 接收到多视数据帧包，帧号:4000") != std::wstring::npos ||
                l.find(L"帧号:0") != std::wstring::npos)
        << plat::WideToUtf8(l);
  }
  EXPECT_EQ(lines, 2);
}

// The store file is replaced whole, through a temporary file.
TEST_F(PacketDispatchTest, StoreFilesAreReplacedWhole) {
  // SetUp removed this folder, and WriteStoreFile does not create a missing one, as the "none"
  // path below shows.
  std::filesystem::create_directories(folder_);
  const std::wstring path = plat::Utf8ToWide(folder_ + "f.dat");
  ASSERT_TRUE(WriteStoreFile(path, "first version", 13));
  // Shorter than the first text: writing 6 bytes over 13 in place would leave 7 old ones at the
  // end.
  ASSERT_TRUE(WriteStoreFile(path, "second", 6));
  std::string got;
  ASSERT_TRUE(plat::ReadWholeFile(folder_ + "f.dat", &got));
  EXPECT_EQ(got, "second");
  // Null data with length 0 is accepted and leaves an empty file.
  EXPECT_TRUE(WriteStoreFile(path, nullptr, 0));
  EXPECT_EQ(std::filesystem::file_size(folder_ + "f.dat"), 0u);
  // A folder that does not exist: refused, nothing left behind.
  EXPECT_FALSE(WriteStoreFile(plat::Utf8ToWide(folder_ + "none/f.dat"), "x", 1));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(folder_)) files += e.is_regular_file();
  // Only f.dat remains; a temporary file left here by one of the writes would raise the count.
  EXPECT_EQ(files, 1);
}

}  // namespace
