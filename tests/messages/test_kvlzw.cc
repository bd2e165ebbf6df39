// The kvlzw tool on files: round trip, the size limit and refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/messages/LzwTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the compression tool as a separate process on files and judges it by its exit status and
// the bytes it leaves behind. A test puts its input down with Write, starts the tool through Run
// with "c" to compress or "x" to expand, and fetches the result with Read. SetUp makes a new
// temporary folder for each test and TearDown removes it, so fixed names such as "in" and "z"
// cannot clash between tests.
class KvLzwTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv_kvlzw_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  void Write(const char* name, const Bytes& b) {
    std::ofstream f(Path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes Read(const char* name) {
    std::ifstream f(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  int Run(const std::string& args) {
    int rc = std::system((std::string(KVLZW_PATH) + " " + args + " 2>/dev/null").c_str());
    // system() returns a wait status, not the exit code, so it has to be decoded. -1 stands for a
    // command that did not exit normally and can never equal the 0 of a success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string dir_;
};

TEST_F(KvLzwTool, RoundTripAndSizeLimit) {
  Bytes frame = lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, 5);
  Bytes noise = lzwtest::RandomBytes(30000, 3);  // grows: needs the large capacity
  for (const Bytes* in : {&frame, &noise}) {
    Write("in", *in);
    ASSERT_EQ(Run("c " + Path("in") + " " + Path("z")), 0);
    ASSERT_EQ(Run("x " + Path("z") + " " + Path("out") + " " + std::to_string(in->size())), 0);
    EXPECT_TRUE(Read("out") == *in);
  }
  // "z" still holds the noise stream from the loop's last pass, so noise must stay last in that
  // list. The size argument is an upper limit: output stops after 100 bytes and the tool still
  // reports success.
  ASSERT_EQ(Run("x " + Path("z") + " " + Path("part") + " 100"), 0);
  EXPECT_EQ(Read("part"), Bytes(noise.begin(), noise.begin() + 100));
  Write("abab", Bytes{'A', 'B', 'A', 'B', 'A', 'B', 'A'});
  ASSERT_EQ(Run("c " + Path("abab") + " " + Path("abab.z")), 0);
  // Codes 65, 66, 258 ("AB"), 260 ("ABA"), the end code 257 and three zeros: eight codes of 9 bits
  // are 72 bits, exactly 9 bytes.
  EXPECT_EQ(Read("abab.z"), (Bytes{0x20, 0x90, 0xA0, 0x50, 0x48, 0x08, 0x00, 0x00, 0x00}));
}

// Frame by frame: each frame is a stream of its own behind its byte count,
// the same stream the whole frame gives alone.
TEST_F(KvLzwTool, FrameByFrameRecords) {
  Bytes frames;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    Bytes f = lzwtest::ThermalFrame(lzwtest::Scene::HotSpots, seed);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  frames.resize(frames.size() - 1000);  // the last frame is short
  const size_t frame = lzwtest::kFrameBytes;
  Write("in", frames);
  ASSERT_EQ(Run("c " + Path("in") + " " + Path("z") + " " + std::to_string(frame)), 0);
  Bytes z = Read("z");
  size_t pos = 0;
  for (size_t at = 0; at < frames.size(); at += frame) {
    const size_t n = std::min(frame, frames.size() - at);
    Write("one", Bytes(frames.begin() + static_cast<long>(at), frames.begin() + static_cast<long>(at + n)));
    ASSERT_EQ(Run("c " + Path("one") + " " + Path("one.z")), 0);
    Bytes alone = Read("one.z");
    ASSERT_LE(pos + 4 + alone.size(), z.size());
    // The count is little-endian, so bytes 01 02 00 00 give 513. The top byte is cast before its
    // shift because a value of 0x80 or more would run into the sign bit of an int.
    const uint32_t count = z[pos] | z[pos + 1] << 8 | z[pos + 2] << 16 | static_cast<uint32_t>(z[pos + 3]) << 24;
    EXPECT_EQ(count, alone.size());
    EXPECT_TRUE(Bytes(z.begin() + static_cast<long>(pos + 4), z.begin() + static_cast<long>(pos + 4 + count)) ==
                alone);
    pos += 4 + count;
  }
  // Nothing may follow the last record.
  EXPECT_EQ(pos, z.size());
  ASSERT_EQ(Run("x " + Path("z") + " " + Path("out") + " " + std::to_string(frames.size()) + " " +
                std::to_string(frame)),
            0);
  EXPECT_TRUE(Read("out") == frames);
  // A record cut short is refused.
  z.resize(z.size() - 10);
  Write("cut", z);
  EXPECT_NE(Run("x " + Path("cut") + " " + Path("o") + " " + std::to_string(frames.size()) + " " +
                std::to_string(frame)),
            0);
}

TEST_F(KvLzwTool, FailuresExitNonZero) {
  Write("bad", Bytes{0x96, 0x00, 0x00, 0x00});  // code 300 where a byte is due
  Write("one", Bytes{0x41});
  const std::string cases[] = {
      "x " + Path("bad") + " " + Path("o") + " 10",
      "c " + Path("missing") + " " + Path("o"),
      "c " + Path("one") + " " + dir_ + "/no/such/dir/o",
      "x " + Path("one") + " " + Path("o") + " -5",
      "x " + Path("one") + " " + Path("o"),
      "q " + Path("one") + " " + Path("o"),
      "",
  };
  for (const std::string& args : cases) EXPECT_NE(Run(args), 0) << args;
}

}  // namespace
