// Message model bodies, the station record and the store paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/Models.h"
#include "messages/ServerStore.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compares message bodies with literal wire bytes and checks how models load, refuse and keep
// data. LayoutCases pairs a factory for each model with its expected body, and the ModelLayout
// tests loop over that table; the parse tests feed bytes the other way and check that a refused
// body leaves the model as it was. The station record is a protobuf message, tested both as a
// round trip and from hand-written bytes. The two fixtures work in temporary folders, and
// StorePaths also redirects the process-wide data folder, which it must reset afterwards.
Bytes Padded(Bytes head, size_t size) {
  head.resize(size, 0);
  return head;
}

// A case holds a factory and not a finished model, so that each test starts from a fresh object.
// The length of `body` doubles as the expected GetBodySize.
struct LayoutCase {
  const char* name;
  std::function<std::unique_ptr<qiv::IModel, void (*)(qiv::IModel*)>()> make;
  int type;
  Bytes body;
};

template <class M>
std::unique_ptr<qiv::IModel, void (*)(qiv::IModel*)> Own(M* m) {
  // The deleter casts back to M before deleting, so the right destructor runs even if the
  // interface has no virtual one. The lambda captures nothing and therefore converts to a plain
  // function pointer, which lets models of different classes share one return type.
  return {m, [](qiv::IModel* p) { delete static_cast<M*>(p); }};
}

