// The code signature of a received program: a detached CMS (PKCS#7)
// signature in a file beside it, made with tools/sign_program.sh.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Most bytes of a program the check covers: as many as a file of the
// update stream can hold (its size is a 32-bit field).
constexpr uint64_t kMaxSignedProgramSize = UINT32_MAX;
// Most bytes of a signature.
constexpr size_t kMaxSignatureSize = 1 << 20;

// True when `signaturePath` holds a detached CMS signature (DER or PEM) of
// exactly the bytes of `programPath`, by one signer whose certificate
// chains to a certificate of `trustStorePath` (PEM), is valid now, allows
// code signing and, when it states its key usage, digital signatures, and
// whose subject common name equals `publisher`. The program is read as it
// is digested, never whole. False as well for a program over
// kMaxSignedProgramSize or a signature over kMaxSignatureSize, and for an
// empty publisher or trust store. Any thread.
bool VerifyCodeSignature(const std::string& programPath, const std::string& signaturePath,
                         const std::string& trustStorePath, const std::string& publisher);

// The same check of the open regular file `programFd`, read from its start
// to its end (its offset moves), against the signature's bytes. `name`
// names the program in the log.
bool VerifyCodeSignature(int programFd, const std::string& signature, const std::string& trustStorePath,
                         const std::string& publisher, const std::string& name);
