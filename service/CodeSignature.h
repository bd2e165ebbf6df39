// The code signature of a received program: a detached CMS (PKCS#7)
// signature in a file beside it, made with tools/sign_program.sh.
#pragma once
#include <string>

// True when `signaturePath` holds a detached CMS signature (DER or PEM) of
// exactly the bytes of `programPath`, by one signer whose certificate
// chains to a certificate of `trustStorePath` (PEM), is valid now, allows
// code signing, and whose subject common name equals `publisher`. An empty
// publisher or trust store gives false. Any thread.
bool VerifyCodeSignature(const std::string& programPath, const std::string& signaturePath,
                         const std::string& trustStorePath, const std::string& publisher);
