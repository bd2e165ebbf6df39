// Frame relay of a station link to its viewers.
#include "service/FrameRelay.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/CIOCP.h"
#include "engine/PerSocketContext.h"
#include "kvtool/FFmpegH264.h"
#include "messages/FrameBuffer.h"
#include "platform/Tick.h"
#include "messages/ByteOrder.h"
#include "service/CNetService.h"

namespace {

constexpr int kMultiViewBit = 4;  // section index (ConnParam bit) of section 9

struct ViewSize {
  bool found = false;
  int64_t width = 0;
  int64_t height = 0;
};

ViewSize SizeOfChannel(CNetService* svc, int channel) {
  ViewSize v;
  if (channel <= 0) return v;
  v.found = svc->WithChannelBuffer(channel, [&v](const ChannelRGBBuffer& rec) {
    v.width = rec.width;
    v.height = rec.height;
  });
  return v;
}

// A view with a picture, each side within the canvas's bytes (so that no
// product below can wrap).
bool Positive(const ViewSize& v) {
  return v.found && v.width > 0 && v.height > 0 && v.width <= kMultiViewCanvasBytes &&
         v.height <= kMultiViewCanvasBytes;
}

// Copies the channel's picture (width x height, packed rows) into the canvas
// at `at`, each row padded to `stride` pixels. A record that changed since
// it was measured leaves zero rows.
void CopyView(CNetService* svc, int channel, const ViewSize& v, int64_t stride, uint8_t* at) {
  const size_t rowBytes = static_cast<size_t>(v.width * 4);
  const size_t padBytes = static_cast<size_t>((stride - v.width) * 4);
  bool copied = false;
  svc->WithChannelBuffer(channel, [&](const ChannelRGBBuffer& rec) {
    if (rec.width != v.width || rec.height != v.height || !rec.picture ||
        static_cast<int64_t>(rec.size) < v.width * v.height * 4)
      return;
    for (int64_t row = 0; row < v.height; ++row) {
      uint8_t* dst = at + row * stride * 4;
      std::memcpy(dst, rec.picture.get() + row * v.width * 4, rowBytes);
      if (padBytes > 0) std::memset(dst + rowBytes, 0, padBytes);
    }
    copied = true;
  });
  if (!copied) std::memset(at, 0, static_cast<size_t>(v.height * stride * 4));
}

uint8_t* WriteRecord(uint8_t* at, int kind, const ViewSize& v) {
  PutLe16(at, static_cast<uint16_t>(kind));
  PutLe32(at + 2, static_cast<uint32_t>(v.width));
  PutLe32(at + 6, static_cast<uint32_t>(v.height));
  return at + 10;
}

}  // namespace

void BuildMultiViewSection(CNetService* svc, _PER_SOCKET_CONTEXT* link, const uint8_t** data,
                           int* length) {
  *data = nullptr;
  *length = 0;
  FrameBufferSet& set = link->m_Hub.Set();
  uint8_t* canvas = set.GetMultiViewPicture();
  uint8_t* output = set.GetMultiViewOutput();
  if (canvas == nullptr || output == nullptr) return;
  plat::CsGuard pictureLock(set.MultiViewPictureLock());
  plat::CsGuard outputLock(set.MultiViewOutputLock());

  const int connId = ConnId(link);
  const int irChannel = svc->GetChannelOfKind(connId, kFrameKindRawIR);
  const int ccdChannel = svc->GetChannelOfKind(connId, kFrameKindCCD);
  ViewSize ir = SizeOfChannel(svc, irChannel);
  ViewSize ccd = SizeOfChannel(svc, ccdChannel);

  // Which views fit the canvas, and the stride of its rows.
  const bool withIr = Positive(ir) && ir.width * ir.height * 4 <= kMultiViewCanvasBytes;
  const int64_t irRows = withIr ? ir.height : 0;
  const int64_t irWidth = withIr ? ir.width : 0;
  bool withCcd = false;
  if (Positive(ccd)) {
    int64_t stride = std::max(irWidth, ccd.width);
    withCcd = stride * (irRows + ccd.height) * 4 <= kMultiViewCanvasBytes;
  }
  const int64_t widest = std::max(irWidth, withCcd ? ccd.width : 0);

  uint8_t* record = output + 1;
  int views = 0;
  if (withIr) {
    CopyView(svc, irChannel, ir, widest, canvas);
    record = WriteRecord(record, kFrameKindRawIR, ir);
    ++views;
  }
  if (withCcd) {
    CopyView(svc, ccdChannel, ccd, widest, canvas + irRows * widest * 4);
    record = WriteRecord(record, kFrameKindCCD, ccd);
    ++views;
  }
  output[0] = static_cast<uint8_t>(views);
  const int recordBytes = static_cast<int>(record - output);

  // A missing view keeps its slot of rows in the encoded picture.
  const int64_t rows = (withIr ? ir.height : kMultiViewSlotRows) + (withCcd ? ccd.height : kMultiViewSlotRows);
  const int64_t inputBytes = std::min(rows * widest * 4, kMultiViewCanvasBytes);
  int encoded = 0;
  if (CFFmpeg_H264* encoder = set.GetMultiViewEncoder())
    encoder->EnCode(canvas, static_cast<int>(inputBytes), output + recordBytes, &encoded);
  if (encoded < 0 || encoded > CFFmpeg_H264::kMaxFrameBytes) encoded = 0;
  *data = output;
  *length = recordBytes + encoded;
}

