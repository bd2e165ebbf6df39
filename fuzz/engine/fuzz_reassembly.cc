// Feeds a connection's reassembly with packet streams, valid and damaged,
// cut into chunks, all chosen by the input.
//
// Input, read front to back (zeros once it runs out):
//   u8 packet count - 1 (mod 24)
//   per packet: u8 damage (mod 12: 0-5 none, 6 bad tag, 7 swapped tag,
//     8 size below 24, 9 size above 512000, 10 garbage in front, 11 cut
//     short), u8 body shape, u16 type, body length (by shape), then the
//     damage's own bytes and the body bytes the shape takes from the input
//   the rest: chunk sizes, u8 each (255: a u16 follows), until the stream
//     is used up
//
// Checks: every packet handed on has a valid header, a body as long as the
// header says and is a run of bytes of the stream; an undamaged stream comes
// out exactly as it went in, whatever the chunking.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/IocpCallbacks.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return pos_ >= n_; }
  uint8_t U8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  void Bytes(std::string* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out->push_back(static_cast<char>(U8()));
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

void PutU16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Packet {
  uint16_t type;
  std::string body;
};

struct Run {
  const std::string* stream = nullptr;
  _PER_SOCKET_CONTEXT* conn = nullptr;
  std::vector<Packet> got;
};

Run g_run;

void OnPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body, int bodyLength) {
  if (conn != g_run.conn) abort();
  if (header->m_Tag != kPacketTag) abort();
  if (header->m_TotalSize < kMinPacketSize || header->m_TotalSize > kMaxPacketSize) abort();
  if (bodyLength < 0 || static_cast<uint32_t>(bodyLength) + kPacketHeadSize != header->m_TotalSize) abort();
  const CIOCPAnalyzer& a = conn->m_Analyzer;
  if (a.m_HeaderBytes != kPacketHeadSize || a.m_BodyBytes != bodyLength) abort();
  // Header and body are one run of the stream's bytes (the first 4 KB of a
  // longer body are enough to place it).
  std::string whole(reinterpret_cast<const char*>(header), kPacketHeadSize);
  whole.append(body, static_cast<size_t>(bodyLength < 4096 ? bodyLength : 4096));
  const std::string& s = *g_run.stream;
  if (!memmem(s.data(), s.size(), whole.data(), whole.size())) abort();
  g_run.got.push_back(Packet{header->m_Type, std::string(body, static_cast<size_t>(bodyLength))});
}

size_t BodyLength(Reader& in, uint8_t shape) {
  switch (shape & 3) {
    case 0: return in.U8();
    case 1: return in.U16() & 0x3FFF;
    case 2: return 0;
    default:  // now and then the largest bodies
      return (shape & 0x80) ? kMaxPacketSize - kPacketHeadSize - (in.U8() & 1) : 64u * in.U8();
  }
}

void FillBody(Reader& in, uint8_t shape, size_t length, std::string* out) {
  switch ((shape >> 2) & 3) {
    case 0:
      in.Bytes(out, length < 512 ? length : 512);
      out->resize(length, '\x5A');
      break;
    case 1: out->append(length, '\0'); break;
    case 2: {  // tag pairs everywhere
      size_t start = out->size();
      out->resize(start + length, '\x02');
      for (size_t i = start + 1; i < out->size(); i += 2) (*out)[i] = '\x0F';
      break;
    }
    default:  // tag pairs at input-chosen places
      out->append(length, '\x02');
      for (size_t i = 1; i < length; i += 1 + in.U8()) (*out)[i] = '\x0F';
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static _PER_SOCKET_CONTEXT* conn = [] {
    PacketHooks::Get()->SetPacketHandler(OnPacket);
    return new _PER_SOCKET_CONTEXT();
  }();
  if (!conn->m_Analyzer.HasBodyBuffer()) return 0;
  conn->m_Analyzer.Clear();

  Reader in(data, size);
  std::string stream;
  std::vector<Packet> sent;
  bool damaged = false;
  int count = 1 + in.U8() % 24;
  for (int p = 0; p < count && stream.size() < 2 * kMaxPacketSize; ++p) {
    int damage = in.U8() % 12;
    uint8_t shape = in.U8();
    Packet pk;
    pk.type = in.U16();
    size_t length = BodyLength(in, shape);
    uint16_t tag = kPacketTag;
    uint32_t total = static_cast<uint32_t>(length + kPacketHeadSize);
    size_t cut = 0;
    switch (damage) {
      case 6: tag = static_cast<uint16_t>(in.U16() | 1); break;  // never 0x0F02
      case 7: tag = 0x020F; break;
      case 8: total = in.U8() % kMinPacketSize; break;
      case 9: total = kMaxPacketSize + 1 + in.U16(); break;
      case 10: {
        size_t n = 1 + in.U8() % 64;
        std::string garbage;
        in.Bytes(&garbage, n);
        stream += garbage;
        break;
      }
      case 11: cut = 1 + in.U8(); break;
      default: break;
    }
    damaged |= damage >= 6;
    FillBody(in, shape, length, &pk.body);
    std::string bytes;
    PutU16(&bytes, tag);
    PutU16(&bytes, pk.type);
    PutU32(&bytes, 0x01020304);
    PutU32(&bytes, total);
    PutU32(&bytes, 0x11223344);
    PutU32(&bytes, 0);
    PutU32(&bytes, 0);
    bytes += pk.body;
    if (cut) bytes.resize(cut < bytes.size() ? bytes.size() - cut : 0);
    stream += bytes;
    sent.push_back(std::move(pk));
  }

  g_run.stream = &stream;
  g_run.conn = conn;
  g_run.got.clear();
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t chunk = in.Empty() ? stream.size() - pos : in.U8();
    if (chunk == 255) chunk = in.U16();
    if (chunk == 0) chunk = 1;
    if (chunk > stream.size() - pos) chunk = stream.size() - pos;
    OnIocpDataRecv(conn, stream.data() + pos, static_cast<int>(chunk));
    pos += chunk;
    const CIOCPAnalyzer& a = conn->m_Analyzer;
    if (a.m_HeaderBytes < 0 || a.m_HeaderBytes > kPacketHeadSize || a.m_BodyBytes < 0) abort();
    if (a.m_HeaderBytes < kPacketHeadSize && a.m_BodyBytes != 0) abort();
    if (a.m_HeaderBytes == kPacketHeadSize &&
        static_cast<uint32_t>(a.m_BodyBytes) + kPacketHeadSize >= a.Header()->m_TotalSize)
      abort();  // a complete packet is handed on at once
  }

  if (!damaged) {
    if (g_run.got.size() != sent.size()) abort();
    for (size_t i = 0; i < sent.size(); ++i)
      if (g_run.got[i].type != sent[i].type || g_run.got[i].body != sent[i].body) abort();
  }
  g_run.stream = nullptr;
  return 0;
}