std::vector<LayoutCase> LayoutCases() {
  std::vector<LayoutCase> cases;
  cases.push_back({"ptz", [] {
                     auto* m = new RQPTZCtrlModel;
                     // The body is packed without alignment gaps: command at byte 0, preset from
                     // byte 1, duration from byte 5, speed at byte 9. A duration of 500 is 0x01F4
                     // and appears as F4 01.
                     m->m_Command = 12;
                     m->m_Preset = 0;
                     m->m_Duration = 500;
                     m->m_Speed = 61;
                     return Own(m);
                   },
                   0x0020, Padded({0x0C, 0, 0, 0, 0, 0xF4, 0x01, 0, 0, 0x3D, 0, 0, 0}, 24)});
  cases.push_back({"ptz_negative", [] {
                     auto* m = new RQPTZCtrlModel;
                     m->m_Command = 2;
                     // -2 must fill all four preset bytes as FE FF FF FF. The duration has four
                     // different bytes, so a wrong byte order would show, and speed 255 must stay
                     // FF 00 and not be sign-extended.
                     m->m_Preset = -2;
                     m->m_Duration = 0x01020304;
                     m->m_Speed = 255;
                     return Own(m);
                   },
                   0x0020,
                   Padded({0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xFF, 0, 0, 0}, 24)});
  cases.push_back({"lens", [] {
                     auto* m = new RQLensCtrlModel;
                     m->m_Action = LensCcdPresetExec;
                     m->m_Device = LensDeviceCCD;
                     return Own(m);
                   },
                   0x0021, Padded({9, 2}, 16)});
  cases.push_back({"ccdrect", [] {
                     auto* m = new RQCCDRectModel;
                     m->m_Direction = 4;
                     m->m_Step = 200;
                     return Own(m);
                   },
                   0x0022, Padded({4, 200}, 16)});
  cases.push_back({"socketparam_0x10", [] {
                     auto* m = new RQSocketParamModel;
                     // Bit 4 alone sets byte 4: each flag takes a whole byte of the body, not a
                     // bit.
                     m->SetConnParam(0x10);
                     return Own(m);
                   },
                   0x0025, Padded({0, 0, 0, 0, 1}, 16)});
  cases.push_back({"socketparam_0x06", [] {
                     auto* m = new RQSocketParamModel;
                     // Bits 1 and 2 set bytes 1 and 2, but this body looks the same whichever way
                     // round they map. FieldsComeFromTheirOffsets settles the order: byte 1
                     // belongs to bit 2.
                     m->SetConnParam(0x06);
                     return Own(m);
                   },
                   0x0025, Padded({0, 1, 1}, 16)});
  cases.push_back({"socketparam_reconnect", [] {
                     auto* m = new RQSocketParamModel;
                     // 0x1F sets five flags, yet nine bytes are expected to be 1: the other four,
                     // bytes 5 to 8, come with the reconnect mark. Byte 9 stays 0.
                     m->SetConnParam(0x1F);
                     m->SetReconnectMark(true);
                     return Own(m);
                   },
                   0x0025, Padded({1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 16)});
  cases.push_back({"redirect", [] {
                     auto* m = new RQRedirectModel;
                     // Fifteen characters fill the address field completely, so no terminator goes
                     // on the wire and the port follows at byte 15. The port is left at its
                     // default 9905, which is 0x26B1 and appears as B1 26.
                     m->SetAddress("192.168.100.200");
                     return Own(m);
                   },
                   0x0026,
                   Padded({'1', '9', '2', '.', '1', '6', '8', '.', '1', '0', '0', '.', '2', '0', '0', 0xB1, 0x26},
                          24)});
  cases.push_back({"redirect_short", [] {
                     auto* m = new RQRedirectModel;
                     // A shorter address is filled up with zeros to 15 bytes, so the port keeps
                     // its place at byte 15.
                     m->SetAddress("10.0.0.1");
                     m->m_Port = 0x1234;
                     return Own(m);
                   },
                   0x0026, Padded({'1', '0', '.', '0', '.', '0', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12}, 24)});
  cases.push_back({"h264ir_default", [] { return Own(new RQH264IRFrameModel); }, 0x0101, Padded({1, 1}, 16)});
  cases.push_back({"h264ccd", [] {
                     auto* m = new RQH264CCDFrameModel;
                     m->m_Enable = 0;
                     m->m_Flag2 = 7;
                     return Own(m);
                   },
                   0x0103, Padded({0, 7}, 16)});
  cases.push_back({"databin_req", [] { return Own(new RQDatabinModel); }, 0x0090, Bytes(16, 0)});
  cases.push_back({"server_req", [] { return Own(new RQServerModel); }, 0x0010, Bytes()});
  cases.push_back({"databin_empty", [] { return Own(new REDatabinModel); }, 0x8090, Bytes{0, 0, 0, 0}});
  cases.push_back({"databin_data", [] {
                     auto* m = new REDatabinModel;
                     // The zero in the middle shows that the data is copied by length and not as a
                     // C string.
                     const uint8_t d[3] = {0xAA, 0x00, 0x55};
                     m->SetData(d, 3);
                     return Own(m);
                   },
                   0x8090, Bytes{3, 0, 0, 0, 0xAA, 0x00, 0x55}});
  return cases;
}

TEST(ModelLayout, BodiesMatchTheWireLayout) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    EXPECT_EQ(m->GetType(), c.type);
    ASSERT_EQ(m->GetBodySize(), static_cast<int>(c.body.size()));
    // The sender hands a zeroed area; a canary marks the first byte behind it.
    Bytes area(c.body.size() + 1, 0);
    area.back() = 0xEE;
    // The capacity passed is exactly the body size, so a model that needs even one byte more fails
    // here.
    ASSERT_TRUE(m->Serialize(reinterpret_cast<char*>(area.data()), static_cast<int>(c.body.size())));
    EXPECT_EQ(Bytes(area.begin(), area.end() - 1), c.body);
    EXPECT_EQ(area.back(), 0xEE);
    std::string s;
    EXPECT_FALSE(m->SerializeToString(&s));
    EXPECT_TRUE(s.empty());
  }
}

TEST(ModelLayout, FixedBodiesRefuseSmallCapacityAndShortBodies) {
  for (const LayoutCase& c : LayoutCases()) {
    // Skips the empty server request, for which size - 1 would be negative, and the data-bin
    // replies, whose length varies with their data.
    if (c.body.size() < 16) continue;
    if (c.type == 0x0090) continue;  // the data-bin request reads and writes nothing
    SCOPED_TRACE(c.name);
    auto m = c.make();
    const int size = static_cast<int>(c.body.size());
    // The 0x77 filling makes even a partial write visible, zeros included. A refusal has to come
    // before the first byte is stored.
    Bytes area(size, 0x77);
    EXPECT_FALSE(m->Serialize(reinterpret_cast<char*>(area.data()), size - 1));
    EXPECT_EQ(area, Bytes(size, 0x77)) << "nothing written";
    EXPECT_FALSE(m->Parse(reinterpret_cast<const char*>(area.data()), size - 1));
  }
}

