/*
 * Receives an update stream from a byte source and writes its files into a folder, checking each
 * against the digest sent with it. ReadCount takes the first four bytes, which also begin the
 * first block, so ReadUpdateStream reads 256 more bytes for that block and 260 for later ones.
 * File bytes go to disk in pieces of up to 2048, and the closed file is then read back for its
 * hash. The first error ends the download, and files written before it stay in the folder.
 */
#include "service/UpdateStream.h"

#include <cstring>
#include <vector>

#include "engine/PacketHeader.h"
#include "kvtool/CLogger.h"
#include "kvtool/IOFile.h"
#include "kvtool/SysUtil.h"
#include "platform/Text.h"
#include "messages/ByteOrder.h"

namespace {

constexpr int kPieceSize = 2048;

// Fills `length` bytes in as many receives as it takes. 1 when complete,
// 0 at the peer's end or an error, kTimedOut on a stall.
int ReadExact(UpdateByteSource& src, char* buffer, int length, uint32_t stallMs) {
  int done = 0;
  while (done < length) {
    // The stall time applies to one receive, not to the whole: a peer sending a byte now and then
    // is not timed out.
    int n = src.Recv(buffer + done, length - done, stallMs);
    if (n == UpdateByteSource::kTimedOut) return UpdateByteSource::kTimedOut;
    if (n <= 0 || n > length - done) return 0;
    done += n;
  }
  return 1;
}

// Skips `count` bytes. True when they all arrived.
bool Skip(UpdateByteSource& src, uint32_t count, uint32_t stallMs) {
  char buf[kPieceSize];
  while (count > 0) {
    // Compared as unsigned before the cast, since a count above 2147483647 would turn negative as
    // an int.
    int want = count < sizeof(buf) ? static_cast<int>(count) : static_cast<int>(sizeof(buf));
    if (ReadExact(src, buf, want, stallMs) != 1) return false;
    count -= static_cast<uint32_t>(want);
  }
  return true;
}

// The file count, skipping whole frame packets that come first. False when
// it did not arrive.
bool ReadCount(UpdateByteSource& src, uint32_t stallMs, uint32_t* count) {
  unsigned char head[kPacketHeadSize];
  for (;;) {
    if (ReadExact(src, reinterpret_cast<char*>(head), 4, stallMs) != 1) return false;
    if (head[0] != 0x02 || head[1] != 0x0F) break;
    if (ReadExact(src, reinterpret_cast<char*>(head) + 4, kPacketHeadSize - 4, stallMs) != 1) return false;
    const uint32_t total = GetLe32(head + 8);
    if (total < kMinPacketSize || total > kMaxPacketSize) break;  // no packet: taken as the count
    // The total includes the header already read. kMinPacketSize must not be below
    // kPacketHeadSize, or the subtraction wraps.
    if (!Skip(src, total - kPacketHeadSize, stallMs)) return false;
  }
  *count = GetLe32(head);
  return true;
}

}  // namespace

bool ParseUpdateFileName(const unsigned char* field, int fieldBytes, std::wstring* name) {
  std::u16string units;
  bool ended = false;
  for (int i = 0; i + 1 < fieldBytes; i += 2) {
    char16_t u = static_cast<char16_t>(field[i] | field[i + 1] << 8);
    if (u == 0) {
      ended = true;
      break;
    }
    units.push_back(u);
  }
  // A name that fills the field without a zero is refused, not cut.
  if (!ended || units.empty()) return false;
  std::wstring w;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    // Without separators the name stays directly in the folder it is joined to.
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    w.push_back(static_cast<wchar_t>(c));
  }
  if (w == L"." || w == L"..") return false;
  *name = w;
  return true;
}

int ReadUpdateStream(UpdateByteSource& src, const std::string& folder, const UpdateLimits& limits,
                     uint32_t stallMs) {
  uint32_t rawCount = 0;
  if (!ReadCount(src, stallMs, &rawCount)) return 0;
  const int count = static_cast<int>(rawCount);
  // A count above 0x7FFFFFFF is negative here: 0xFFFFFFFF returns as -1.
  if (count <= 0) return count;
  if (rawCount > limits.maxFiles || rawCount > kUpdateFileCountCeiling) return kUpdateRejected;

  uint64_t total = 0;
  std::vector<char> piece(kPieceSize);
  for (int i = 0; i < count; ++i) {
    unsigned char block[kUpdateBlockSize];
    const int offset = i == 0 ? 4 : 0;  // the count began the first block
    const int r = ReadExact(src, reinterpret_cast<char*>(block) + offset, kUpdateBlockSize - offset, stallMs);
    if (r != 1) return kUpdateConnectFailed;
    const unsigned char* p = i == 0 ? block + 4 : block;
    const int nameBytes = i == 0 ? kUpdateBlockSize - 72 : kUpdateBlockSize - 68;
    const uint32_t size = GetLe32(p);
    const std::wstring digest = plat::Utf16LEToWide(p + 4, kUpdateDigestChars * 2);
    std::wstring name;
    if (!ParseUpdateFileName(p + 68, nameBytes, &name)) return kUpdateRejected;
    // Summed in 64 bits, so sizes near 4 GiB do not wrap, and checked before the file is created.
    total += size;
    if (size > limits.maxFileSize || total > limits.maxTotalSize) return kUpdateRejected;

    const std::wstring path = plat::Utf8ToWide(folder) + name;
    CIOFile file;
    if (!file.Open(path.c_str(), "wb")) return kUpdateRejected;
    uint32_t left = size;
    while (left > 0) {
      int want = left < piece.size() ? static_cast<int>(left) : static_cast<int>(piece.size());
      int n = src.Recv(piece.data(), want, stallMs);
      if (n == UpdateByteSource::kTimedOut) return kUpdateConnectFailed;
      // The digest check below then decides, so a file cut short ends as kUpdateRejected when its
      // hash differs, while a stall returns kUpdateConnectFailed at once.
      if (n <= 0 || n > want) break;  // ended or failed: the file keeps what arrived
      if (file.Write(piece.data(), 1, static_cast<size_t>(n)) != static_cast<size_t>(n)) break;
      left -= static_cast<uint32_t>(n);
    }
    file.Close();

    std::wstring actual;
    SysUtil::CalcFileMD5Hash(path.c_str(), actual);
    if (actual != digest) {
      CLogger::Error(L"%s() line %d:更新失败，文件%s Hash:%s和原文件Hash:%s不一致，拒绝更新.", L"OnUpdate", __LINE__,
                     name.c_str(), actual.c_str(), digest.c_str());
      return kUpdateRejected;
    }
  }
  return count;
}
