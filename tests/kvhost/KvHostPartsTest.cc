// The sample host's own pieces: address and port parsing, the port checks
// and the wire forms of the bodies it writes and reads itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/kvhost/HostCommon.h"
#include "tools/kvhost/HostModels.h"

namespace {

using kvhost::Endpoint;

// Checks the host's text parsing, port checks and message bodies in-process, against values
// written out by hand. Parsing cases pair accepted and rejected inputs with the exact result. The
// port case holds real loopback sockets while it asks whether their port is free. The body cases
// compare encoded bytes one by one and feed packed little-endian bytes to the readers, including
// sizes one byte too small. Each test builds its own data, so their order does not matter.
TEST(KvHostArgs, EndpointsAreDottedIpv4AndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    int port;
  } cases[] = {
      {"127.0.0.1:9905", true, "127.0.0.1", 9905},
      {"127.0.0.2:1", true, "127.0.0.2", 1},
      {"010.001.000.009:65535", true, "10.1.0.9", 65535},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0:9905", false, "", 0},
      {"127.0.0.1.5:9905", false, "", 0},
      {"256.0.0.1:9905", false, "", 0},
      {"localhost:9905", false, "", 0},
      {"127.0.0.1:99a", false, "", 0},
      {"127.0.0.-1:9905", false, "", 0},
      {" 127.0.0.1:9905", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    Endpoint e;
    ASSERT_EQ(kvhost::ParseEndpoint(c.text, &e), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(e.ip, c.ip) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
    EXPECT_EQ(e.Text(), std::string(c.ip) + ":" + std::to_string(c.port));
  }
  // The third argument admits port 0; left out, 0 is refused. It does not let negative numbers
  // through.
  int port = -1;
  EXPECT_TRUE(kvhost::ParsePort("0", &port, true));
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(kvhost::ParsePort("0", &port));
  EXPECT_FALSE(kvhost::ParsePort("-5", &port, true));
  EXPECT_FALSE(kvhost::ParsePort("1e3", &port));
}

TEST(KvHostArgs, OptionsTakeSeparateOrInlineValues) {
  const char* argv[] = {"kvhost", "relay", "--port=9908", "--station", "127.0.0.1:1", "--flag"};
  // The 6 is the only bound on the array, which has no closing null. Reading starts at index 2,
  // behind the program name and the role.
  kvhost::ArgReader r(6, const_cast<char**>(argv), 2);
  std::string v;
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Name(), "--port");
  ASSERT_TRUE(r.Value(&v));
  EXPECT_EQ(v, "9908");
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Name(), "--station");
  // Taking a separate value also consumes its element, so the following Next() lands on "--flag"
  // and not on the address.
  ASSERT_TRUE(r.Value(&v));
  EXPECT_EQ(v, "127.0.0.1:1");
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Name(), "--flag");
  EXPECT_FALSE(r.Value(&v));
  EXPECT_FALSE(r.Next());
}

TEST(KvHostArgs, FoldersBecomeAbsoluteWithATrailingSlash) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = std::string(cwd) + "/";
  EXPECT_EQ(kvhost::AbsoluteFolder("out"), here + "out/");
  // A backslash counts as a separator, and a slash already at the end is not doubled.
  EXPECT_EQ(kvhost::AbsoluteFolder("a\\b/"), here + "a/b/");
  EXPECT_EQ(kvhost::AbsoluteFolder("/tmp/x"), "/tmp/x/");
  EXPECT_EQ(kvhost::AbsoluteFolder("/tmp/x/"), "/tmp/x/");
  EXPECT_EQ(kvhost::AbsolutePath("shot.png"), here + "shot.png");
}

TEST(KvHostPorts, ListenerAndBoundUdpPortAreReportedInUse) {
  int port = kvhost::PickFreePort();
  ASSERT_GT(port, 0);
  std::string why;
  EXPECT_TRUE(kvhost::TcpPortFree(port, &why)) << why;
  EXPECT_TRUE(kvhost::UdpPortFree(port, &why)) << why;

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(tcp, 1), 0);
  EXPECT_FALSE(kvhost::TcpPortFree(port, &why));
  EXPECT_EQ(why, "is in use");
  // TCP and UDP have separate port spaces, so this bind succeeds on the same number while the
  // listener is still open.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_FALSE(kvhost::UdpPortFree(port, &why));
  close(tcp);
  close(udp);
  // The listener never had a connection, so closing it leaves nothing behind that keeps the port
  // busy.
  EXPECT_TRUE(kvhost::TcpPortFree(port, &why)) << why;
}

std::string Hex(const std::string& b) {
  std::string s;
  // Room for two hex digits, the space and the terminating null.
  char h[4];
  // The bytes must be unsigned: a negative char would widen to FFFFFFFF and be cut off in the
  // small buffer.
  for (unsigned char c : b) {
    std::snprintf(h, sizeof h, "%02X ", c);
    s += h;
  }
  return s;
}