TEST(ModelLayout, EmptyRequestsIgnoreCapacityAndLength) {
  RQServerModel s;
  RQDatabinModel d;
  // With a capacity of 0 not even this one byte may be touched, yet the calls must succeed.
  char b = 0x5A;
  EXPECT_TRUE(s.Serialize(&b, 0));
  EXPECT_TRUE(d.Serialize(&b, 0));
  EXPECT_TRUE(s.Parse(&b, 0));
  EXPECT_TRUE(d.Parse(&b, 0));
  EXPECT_EQ(b, 0x5A);
}

TEST(ModelParse, FieldsComeFromTheirOffsets) {
  Bytes ptz = Padded({0x0D, 0x05, 0, 0, 0, 0xE8, 0x03, 0, 0, 0x20, 0, 0, 0}, 24);
  ptz[20] = 0x99;  // unlisted bytes are ignored
  RQPTZCtrlModel p;
  ASSERT_TRUE(p.Parse(reinterpret_cast<const char*>(ptz.data()), 24));
  EXPECT_EQ(p.m_Command, 13);
  EXPECT_EQ(p.m_Preset, 5);
  EXPECT_EQ(p.m_Duration, 1000);
  EXPECT_EQ(p.m_Speed, 32);

  Bytes ir = Padded({0x00, 0x05}, 16);
  RQH264IRFrameModel h;
  ASSERT_TRUE(h.Parse(reinterpret_cast<const char*>(ir.data()), 16));
  EXPECT_EQ(h.m_Enable, 0);
  EXPECT_EQ(h.m_Flag2, 5);
  RQH264IRFrameModel h2;
  // Ten bytes would cover both fields, but a fixed body is refused unless all 16 are there. The
  // fields then keep their defaults of 1.
  EXPECT_FALSE(h2.Parse(reinterpret_cast<const char*>(ir.data()), 10));
  EXPECT_EQ(h2.m_Enable, 1);
  EXPECT_EQ(h2.m_Flag2, 1);

  Bytes sp = Padded({0, 1, 0, 7, 0}, 16);
  RQSocketParamModel s;
  ASSERT_TRUE(s.Parse(reinterpret_cast<const char*>(sp.data()), 16));
  // Byte 1 gives bit 2 (4) and the 7 in byte 3 gives bit 3 (8), together 0x0C.
  EXPECT_EQ(s.GetConnParam(), 0x0Cu) << "byte 1 is bit 2, any non-zero byte counts";
  RQSocketParamModel s2;
  EXPECT_FALSE(s2.Parse(reinterpret_cast<const char*>(sp.data()), 15));
  EXPECT_EQ(s2.GetConnParam(), 0u);
  for (uint8_t f : s2.m_Flags) EXPECT_EQ(f, 0);
}

TEST(ModelParse, RedirectAddressIsAlwaysTerminated) {
  Bytes body = Padded({'1', '9', '2', '.', '1', '6', '8', '.', '1', '0', '0', '.', '2', '0', '0', 0xB1, 0x26}, 24);
  RQRedirectModel r;
  ASSERT_TRUE(r.Parse(reinterpret_cast<const char*>(body.data()), 24));
  EXPECT_STREQ(r.m_Addr, "192.168.100.200");
  EXPECT_EQ(r.m_Port, 9905);

  // 15 non-NUL bytes followed by garbage in the port field still end at 15.
  Bytes junk(24, 'x');
  RQRedirectModel j;
  ASSERT_TRUE(j.Parse(reinterpret_cast<const char*>(junk.data()), 24));
  // The model's buffer needs a sixteenth byte for the terminator, since the wire field can be
  // full.
  EXPECT_EQ(std::strlen(j.m_Addr), 15u);

  RQRedirectModel shortOne;
  EXPECT_FALSE(shortOne.Parse(reinterpret_cast<const char*>(body.data()), 23));
  EXPECT_STREQ(shortOne.m_Addr, "");
  EXPECT_EQ(shortOne.m_Port, 9905);
}

