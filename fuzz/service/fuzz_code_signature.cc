// The code-signature check fed any signature bytes, DER or PEM, for one
// fixed program against a fixed trust store: a root made for this target
// alone, valid until 2126. The seeds are signatures of that program by
// signers of this root (a good one, one whose key may only encipher, one
// without codeSigning).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/File.h"
#include "platform/Path.h"
#include "service/CodeSignature.h"

namespace {

const char kProgram[] = "#!/bin/sh\necho signed for the fuzzer\n";
const char kPublisher[] = "KvStation Fuzz Publisher";
const char kRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBozCCAUmgAwIBAgIUOJFa/jHCtvUJqJV1O96OnEeQ5BIwCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTS3ZTdGF0aW9uIEZ1enogUm9vdDAgFw0yNzAxMDQyMTE0Mjda\n"
    "GA8yMTI2MTIxMTIxMTQyN1owHjEcMBoGA1UEAwwTS3ZTdGF0aW9uIEZ1enogUm9v\n"
    "dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABLmcs77wk7Dz9TngQ504K0M1uEWf\n"
    "/lUScLvBNYBNy8mZ1mCREivD+cF+r/UH8Ogess6kjmdda2GHndP/M8gPMeujYzBh\n"
    "MB0GA1UdDgQWBBRQmmqZRGdUa15+v5EXsV7HfGVH6jAfBgNVHSMEGDAWgBRQmmqZ\n"
    "RGdUa15+v5EXsV7HfGVH6jAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIC\n"
    "BDAKBggqhkjOPQQDAgNIADBFAiAS3hcDbWE++WI7UAC/Z+BkxBDJGPw3TahlLvjB\n"
    "QttLAQIhAJflqSHQtt+9J3IPJl/T5rbA71O0HGw4iaOt6iKrBhai\n"
    "-----END CERTIFICATE-----\n";

std::string g_dir, g_store;
int g_program = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = "/tmp/kvfuzz_signature_" + std::to_string(getpid()) + "/";
  g_store = g_dir + "root.pem";
  if (!plat::MakeDirs(g_dir) || !plat::WriteWholeFile(g_store, kRoot)) abort();
  atexit([] {
    unlink(g_store.c_str());
    rmdir(g_dir.c_str());
  });
  g_program = memfd_create("program", MFD_CLOEXEC);
  const size_t n = sizeof(kProgram) - 1;
  if (g_program < 0 || write(g_program, kProgram, n) != static_cast<ssize_t>(n)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string signature(reinterpret_cast<const char*>(data), size);
  VerifyCodeSignature(g_program, signature, g_store, kPublisher, "fuzz");
  return 0;
}