void RelayFramePacket(CNetService* svc, _PER_SOCKET_CONTEXT* link, const FrameSectionTable& table) {
  if (svc == nullptr || link == nullptr) return;
  std::vector<_PER_SOCKET_CONTEXT*> clients =
      link->m_Hub.CollectLiveClients([](_PER_SOCKET_CONTEXT* c) { return c->IsClosed(); });
  FrameBufferSet& set = link->m_Hub.Set();
  CIOCP& engine = svc->Engine();
  bool ready = false;
  const uint8_t* section9 = nullptr;
  int section9Length = 0;
  bool queued = false;
  for (_PER_SOCKET_CONTEXT* client : clients) {
    const DWORD wanted = client->m_ConnParam.load();
    FrameBuffer* buf = set.GetBuffer(wanted);
    if (buf == nullptr) break;  // none free: the later clients get nothing of this packet
    if (!ready) {
      if (const FrameSectionTable::Section* s = table.Find(FrameSectionMultiView)) {
        // SetSection9 writes the 4 leading bytes itself.
        if (s->length > 4) {
          section9 = s->start + 4;
          section9Length = s->length - 4;
        }
      } else {
        BuildMultiViewSection(svc, link, &section9, &section9Length);
      }
      ready = true;
    }
    const DWORD bit = 1u << kMultiViewBit;
    if ((wanted & bit) && !(buf->DoneMask() & bit) && section9Length > 0) {
      buf->ClearSection(kMultiViewBit);
      buf->SetSection9(section9, section9Length);
      buf->Finish();
    }
    if (buf->TotalSize() > static_cast<DWORD>(kPacketHeaderSize)) {
      buf->AddUse();
      buf->m_QueueTick.store(plat::GetTickCount());
      engine.ASendFrame(client, buf);  // gives the use back itself when it refuses
      queued = true;
    }
  }
  if (queued) set.EndRound();
}

std::vector<_PER_SOCKET_CONTEXT*> ListedConnections(CIOCP& engine) {
  std::vector<_PER_SOCKET_CONTEXT*> listed;
  engine.ForEachConnection([&listed](_PER_SOCKET_CONTEXT* c) { listed.push_back(c); });
  return listed;
}

void LeaveOtherHubs(CIOCP& engine, _PER_SOCKET_CONTEXT* viewer, _PER_SOCKET_CONTEXT* keep) {
  if (viewer == nullptr) return;
  auto leave = [viewer, keep](_PER_SOCKET_CONTEXT* c) {
    if (c == keep || c == viewer) return;
    if (c->m_Hub.HasLiveClient(viewer)) c->m_Hub.RemoveClient(viewer);
  };
  for (_PER_SOCKET_CONTEXT* c : ListedConnections(engine)) leave(c);
  // A lost link hands its viewers to the link that replaces it.
  engine.ForEachReconnecting(leave);
}

LiveConnSet LiveConnections(CIOCP& engine) {
  LiveConnSet live;
  engine.ForEachConnection([&live](_PER_SOCKET_CONTEXT* c) {
    if (!c->IsClosed()) live.emplace(c, ConnId(c));
  });
  return live;
}

void LeaveWaitingLinks(CIOCP& engine) {
  std::vector<_PER_SOCKET_CONTEXT*> waiting;
  engine.ForEachReconnecting([&waiting](_PER_SOCKET_CONTEXT* link) { waiting.push_back(link); });
  if (waiting.empty()) return;
  // Looked at after the waiting links: their entries come from connections
  // that were there before, so one missing here has closed.
  const LiveConnSet live = LiveConnections(engine);
  for (_PER_SOCKET_CONTEXT* link : waiting)
    link->m_Hub.RemoveClientsIf([&live](_PER_SOCKET_CONTEXT* c, int id) { return live.count({c, id}) != 0; });
}
