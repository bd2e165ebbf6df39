// Frame-section decoding: raw IR frames, H.264 pictures and multi-view
// pictures into the display channels of the receiving connection.
#include "service/FrameDecode.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <new>
#include <vector>

#include "engine/PacketHeader.h"
#include "engine/PerSocketContext.h"
#include "kvtool/FFmpegH264.h"
#include "messages/CLZW.h"
#include "messages/FrameBuffer.h"
#include "pelidor/Pelidor.h"
#include "messages/ByteOrder.h"
#include "service/CNetService.h"

namespace {

constexpr int kViewRecordSize = 10;  // u16 FrameKind, u32 width, u32 height
constexpr int kViewRecordsAt = 5;    // behind the 4 leading bytes and the count

// Products of record fields saturate here, far above any picture, so no
// field can wrap a size or an offset.
constexpr int64_t kSizeCap = int64_t{1} << 40;

// A zero or negative operand gives 0, so a negative width or height from a record cannot become a
// size. The division comes before the product: once a is at most kSizeCap / b, a * b cannot
// overflow. 384 times 4 gives 1536, while two sides of 2^31 - 1 give the cap of 2^40.
int64_t SatMul(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > kSizeCap / b) return kSizeCap;
  return std::min(a * b, kSizeCap);
}

// Both operands are at most 2^40 here, so their sum fits 64 bits before it is cut to the cap.
int64_t SatAdd(int64_t a, int64_t b) { return std::min(a + b, kSizeCap); }

// The range test must stay ahead of the cast to int; a longer length would be narrowed to a wrong
// one.
void Deliver(const std::list<int>& channels, const void* data, int64_t length, DWORD stamp) {
  if (length <= 0 || length > INT32_MAX) return;
  for (int ch : channels) MediaSetFrameData(ch, data, static_cast<int>(length), stamp);
}

// Decodes `input` with `decoder` unless it is the decoder's last input
// again. True with a picture.
bool DecodeOnce(FrameBufferSet& set, uint8_t type, CFFmpeg_H264* decoder, const uint8_t* input,
                int length, BYTE** picture, int* pictureLength) {
  if (decoder == nullptr || length <= 0) return false;
  // Each section type has its own remembered input, so an IR section is not compared with a CCD
  // one. Without a record the input is decoded every time.
  std::vector<uint8_t>* last = set.LastDecoderInput(type);
  if (last != nullptr) {
    if (last->size() == static_cast<size_t>(length) && std::memcmp(last->data(), input, static_cast<size_t>(length)) == 0)
      return false;  // the same slot sent again: decoding it twice breaks the picture
    // Remembered before decoding, so an input the decoder rejects is also skipped when it comes
    // again.
    last->assign(input, input + length);
  }
  *picture = nullptr;
  *pictureLength = 0;
  if (!decoder->DeCode(input, length, picture, pictureLength)) return false;
  // A successful call may still yield no picture; the caller then delivers nothing.
  return *picture != nullptr && *pictureLength > 0;
}

// Builds the delivered frame in the codec's own buffer: the sender's tick in bytes 0 to 3, the
// section's u32 value in 4 to 7, the expanded data from 8 on.
void DecodeRawIr(CNetService* svc, _PER_SOCKET_CONTEXT* conn, DWORD stamp, const uint8_t* section,
                 int length) {
  if (length < 8) return;
  CLZW* lzw = conn->m_Hub.Set().GetLZW();
  if (lzw == nullptr) return;
  // The buffer is made at the first frame and kept for later ones. If the allocation fails, the
  // pointer stays null and the next frame tries again.
  if (lzw->m_pExpandBuf == nullptr) {
    lzw->m_pExpandBuf = new (std::nothrow) uint8_t[kRawIrExpandSize];
    if (lzw->m_pExpandBuf == nullptr) return;
    lzw->m_ExpandBufSize = kRawIrExpandSize;
  }
  uint8_t* buf = lzw->m_pExpandBuf;
  PutLe32(buf, stamp);
  std::memcpy(buf + 4, section + 4, 4);
  int produced = 0;
  lzw->Expand(section + 8, length - 8, buf + 8, lzw->m_ExpandBufSize - 8, produced);
  // At most 221304 bytes fit behind the 8 header bytes; a count outside that range drops the frame
  // before it becomes a delivery length.
  if (produced < 0 || produced > lzw->m_ExpandBufSize - 8) return;
  std::list<int> channels;
  if (svc->GetChannelsOfKind(ConnId(conn), channels, kFrameKindRawIR) > 0)
    Deliver(channels, buf, 8 + static_cast<int64_t>(produced), stamp);
}

void DecodePicture(CNetService* svc, _PER_SOCKET_CONTEXT* conn, DWORD stamp, uint8_t type,
                   const uint8_t* section, int length) {
  if (length < 4) return;
  FrameBufferSet& set = conn->m_Hub.Set();
  // IR and CCD are separate streams, and an H.264 decoder keeps reference pictures, so the two
  // must not share one.
  CFFmpeg_H264* decoder = type == FrameSectionIR ? set.GetIrDecoder() : set.GetCcdDecoder();
  BYTE* picture = nullptr;
  int pictureLength = 0;
  // Decoding comes before the channel lookup on purpose: later pictures can depend on this one,
  // even if no channel shows it now.
  if (!DecodeOnce(set, type, decoder, section + 4, length - 4, &picture, &pictureLength)) return;
  std::list<int> channels;
  int kind = type == FrameSectionIR ? kFrameKindIR : kFrameKindCCD;
  if (svc->GetChannelsOfKind(ConnId(conn), channels, kind) > 0)
    Deliver(channels, picture, pictureLength, stamp);
}