TEST(DatabinModel, ParseChecksTheLengthWord) {
  REDatabinModel m;
  const uint8_t zero[4] = {0, 0, 0, 0};
  ASSERT_TRUE(m.Parse(reinterpret_cast<const char*>(zero), 4));
  EXPECT_EQ(m.m_DataLen, 0);
  // A length of zero is a valid body and leaves the pointer null, so readers must go by m_DataLen
  // first.
  EXPECT_EQ(m.m_pData, nullptr);

  // The length word announces 3 bytes while 4 follow. The extra 'z' is ignored, not treated as an
  // error.
  Bytes good = {3, 0, 0, 0, 'a', 'b', 'c', 'z'};
  ASSERT_TRUE(m.Parse(reinterpret_cast<const char*>(good.data()), static_cast<int>(good.size())));
  ASSERT_EQ(m.m_DataLen, 3);
  EXPECT_EQ(std::memcmp(m.m_pData, "abc", 3), 0);

  struct {
    const char* name;
    Bytes body;
  } refused[] = {
      {"short length word", {3, 0, 0}},
      {"10 announced, 9 there", {10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"length word with the top bit", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
      {"0x80000000", {0, 0, 0, 0x80, 1}},
  };
  // The same model still holds "abc" from the good body, so each refusal can be checked against
  // it. In 32-bit unsigned arithmetic 0xFFFFFFFF + 4 wraps to 3, which would pass a check against
  // the 7 bytes present; the announced length must therefore be checked without such a sum.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(m.Parse(reinterpret_cast<const char*>(r.body.data()), static_cast<int>(r.body.size())));
    ASSERT_EQ(m.m_DataLen, 3) << "previous data kept";
    EXPECT_EQ(std::memcmp(m.m_pData, "abc", 3), 0);
  }
}

TEST(DatabinModel, SerializeNeedsFourPlusLength) {
  REDatabinModel m;
  std::vector<uint8_t> data(100);
  // The values run from 1 to 100 with no zero, so a byte left unwritten in the zeroed output
  // cannot pass for data.
  for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i + 1);
  m.SetData(data.data(), 100);
  EXPECT_EQ(m.GetBodySize(), 104);
  std::vector<char> out(104, 0);
  EXPECT_FALSE(m.Serialize(out.data(), 103));
  ASSERT_TRUE(m.Serialize(out.data(), 104));
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 100);
  EXPECT_EQ(out[1] | out[2] | out[3], 0);
  EXPECT_EQ(std::memcmp(out.data() + 4, data.data(), 100), 0);

  REDatabinModel copy(m);
  ASSERT_EQ(copy.m_DataLen, 100);
  // The copy needs a buffer of its own; with a shared one, changing or destroying one model could
  // pull the data from under the other.
  EXPECT_NE(copy.m_pData, m.m_pData);
  EXPECT_EQ(std::memcmp(copy.m_pData, data.data(), 100), 0);
}

class DatabinFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv_databin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::wstring Write(const std::string& name, size_t size) {
    std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    // Byte i holds i * 7 modulo 256, which is where the 28 expected at index 4 comes from.
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>(i * 7));
    return plat::Utf8ToWide(path);
  }
  std::string dir_;
};

