#include "service/CodeSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
// cms.h after pem.h, which declares its PEM readers
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "kvtool/CLogger.h"
#include "platform/File.h"
#include "platform/Path.h"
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

// REQUIRES: data.size() <= kMaxSignatureSize, so that its length fits an int.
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
  std::string signature;
  const int fd = open(plat::FixSeparators(programPath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || !plat::ReadSmallFile(signaturePath, kMaxSignatureSize, &signature)) {
    if (fd >= 0) close(fd);
    Refuse("program or signature unreadable, or the signature too large", programPath);
    return false;
  }
  const bool ok = VerifyCodeSignature(fd, signature, trustStorePath, publisher, programPath);
  close(fd);
  return ok;
}

bool VerifyCodeSignature(int programFd, const std::string& signature, const std::string& trustStorePath,
                         const std::string& publisher, const std::string& name) {
  if (publisher.empty() || trustStorePath.empty()) {
    Refuse("no publisher or trust store is set", name);
    return false;
  }
  struct stat st;
  if (fstat(programFd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(programFd, 0, SEEK_SET) != 0) {
    Refuse("program unreadable", name);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSignedProgramSize || signature.size() > kMaxSignatureSize) {
    Refuse("program or signature too large", name);
    return false;
  }
  CmsPtr cms = ReadSignature(signature);
  if (!cms) {
    Refuse("no CMS signature", name);
    return false;
  }
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), trustStorePath.c_str()) != 1) {
    Refuse("trust store unreadable", name);
    return false;
  }
  // The chain is checked for any purpose here; code signing is required of
  // the signer below.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // The program streams through a buffer into the digest, to its end.
  BioPtr file(BIO_new_fd(programFd, BIO_NOCLOSE));
  BIO* counted = file.get();
  BIO* buffer = file ? BIO_new(BIO_f_buffer()) : nullptr;
  if (!buffer || BIO_set_read_buffer_size(buffer, 1 << 20) != 1) {
    BIO_free(buffer);
    Refuse("out of memory", name);
    return false;
  }
  BioPtr content(BIO_push(buffer, file.release()));
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    Refuse("verification failed", name);
    return false;
  }
  if (BIO_number_read(counted) != static_cast<uint64_t>(st.st_size)) {
    Refuse("program changed while it was checked", name);
    return false;
  }
  CertsPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    Refuse("not exactly one signer", name);
    return false;
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  const uint32_t flags = X509_get_extension_flags(signer);
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
    Refuse("signer may not sign code", name);
    return false;
  }
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE)) {
    Refuse("signer's key may not make signatures", name);
    return false;
  }
  if (CommonName(signer) != publisher) {
    Refuse("signer is not the publisher", name);
    return false;
  }
  return true;
}
