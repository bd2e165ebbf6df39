/*
 * Decides whether a program file carries a valid detached CMS signature from one named publisher.
 * Both files are read into memory, the signature is parsed as DER or PEM, and OpenSSL checks it
 * and its certificate chain against the given trust store. The signer is then tested for the
 * code-signing usage and its common name. The first failed step logs its reason through Refuse()
 * and ends the check with false.
 */
#include "service/CodeSignature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
// cms.h after pem.h, which declares its PEM readers
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "kvtool/CLogger.h"
#include "platform/File.h"
#include "platform/Text.h"

namespace {

// The function is a template argument, so the deleter holds no state. It must return void, which
// BIO_free_all does and BIO_free does not.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Frees the stack alone: the certificates from CMS_get0_signers() still belong to the CMS
// structure.
void FreeCerts(STACK_OF(X509) * s) { sk_X509_free(s); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>>;

void Refuse(const char* why, const std::string& path) {
  // Takes the oldest queued error, then empties the queue so that leftovers do not show up in a
  // later report.
  unsigned long e = ERR_get_error();
  char text[256] = "";
  if (e) ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  CLogger::Error(L"%s() line %d:程序%S的签名无效: %S %S", L"VerifyCodeSignature", __LINE__, path.c_str(), why, text);
}

CmsPtr ReadSignature(const std::string& data) {
  BioPtr der(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!der) return nullptr;
  CmsPtr cms(d2i_CMS_bio(der.get(), nullptr));
  if (cms) return cms;
  // Drops the errors of the DER attempt, which would otherwise be logged for a PEM file. The PEM
  // attempt needs a new BIO, as the first has been read from.
  ERR_clear_error();
  BioPtr pem(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!pem) return nullptr;
  return CmsPtr(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  // The second search starts after entry i, so any hit means another common name.
  if (i < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, i) >= 0) return "";  // none or several
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  // Built with its length, so an embedded zero byte does not cut the name short before it is
  // compared.
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace

bool VerifyCodeSignature(const std::string& programPath, const std::string& signaturePath,
                         const std::string& trustStorePath, const std::string& publisher) {
  // CommonName() returns an empty text on failure, which an empty publisher would match.
  if (publisher.empty() || trustStorePath.empty()) {
    Refuse("no publisher or trust store is set", programPath);
    return false;
  }
  std::string program, signature;
  if (!plat::ReadWholeFile(programPath, &program) || !plat::ReadWholeFile(signaturePath, &signature)) {
    Refuse("program or signature unreadable", programPath);
    return false;
  }
  CmsPtr cms = ReadSignature(signature);
  if (!cms) {
    Refuse("no CMS signature", programPath);
    return false;
  }
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), trustStorePath.c_str()) != 1) {
    Refuse("trust store unreadable", programPath);
    return false;
  }
  // The chain is checked for any purpose here; code signing is required of
  // the signer below.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  BioPtr content(BIO_new_mem_buf(program.data(), static_cast<int>(program.size())));
  // The program's bytes are the detached content. CMS_BINARY keeps OpenSSL from translating line
  // endings, which would change the digest.
  if (!content || CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    Refuse("verification failed", programPath);
    return false;
  }
  CertsPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    Refuse("not exactly one signer", programPath);
    return false;
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  // The flag is tested first because OpenSSL reports all usages as set when the extension is
  // absent.
  if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
    Refuse("signer may not sign code", programPath);
    return false;
  }
  if (CommonName(signer) != publisher) {
    Refuse("signer is not the publisher", programPath);
    return false;
  }
  return true;
}