TEST_F(DatabinFile, LoadsWholeFilesUpToThePacketLimit) {
  // The limit comes to 511972 bytes; the 4 is the length word that Serialize puts before the data.
  // The cases load exactly that size and refuse one byte more.
  const size_t limit = 512000 - 24 - 4;
  struct {
    size_t size;
    bool loaded;
  } cases[] = {{0, true}, {5, true}, {limit, true}, {limit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    REDatabinModel m;
    // Two old bytes are loaded first to tell the outcomes apart: an empty file must replace them
    // with length 0, while a file that is too large must leave them in place.
    const uint8_t old[2] = {9, 9};
    m.SetData(old, 2);
    std::wstring path = Write("f" + std::to_string(c.size) + ".bin", c.size);
    m.LoadFromFile(path.c_str());
    if (c.loaded) {
      ASSERT_EQ(m.m_DataLen, static_cast<int>(c.size));
      EXPECT_EQ(std::wstring(m.m_Path), path);
      if (c.size > 4) {
        EXPECT_EQ(m.m_pData[4], static_cast<uint8_t>(28));
      }
      // Even an empty file gives a body, namely the four zero bytes of its length word.
      std::vector<char> out(4 + c.size);
      ASSERT_TRUE(m.Serialize(out.data(), static_cast<int>(out.size())));
      if (c.size == 0) {
        EXPECT_EQ(std::vector<char>(4, 0), out);
      }
    } else {
      EXPECT_EQ(m.m_DataLen, 2) << "model unchanged";
      EXPECT_EQ(std::wstring(m.m_Path), L"");
    }
  }
  REDatabinModel missing;
  missing.LoadFromFile(plat::Utf8ToWide(dir_ + "/none.bin").c_str());
  EXPECT_EQ(missing.m_DataLen, 0);
  EXPECT_EQ(std::wstring(missing.m_Path), L"");
}

// qiv::ServerInfo and REServerModel ------------------------------------------

qiv::ServerInfo FullRecord() {
  // The port, both rates and the type all differ from the schema defaults, so a field lost on the
  // way would show up as its default. The description stays unset for the tests to add.
  qiv::ServerInfo r;
  r.set_id(7);
  r.set_name("North");
  r.set_sn("ABC123");
  r.set_ip("10.1.2.3");
  r.set_port(9902);
  r.set_irfps(9.0);
  r.set_ccdfps(12.5);
  r.set_etype(qiv::PAIR);
  return r;
}

TEST(ServerRecord, FreshRecordHasTheSchemaDefaults) {
  qiv::ServerInfo r;
  EXPECT_EQ(r.port(), 9905);
  EXPECT_EQ(r.irfps(), 25.0);
  EXPECT_EQ(r.ccdfps(), 25.0);
  EXPECT_EQ(r.etype(), qiv::SINGLE);
  REServerModel m;
  EXPECT_EQ(m.m_Info.port(), 9905);
  EXPECT_EQ(m.m_Info.etype(), qiv::SINGLE);
  EXPECT_EQ(m.GetType(), 0x8010);
}

TEST(ServerRecord, RoundTripWithAndWithoutDescription) {
  for (bool withDescription : {false, true}) {
    SCOPED_TRACE(withDescription);
    REServerModel a;
    a.m_Info = FullRecord();
    if (withDescription) a.m_Info.set_description("roof");
    // The size depends on the record's contents, so it is taken only after the optional
    // description has been set.
    const int size = a.GetBodySize();
    std::vector<char> body(size);
    EXPECT_FALSE(a.Serialize(body.data(), size - 1));
    ASSERT_TRUE(a.Serialize(body.data(), size));
    std::string s;
    ASSERT_TRUE(a.SerializeToString(&s));
    EXPECT_EQ(s, std::string(body.begin(), body.end()));
    // Field 9 has tag 0x4A on the wire.
    EXPECT_EQ(s.find("\x4A\x04roof") != std::string::npos, withDescription);

    REServerModel b;
    ASSERT_TRUE(b.Parse(body.data(), size));
    // Comparing the serialized forms covers all the fields at once, including whether the optional
    // one is present.
    EXPECT_EQ(b.m_Info.SerializeAsString(), a.m_Info.SerializeAsString());
    EXPECT_EQ(b.m_Info.has_description(), withDescription);
    EXPECT_EQ(b.m_Info.sn(), "ABC123");
    EXPECT_EQ(b.m_Info.etype(), qiv::PAIR);
  }
}

TEST(ServerRecord, IncompleteOrInvalidRecordsAreRefused) {
  // Literal wire bytes: fields 1, 2, 4 to 7, then eType and sn.
  const std::string base =
      std::string("\x08\x07", 2) + "\x12\x01N" + "\x22\x01I" + std::string("\x28\xB2\x4D", 3) +
      std::string("\x31\x00\x00\x00\x00\x00\x00\x39\x40", 9) + std::string("\x39\x00\x00\x00\x00\x00\x00\x39\x40", 9);
  // Tag 0x40 is field 8 as a varint, and 0x1A below is field 3 with a length byte. sn thus comes
  // after eType, out of field order, which protobuf accepts.
  const std::string noSn = base + std::string("\x40\x01", 2);
  const std::string withSn = noSn + "\x1A\x01S";
  const std::string badType = base + std::string("\x40\x03", 2) + "\x1A\x01S";
  struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"complete", withSn, true},
      {"missing sn", noSn, false},
      {"eType 3", badType, false},
      {"empty", std::string(), false},
      {"malformed", std::string("\x0A\xFF\xFF", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    REServerModel m;
    // Starting from a full record lets the refused cases prove that Parse does not leave a
    // half-read or cleared record behind.
    m.m_Info = FullRecord();
    EXPECT_EQ(m.Parse(c.bytes.data(), static_cast<int>(c.bytes.size())), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.m_Info.sn(), "S");
      // The low seven bits come first: 0x32 + 0x4D * 128 = 50 + 9856 = 9906, one off the default,
      // so the value must have come from the bytes.
      EXPECT_EQ(m.m_Info.port(), 9906);  // varint B2 4D
      EXPECT_EQ(m.m_Info.irfps(), 25.0);
    } else {
      EXPECT_EQ(m.m_Info.sn(), "ABC123") << "record unchanged";
    }
  }
}