struct ViewRecord {
  int kind;
  int64_t width;   // signed, as read
  int64_t height;
};

// The views lie one below the other in a single decoded picture of 4-byte pixels, and each row is
// as long as the widest view's. The records are read first because they alone tell where each view
// starts.
void DecodeMultiView(CNetService* svc, _PER_SOCKET_CONTEXT* conn, DWORD stamp,
                     const uint8_t* section, int length) {
  if (length < kViewRecordsAt) return;
  int count = section[4];
  if (count > kMaxMultiViews) return;
  // With two views the records fill bytes 5 to 24 and the H.264 data starts at byte 25.
  int64_t recordsEnd = kViewRecordsAt + static_cast<int64_t>(kViewRecordSize) * count;
  if (recordsEnd > length) return;
  std::vector<ViewRecord> views;
  int64_t widest = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* r = section + kViewRecordsAt + kViewRecordSize * i;
    ViewRecord v;
    v.kind = r[0] | (r[1] << 8);
    // The cast keeps the sign, so a field with its top bit set turns negative and fails the
    // `sized` test below.
    v.width = static_cast<int32_t>(GetLe32(r + 2));
    v.height = static_cast<int32_t>(GetLe32(r + 6));
    widest = std::max(widest, v.width);
    views.push_back(v);
  }
  FrameBufferSet& set = conn->m_Hub.Set();
  BYTE* picture = nullptr;
  int pictureLength = 0;
  if (!DecodeOnce(set, FrameSectionMultiView, set.GetMultiViewDecoder(), section + recordsEnd,
                  static_cast<int>(length - recordsEnd), &picture, &pictureLength))
    return;

  // For an IR view of 384 x 288 above a CCD view of 352 x 288 the stride is 1536 and the CCD view
  // starts at byte 442368.
  const int64_t stride = SatMul(widest, 4);  // every row of the decoded picture
  int64_t offset = 0;
  for (const ViewRecord& v : views) {
    if (v.kind != kFrameKindRawIR && v.kind != kFrameKindCCD) continue;  // takes no rows
    const bool sized = v.width > 0 && v.height > 0;
    const int64_t viewBytes = SatMul(SatMul(v.width, v.height), 4);
    std::list<int> channels;
    if (v.kind == kFrameKindRawIR) {
      // This view is handed out straight from the decoded picture, without repacking, so it must
      // be as wide as the widest; a narrower one would carry padding in its rows.
      if (svc->GetChannelsOfKind(ConnId(conn), channels, kFrameKindIR) > 0 && sized &&
          v.width == widest && SatAdd(offset, viewBytes) <= pictureLength)
        Deliver(channels, picture + offset, viewBytes, stamp);
    } else if (svc->GetChannelsOfKind(ConnId(conn), channels, kFrameKindCCD) > 0) {
      uint8_t* view = set.GetViewBuffer();
      // Held until after Deliver, because the channels are fed from this shared buffer.
      plat::CsGuard g(set.ViewLock());
      // The last row needs only its own pixels, not a full stride. In the example above the CCD
      // view ends at 442368 + 287 * 1536 + 352 * 4 = 884608, which the picture must reach.
      if (view != nullptr && sized && widest >= v.width &&
          viewBytes <= FrameBufferSet::kViewBufferSize &&
          SatAdd(SatAdd(offset, SatMul(v.height - 1, stride)), SatMul(v.width, 4)) <= pictureLength) {
        const size_t rowBytes = static_cast<size_t>(v.width * 4);
        for (int64_t row = 0; row < v.height; ++row)
          std::memcpy(view + row * v.width * 4, picture + offset + row * stride, rowBytes);
        Deliver(channels, view, viewBytes, stamp);
      }
    }
    // The offset advances even when the view was not delivered, since its rows are in the picture
    // all the same.
    if (v.height > 0) offset = SatAdd(offset, SatMul(v.height, stride));
  }
}

}  // namespace

void DecodeFrameSection(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const PacketHeader* header,
                        uint8_t type, const uint8_t* section, int length) {
  // The decoders rely on these tests and add only their own minimum lengths: 8 bytes for raw IR, 4
  // for a single picture, 5 for multi-view.
  if (svc == nullptr || conn == nullptr || header == nullptr || section == nullptr || length <= 0)
    return;
  const DWORD stamp = header->m_Tick;
  switch (type) {
    case FrameSectionRawIR:
      DecodeRawIr(svc, conn, stamp, section, length);
      break;
    case FrameSectionIR:
    case FrameSectionCCD:
      DecodePicture(svc, conn, stamp, type, section, length);
      break;
    case FrameSectionMultiView:
      DecodeMultiView(svc, conn, stamp, section, length);
      break;
    default:
      break;
  }
}
