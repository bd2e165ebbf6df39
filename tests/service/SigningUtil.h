// Throwaway signing keys for the code-signature tests: the signing script's
// test root and signer, and further signers issued by that root with other
// certificate extensions.
#pragma once
#include <cstdio>
#include <string>

namespace mainttest {

// Runs `cmd` in a shell: "" when it succeeded, else its status and output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  int rc = pclose(p);
  return rc == 0 ? "" : "rc " + std::to_string(rc) + ": " + out;
}

// A root and a code-signing certificate for `publisher` in `dir` (ca.pem,
// ca.key, signer.pem, signer.key).
inline std::string MakeTestCert(const std::string& dir, const std::string& publisher) {
  return Shell(std::string(KV_SIGN_SCRIPT) + " --make-test-cert " + dir + " '" + publisher + "'");
}

// A signer for `publisher` in `dir` (signer.pem, signer.key), issued by the
// root of `caDir` with the extension lines `ext` (openssl's x509v3 syntax).
inline std::string IssueSigner(const std::string& caDir, const std::string& dir, const std::string& publisher,
                               const std::string& ext) {
  return Shell("mkdir -p " + dir + " && printf '" + ext + "' > " + dir + "/signer.ext && " +
               "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + publisher +
               "' -keyout " + dir + "/signer.key -out " + dir + "/signer.csr && " + "openssl x509 -req -in " + dir +
               "/signer.csr -CA " + caDir + "/ca.pem -CAkey " + caDir + "/ca.key -CAcreateserial -days 2 -extfile " +
               dir + "/signer.ext -out " + dir + "/signer.pem");
}

// Signs `program` with the signer of `keysDir`: writes program + ".sig".
inline std::string SignProgram(const std::string& program, const std::string& keysDir) {
  return Shell(std::string(KV_SIGN_SCRIPT) + " " + program + " " + keysDir + "/signer.key " + keysDir +
               "/signer.pem");
}

}  // namespace mainttest