TEST(ServerRecord, MissingRequiredFieldFailsWithoutThrowing) {
  REServerModel m;  // id, Name, sn, ip unset
  // 256 bytes are ample, so only the unset required fields can make Serialize fail.
  std::vector<char> body(256);
  EXPECT_FALSE(m.Serialize(body.data(), static_cast<int>(body.size())));
  std::string s;
  EXPECT_FALSE(m.SerializeToString(&s));
}

// Store paths ----------------------------------------------------------------

class StorePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::string(tmpl) + "/";
    // "Data/" is named here but not created, so anything found under the root later was made by
    // the code under test.
    SetDataFolder(plat::Utf8ToWide(root_ + "Data/"));
  }
  void TearDown() override {
    // The data folder setting outlives the fixture, so it is reset before the folder it points to
    // is removed.
    SetDataFolder(L"");
    std::system(("rm -rf " + root_).c_str());
  }
  // Counts files and folders at any depth, leaving out the root itself. The result says whether
  // the count could be read at all, so that a failed command is not taken for an empty folder.
  bool EntryCount(int& n) {
    n = 0;
    std::string cmd = "find " + root_ + " -mindepth 1 | wc -l";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    bool ok = std::fscanf(p, "%d", &n) == 1;
    pclose(p);
    return ok;
  }
  std::string root_;
};

TEST_F(StorePaths, PlainSerialNumberGetsItsFolder) {
  std::wstring data = plat::Utf8ToWide(root_ + "Data/");
  EXPECT_EQ(GetServerInfoPath(L"ABC123"), data + L"ABC123/ServerInfo.dat");
  EXPECT_EQ(GetServerBinPath(L"ABC123"), data + L"ABC123/ABC123.bin");
  // The test never makes this folder: asking for a path creates it as a side effect.
  EXPECT_TRUE(plat::FolderExists(root_ + "Data/ABC123"));
}

TEST_F(StorePaths, UnsafeSerialNumbersGiveNoPathAndNoFolder) {
  // The last entry gives its length explicitly because a plain literal would stop at the NUL and
  // become the harmless "a".
  const std::wstring unsafe[] = {L"", L"..\\x", L"a/b", L"c:", L".", L"..", L"../up", std::wstring(L"a\0b", 3)};
  for (const std::wstring& sn : unsafe) {
    SCOPED_TRACE(plat::WideToUtf8(sn));
    EXPECT_EQ(GetServerInfoPath(sn), L"");
    EXPECT_EQ(GetServerBinPath(sn), L"");
  }
  int n = -1;
  ASSERT_TRUE(EntryCount(n));
  // Zero means that not even "Data" was made, so a serial number has to be rejected before any
  // folder is created. A call with a valid one earlier in this test would spoil the count.
  EXPECT_EQ(n, 0) << "no folder made";
}

}  // namespace
