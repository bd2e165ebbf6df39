// The kvlzw tool on files: round trip, the size limit and refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/messages/LzwTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
  ASSERT_EQ(Run("x " + Path("z") + " " + Path("part") + " 100"), 0);
  EXPECT_EQ(Read("part"), Bytes(noise.begin(), noise.begin() + 100));
  Write("abab", Bytes{'A', 'B', 'A', 'B', 'A', 'B', 'A'});
  ASSERT_EQ(Run("c " + Path("abab") + " " + Path("abab.z")), 0);
  EXPECT_EQ(Read("abab.z"), (Bytes{0x20, 0x90, 0xA0, 0x50, 0x48, 0x08, 0x00, 0x00, 0x00}));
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
