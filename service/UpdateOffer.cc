/*
 * Answers an update request by reading the sendable files of a folder into memory and queueing
 * them as one raw stream on the connection. SnapshotUpdateFolder fixes bytes and digest before the
 * send lock is taken, BuildUpdateBlock lays out the block ahead of each file, and
 * SendUpdateFileList queues blocks and bytes under the lock and starts sending after releasing it.
 * If queueing fails partway the connection is closed, because the peer finds each block by
 * counting bytes.
 */
#include "service/UpdateOffer.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "engine/CIOCP.h"
#include "kvtool/CLogger.h"
#include "kvtool/IoUtil.h"
#include "messages/FrameDispatcher.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "messages/ByteOrder.h"
#include "service/MaintenanceTest.h"
#include "service/UpdateStream.h"

namespace {

std::atomic<void (*)(const std::wstring&)> g_listedHook{nullptr};

bool Md5Hex(const std::string& bytes, std::wstring* out) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16)
    return false;
  static const wchar_t kHex[] = L"0123456789abcdef";
  out->clear();
  for (unsigned i = 0; i < len; ++i) {
    out->push_back(kHex[md[i] >> 4]);
    out->push_back(kHex[md[i] & 15]);
  }
  return true;
}

}  // namespace

void SetOfferListedHookForTest(void (*hook)(const std::wstring& folder)) { g_listedHook.store(hook); }

std::vector<UpdateOfferFile> SnapshotUpdateFolder(const std::wstring& folder) {
  std::vector<UpdateOfferFile> out;
  std::vector<wchar_t*> list;
  IoUtil::GetFileList(folder.c_str(), L"*.*", list);
  // Runs between listing and reading, so a test can change the folder at just that point.
  if (auto hook = g_listedHook.load()) hook(folder);
  for (wchar_t* path : list) {
    UpdateOfferFile f;
    f.name = IoUtil::GetFileName(path);
    const size_t units = plat::WideToUtf16(f.name).size();
    // Depends on the files accepted so far, not on the listing position: the first block loses two
    // characters to the count, so a 94-character name is refused while nothing has been accepted
    // and fits afterwards.
    const size_t room = out.empty() ? kUpdateFirstNameChars : kUpdateLaterNameChars;
    if (f.name.empty() || units > room || !plat::ReadWholeFile(plat::WideToUtf8(path), &f.bytes) ||
        f.bytes.empty() || f.bytes.size() > UINT32_MAX || !Md5Hex(f.bytes, &f.digest)) {
      CLogger::Error(L"%s() line %d:文件%s无法完整发送，不提供", L"SendUpdateFileList", __LINE__, path);
      continue;
    }
    out.push_back(std::move(f));
  }
  // Freed after the loop, since path points into this list.
  IoUtil::FreeFileList(list);
  return out;
}

std::string BuildUpdateBlock(const UpdateOfferFile& file, bool first, uint32_t count) {
  std::string block(kUpdateBlockSize, '\0');
  char* p = &block[0];
  if (first) {
    PutLe32(p, count);
    p += 4;
  }
  PutLe32(p, static_cast<uint32_t>(file.bytes.size()));
  const std::string digest = plat::WideToUtf16LE(file.digest.substr(0, kUpdateDigestChars));
  memcpy(p + 4, digest.data(), digest.size());
  const std::string name = plat::WideToUtf16LE(file.name);
  // Leaves the ending zero untouched: 93 characters are 186 of the 188 bytes in a first block, 95
  // are 190 of 192.
  const size_t room = (first ? kUpdateFirstNameChars : kUpdateLaterNameChars) * 2;
  memcpy(p + 68, name.data(), name.size() < room ? name.size() : room);
  return block;
}

std::string BuildEmptyOffer() { return std::string(kUpdateBlockSize, '\0'); }

bool SendUpdateFileList(CIOCP* engine, _PER_SOCKET_CONTEXT* conn, const std::wstring& folder) {
  if (!engine || !conn) return false;
  std::vector<UpdateOfferFile> files;
  if (!folder.empty()) files = SnapshotUpdateFolder(folder);
  std::shared_ptr<FrameDispatcher> station = FrameDispatcher::Current();
  bool queued = true;
  {
    plat::CsGuard g(conn->m_csSend);
    if (station) station->GetHub().RemoveClient(conn);
    engine->DropQueuedFramesLocked(conn);
    // The peer waits for a count in either case, so no files still means one block.
    if (files.empty()) {
      const std::string empty = BuildEmptyOffer();
      queued = engine->QueueRawLocked(conn, empty.data(), empty.size());
    }
    for (size_t i = 0; i < files.size() && queued; ++i) {
      const std::string block = BuildUpdateBlock(files[i], i == 0, static_cast<uint32_t>(files.size()));
      // The first failure ends the loop. A block is followed directly by its file's bytes, with
      // nothing between them.
      queued = engine->QueueRawLocked(conn, block.data(), block.size()) &&
               engine->QueueRawLocked(conn, files[i].bytes.data(), files[i].bytes.size());
    }
  }
  if (!queued) {
    // Part of the stream may be queued: a torn stream is not continued.
    CLogger::Error(L"%s() line %d:客户端 %s:%d 更新文件列表无法排队", L"SendUpdateFileList", __LINE__,
                   conn->PeerIpW().c_str(), conn->PeerPort());
    engine->_CloseConnection(conn);
    return false;
  }
  engine->StartQueuedSends(conn);
  return !files.empty();
}
