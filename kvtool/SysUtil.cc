/*
 * Passes the folder lookup and process killing on to the platform layer, and computes file digests
 * in chunks through OpenSSL.
 */
#include "kvtool/SysUtil.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Text.h"

std::wstring SysUtil::GetAppPath() { return plat::AppFolderW(); }

int SysUtil::KillProcessByName(const wchar_t* name) {
  if (!name) return 0;
  std::string n = plat::WideToUtf8(name);
  // Only a bare program name is accepted; an empty one or one with a separator ends nothing.
  if (n.empty() || n.find_first_of("/\\") != std::string::npos) return 0;
  return plat::KillProcessesByName(n);
}

bool SysUtil::CalcFileMD5Hash(const wchar_t* path, std::wstring& hash) {
  hash.clear();
  if (!path) return false;
  FILE* f = std::fopen(plat::FixSeparators(plat::WideToUtf8(path)).c_str(), "rbe");
  if (!f) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  unsigned char buf[65536];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf, n) != 1) ok = false;
    // A short read means end of file or an error, which ferror tells apart. A file of exactly
    // 65536 bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) ok = false;
      break;
    }
  }
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16) return false;
  static const wchar_t kHex[] = L"0123456789abcdef";
  // Reached only after every step succeeded, so hash stays empty on failure. The high half goes
  // first: 0x3f becomes "3f".
  for (unsigned i = 0; i < len; ++i) {
    hash += kHex[md[i] >> 4];
    hash += kHex[md[i] & 15];
  }
  return true;
}