// The station record in the Protocol Buffers binary form, bytes written
// from the schema: tags (field << 3 | wire type), varints, lengths,
// doubles little-endian.
TEST(KvHostModels, StationRecordBytes) {
  kvhost::StationInfo info;
  info.id = 7;
  info.name = "ab";
  info.sn = "S1";
  info.ip = "1.2.3.4";
  info.port = 9905;
  info.irfps = 18.0;
  info.ccdfps = 20.0;
  // The explicit length, 42 in all, keeps the zero bytes inside the doubles, where a plain C
  // string would end. Port 9905 is 77 * 128 + 49, so its varint is 49 with the continuation bit
  // (B1), then 77 (4D).
  const std::string expected = std::string(
      "\x08\x07"                            // id 7
      "\x12\x02" "ab"                       // Name
      "\x1A\x02" "S1"                       // sn
      "\x22\x07" "1.2.3.4"                  // ip
      "\x28\xB1\x4D"                        // port 9905
      "\x31\x00\x00\x00\x00\x00\x00\x32\x40"  // irfps 18.0
      "\x39\x00\x00\x00\x00\x00\x00\x34\x40"  // ccdfps 20.0
      "\x40\x01",                           // eType SINGLE
      2 + 4 + 4 + 9 + 3 + 9 + 9 + 2);
  EXPECT_EQ(Hex(kvhost::EncodeStationInfo(info)), Hex(expected));

  info.id = -1;  // int32: ten bytes, sign-extended
  info.description = "d";
  std::string b = kvhost::EncodeStationInfo(info);
  EXPECT_EQ(Hex(b.substr(0, 11)), Hex(std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)));
  // Tag 4A is field 9 with wire type 2; the description comes last in the record.
  EXPECT_EQ(Hex(b.substr(b.size() - 3)), Hex("\x4A\x01" "d"));

  kvhost::ServerInfoAnswer answer(info);
  EXPECT_EQ(answer.GetType(), 0x8010);
  std::vector<char> out(answer.GetBodySize());
  EXPECT_FALSE(answer.Serialize(out.data(), answer.GetBodySize() - 1));
  ASSERT_TRUE(answer.Serialize(out.data(), answer.GetBodySize()));
  // The body is the bare record, with no length in front.
  EXPECT_EQ(std::string(out.begin(), out.end()), b);
}

TEST(KvHostModels, DatabinAnswerAndCommandBodies) {
  kvhost::DatabinAnswer bin(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(bin.GetType(), 0x8090);
  // Four bytes of little-endian length, then the three data bytes.
  ASSERT_EQ(bin.GetBodySize(), 7);
  char out[7];
  ASSERT_TRUE(bin.Serialize(out, 7));
  EXPECT_EQ(Hex(std::string(out, 7)), Hex(std::string("\x03\x00\x00\x00\x01\x02\x03", 7)));

  // Pan-tilt: u8 command, i32 preset, i32 duration, i32 speed (24 bytes).
  std::string ptz("\x0C\x05\x00\x00\x00\xF4\x01\x00\x00\x3D\x00\x00\x00", 13);
  // The fields fill only 13 bytes, packed without alignment, so the first i32 starts at offset 1;
  // the rest is padding. F4 01 00 00 reads as 500.
  ptz.resize(24, '\0');
  kvhost::PtzCommand c;
  ASSERT_TRUE(kvhost::ReadPtzCommand(ptz.data(), 24, &c));
  EXPECT_EQ(c.command, 12);
  EXPECT_EQ(c.preset, 5);
  EXPECT_EQ(c.durationMs, 500);
  EXPECT_EQ(c.speed, 61);
  // The whole 24 bytes are required, although the fields read here end well before that.
  EXPECT_FALSE(kvhost::ReadPtzCommand(ptz.data(), 23, &c));

  // Lens: u8 action, u8 device (16 bytes); view correction likewise.
  std::string lens("\x05\x02", 2);
  lens.resize(16, '\0');
  kvhost::LensCommand l;
  ASSERT_TRUE(kvhost::ReadLensCommand(lens.data(), 16, &l));
  EXPECT_EQ(l.action, 5);
  EXPECT_EQ(l.device, 2);
  EXPECT_FALSE(kvhost::ReadLensCommand(lens.data(), 15, &l));
  kvhost::ViewCorrection v;
  // The same bytes serve here: the first is the direction, the second the step.
  ASSERT_TRUE(kvhost::ReadViewCorrection(lens.data(), 16, &v));
  EXPECT_EQ(v.direction, 5);
  EXPECT_EQ(v.step, 2);
}

}  // namespace
