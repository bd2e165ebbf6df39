#include "service/UpdateStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/PacketHeader.h"
#include "kvtool/CLogger.h"
#include "kvtool/IOFile.h"
#include "kvtool/SysUtil.h"
#include "messages/ByteOrder.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {

constexpr int kPieceSize = 2048;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMostMs = INT32_MAX;  // what a tick difference can tell

// The time one download may still take, on the platform tick.
class Deadline {
 public:
  Deadline(uint32_t limitMs, uint32_t stallMs) : start_(plat::GetTickCount()), limit_(limitMs), stall_(stallMs) {}
  // Adds the allowance of a file of `size` bytes.
  void AllowFile(uint64_t size) { limit_ = std::min(kMostMs, limit_ + (size + kMiB - 1) / kMiB * kUpdateMsPerMiB); }
  // How long the next receive may wait: the stall limit or what is left,
  // 0 when the time is up.
  uint32_t NextWait() const {
    const int32_t spent = std::max<int32_t>(0, plat::TickElapsed(plat::GetTickCount(), start_));
    const uint64_t used = static_cast<uint64_t>(spent);
    return used >= limit_ ? 0 : static_cast<uint32_t>(std::min<uint64_t>(stall_, limit_ - used));
  }

 private:
  uint32_t start_;
  uint64_t limit_;
  uint32_t stall_;
};

// One receive within the deadline; kTimedOut when the time is up.
int Receive(UpdateByteSource& src, char* buffer, int length, const Deadline& deadline) {
  const uint32_t wait = deadline.NextWait();
  if (wait == 0) return UpdateByteSource::kTimedOut;
  return src.Recv(buffer, length, wait);
}

// Fills `length` bytes in as many receives as it takes. 1 when complete,
// 0 at the peer's end or an error, kTimedOut on a stall or past the
// deadline.
int ReadExact(UpdateByteSource& src, char* buffer, int length, const Deadline& deadline) {
  int done = 0;
  while (done < length) {
    int n = Receive(src, buffer + done, length - done, deadline);
    if (n == UpdateByteSource::kTimedOut) return UpdateByteSource::kTimedOut;
    if (n <= 0 || n > length - done) return 0;
    done += n;
  }
  return 1;
}

// Skips `count` bytes. True when they all arrived.
bool Skip(UpdateByteSource& src, uint32_t count, const Deadline& deadline) {
  char buf[kPieceSize];
  while (count > 0) {
    int want = count < sizeof(buf) ? static_cast<int>(count) : static_cast<int>(sizeof(buf));
    if (ReadExact(src, buf, want, deadline) != 1) return false;
    count -= static_cast<uint32_t>(want);
  }
  return true;
}

// The file count, skipping whole frame packets that come first. False when
// it did not arrive.
bool ReadCount(UpdateByteSource& src, const Deadline& deadline, uint32_t* count) {
  unsigned char head[kPacketHeadSize];
  for (;;) {
    if (ReadExact(src, reinterpret_cast<char*>(head), 4, deadline) != 1) return false;
    if (head[0] != 0x02 || head[1] != 0x0F) break;
    if (ReadExact(src, reinterpret_cast<char*>(head) + 4, kPacketHeadSize - 4, deadline) != 1) return false;
    const uint32_t total = GetLe32(head + 8);
    if (total < kMinPacketSize || total > kMaxPacketSize) break;  // no packet: taken as the count
    if (!Skip(src, total - kPacketHeadSize, deadline)) return false;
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
  Deadline deadline(limits.timeLimitMs, stallMs);
  uint32_t rawCount = 0;
  if (!ReadCount(src, deadline, &rawCount)) return 0;
  const int count = static_cast<int>(rawCount);
  if (count <= 0) return count;
  if (rawCount > limits.maxFiles || rawCount > kUpdateFileCountCeiling) return kUpdateRejected;

  uint64_t total = 0;
  std::vector<char> piece(kPieceSize);
  for (int i = 0; i < count; ++i) {
    unsigned char block[kUpdateBlockSize];
    const int offset = i == 0 ? 4 : 0;  // the count began the first block
    const int r = ReadExact(src, reinterpret_cast<char*>(block) + offset, kUpdateBlockSize - offset, deadline);
    if (r != 1) return kUpdateConnectFailed;
    const unsigned char* p = i == 0 ? block + 4 : block;
    const int nameBytes = i == 0 ? kUpdateBlockSize - 72 : kUpdateBlockSize - 68;
    const uint32_t size = GetLe32(p);
    const std::wstring digest = plat::Utf16LEToWide(p + 4, kUpdateDigestChars * 2);
    std::wstring name;
    if (!ParseUpdateFileName(p + 68, nameBytes, &name)) return kUpdateRejected;
    total += size;
    if (size > limits.maxFileSize || total > limits.maxTotalSize) return kUpdateRejected;
    deadline.AllowFile(size);

    const std::wstring path = plat::Utf8ToWide(folder) + name;
    CIOFile file;
    if (!file.Open(path.c_str(), "wb")) return kUpdateRejected;
    uint32_t left = size;
    while (left > 0) {
      int want = left < piece.size() ? static_cast<int>(left) : static_cast<int>(piece.size());
      int n = Receive(src, piece.data(), want, deadline);
      if (n == UpdateByteSource::kTimedOut) return kUpdateConnectFailed;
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
