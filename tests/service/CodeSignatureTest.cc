// The code-signature check alone, on files signed with throwaway
// certificates of one test root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/File.h"
#include "service/CodeSignature.h"
#include "tests/service/SigningUtil.h"

namespace mainttest {
namespace {

const char kPublisher[] = "KvStation Test Publisher";
const char kScript[] = "#!/bin/sh\necho signed part\nexit 0\n";

class CodeSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "kvsig_" + std::to_string(getpid()) + "/");
    std::string err = MakeTestCert(*dir_ + "good", kPublisher);
    err += IssueSigner(*dir_ + "good", *dir_ + "encipher", kPublisher,
                       "keyUsage=critical,keyEncipherment\\nextendedKeyUsage=codeSigning\\n");
    err += IssueSigner(*dir_ + "good", *dir_ + "nokeyusage", kPublisher, "extendedKeyUsage=codeSigning\\n");
    err += IssueSigner(*dir_ + "good", *dir_ + "noeku", kPublisher, "keyUsage=critical,digitalSignature\\n");
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  // `bytes` as a program signed by the signer of `keys`; its path.
  std::string Signed(const std::string& name, const std::string& bytes, const std::string& keys) {
    const std::string path = *dir_ + name;
    EXPECT_TRUE(plat::WriteWholeFile(path, bytes));
    EXPECT_EQ(SignProgram(path, *dir_ + keys), "");
    return path;
  }
  bool Verify(const std::string& program, const std::string& signature) {
    return VerifyCodeSignature(program, signature, *dir_ + "good/ca.pem", kPublisher);
  }

  static std::string* dir_;
};
std::string* CodeSignatureTest::dir_ = nullptr;

TEST_F(CodeSignatureTest, SignersKeyUsage) {
  struct Case {
    const char* keys;
    bool valid;
  } cases[] = {
      {"good", true},         // digitalSignature and codeSigning
      {"nokeyusage", true},   // no key usage at all: codeSigning decides
      {"encipher", false},    // key usage present without digitalSignature
      {"noeku", false},       // no codeSigning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string program = Signed(std::string("prog_") + c.keys, kScript, c.keys);
    EXPECT_EQ(Verify(program, program + ".sig"), c.valid);
  }
}

// A signed short script, a zero byte and an unsigned tail past 2 GiB (a
// sparse file): the whole file is digested, not the text up to its zero.
TEST_F(CodeSignatureTest, ProgramPastTwoGiBIsCheckedWhole) {
  const std::string program = Signed("short", kScript, "good");
  ASSERT_TRUE(Verify(program, program + ".sig"));
  const std::string big = *dir_ + "big";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const std::string head = std::string(kScript) + '\0';
  const std::string tail = "\necho unsigned tail\n";
  EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), (1ll << 31) + 4096), static_cast<ssize_t>(tail.size()));
  close(fd);
  EXPECT_FALSE(Verify(big, program + ".sig"));
  std::filesystem::remove(big);
}

TEST_F(CodeSignatureTest, MissingFilesAndSettingsRefuse) {
  const std::string program = Signed("settings", kScript, "good");
  const std::string sig = program + ".sig";
  EXPECT_FALSE(VerifyCodeSignature("/no/such/program", sig, *dir_ + "good/ca.pem", kPublisher));
  EXPECT_FALSE(VerifyCodeSignature(program, "/no/such/program.sig", *dir_ + "good/ca.pem", kPublisher));
  EXPECT_FALSE(VerifyCodeSignature(program, sig, "", kPublisher));
  EXPECT_FALSE(VerifyCodeSignature(program, sig, "/no/ca.pem", kPublisher));
  EXPECT_FALSE(VerifyCodeSignature(program, sig, *dir_ + "good/ca.pem", ""));
  EXPECT_FALSE(VerifyCodeSignature(program, program, *dir_ + "good/ca.pem", kPublisher));  // no CMS
}

}  // namespace
}  // namespace mainttest
