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
// header says and is a run of bytes of the stream ending in the chunk fed;
// an undamaged stream comes out exactly as it went in, whatever the
// chunking, checked packet by packet as it comes out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/IocpCallbacks.h"
#include "engine/PacketHooks.h"
#include "engine/PerSocketContext.h"
#include "kvtool/CLogger.h"

// The harness's own loops stay out of the coverage counts: only the code
// under test steers the fuzzer, and the setup per input stays cheap.
#define HARNESS __attribute__((no_sanitize("coverage")))

namespace {

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  HARNESS bool Empty() const { return pos_ >= n_; }
  HARNESS uint8_t U8() { return pos_ < n_ ? d_[pos_++] : 0; }
  HARNESS uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  HARNESS void Bytes(std::string* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out->push_back(static_cast<char>(U8()));
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

HARNESS void PutU16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}

HARNESS void PutU32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Packet {
  uint16_t type;
  std::string body;
};

struct Run {
  const std::string* stream = nullptr;
  _PER_SOCKET_CONTEXT* conn = nullptr;
  // The chunk being fed: a packet handed on ends inside it.
  size_t chunkStart = 0, chunkEnd = 0;
  // The undamaged packets sent, checked as they come out.
  const std::vector<Packet>* sent = nullptr;
  size_t sentCount = 0;
  size_t got = 0;
};

Run g_run;

// Whether header and body lie, as one run of bytes, in the stream ending
// inside the current chunk.
HARNESS bool Located(const std::string& s, const char* header, const char* body, size_t bodyLength) {
  const size_t total = kPacketHeadSize + bodyLength;
  if (g_run.chunkEnd < total) return false;
  size_t lo = g_run.chunkStart + 1 > total ? g_run.chunkStart + 1 - total : 0;
  const size_t hi = g_run.chunkEnd - total;  // the last possible start
  while (lo <= hi) {
    const void* hit = memmem(s.data() + lo, hi - lo + kPacketHeadSize, header, kPacketHeadSize);
    if (!hit) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (memcmp(s.data() + at + kPacketHeadSize, body, bodyLength) == 0) return true;
    lo = at + 1;
  }
  return false;
}

void OnPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body, int bodyLength) {
  if (conn != g_run.conn) abort();
  if (header->m_Tag != kPacketTag) abort();
  if (header->m_TotalSize < kMinPacketSize || header->m_TotalSize > kMaxPacketSize) abort();
  if (bodyLength < 0 || static_cast<uint32_t>(bodyLength) + kPacketHeadSize != header->m_TotalSize) abort();
  const CIOCPAnalyzer& a = conn->m_Analyzer;
  if (a.m_HeaderBytes != kPacketHeadSize || a.m_BodyBytes != bodyLength) abort();
  if (!Located(*g_run.stream, reinterpret_cast<const char*>(header), body, static_cast<size_t>(bodyLength)))
    abort();
  if (g_run.sent) {
    if (g_run.got >= g_run.sentCount) abort();
    const Packet& p = (*g_run.sent)[g_run.got++];
    if (p.type != header->m_Type || p.body.size() != static_cast<size_t>(bodyLength) ||
        memcmp(p.body.data(), body, p.body.size()) != 0)
      abort();
  }
}

HARNESS size_t BodyLength(Reader& in, uint8_t shape) {
  switch (shape & 3) {
    case 0: return in.U8();
    case 1: return in.U16() & 0x3FFF;
    case 2: return 0;
    default:  // now and then the largest bodies
      return (shape & 0x80) ? kMaxPacketSize - kPacketHeadSize - (in.U8() & 1) : 64u * in.U8();
  }
}

HARNESS void FillBody(Reader& in, uint8_t shape, size_t length, std::string* out) {
  switch ((shape >> 2) & 3) {
    case 0:
      in.Bytes(out, length < 512 ? length : 512);
      out->resize(length, '\x5A');
      break;
    case 1: out->append(length, '\0'); break;
    case 2: {  // tag pairs everywhere
      size_t start = out->size();
      out->resize(start + length, '\x02');
      char* b = &(*out)[0] + start;
      for (size_t i = 1; i < length; i += 2) b[i] = '\x0F';
      break;
    }
    default: {  // tag pairs at input-chosen places
      size_t start = out->size();
      out->append(length, '\x02');
      char* b = &(*out)[0] + start;
      for (size_t i = 1; i < length; i += 1 + in.U8()) b[i] = '\x0F';
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static _PER_SOCKET_CONTEXT* conn = [] {
    PacketHooks::Get()->SetPacketHandler(OnPacket);
    CLogger::SetLevel(CLogger::kFatal);  // the texts of damaged streams are not looked at here
    return new _PER_SOCKET_CONTEXT();
  }();
  if (!conn->m_Analyzer.HasBodyBuffer()) return 0;
  conn->m_Analyzer.Clear();

  Reader in(data, size);
  // Kept from input to input, so that their memory is not made anew.
  static std::string stream;
  static std::vector<Packet> sent;
  stream.clear();
  size_t sentCount = 0;
  bool damaged = false;
  int count = 1 + in.U8() % 24;
  for (int p = 0; p < count && stream.size() < 2 * kMaxPacketSize; ++p) {
    int damage = in.U8() % 12;
    uint8_t shape = in.U8();
    if (sentCount == sent.size()) sent.emplace_back();
    Packet& pk = sent[sentCount++];
    pk.body.clear();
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
  }

  g_run.stream = &stream;
  g_run.conn = conn;
  g_run.sent = damaged ? nullptr : &sent;
  g_run.sentCount = sentCount;
  g_run.got = 0;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t chunk = in.Empty() ? stream.size() - pos : in.U8();
    if (chunk == 255) chunk = in.U16();
    if (chunk == 0) chunk = 1;
    if (chunk > stream.size() - pos) chunk = stream.size() - pos;
    g_run.chunkStart = pos;
    g_run.chunkEnd = pos + chunk;
    OnIocpDataRecv(conn, stream.data() + pos, static_cast<int>(chunk));
    pos += chunk;
    const CIOCPAnalyzer& a = conn->m_Analyzer;
    if (a.m_HeaderBytes < 0 || a.m_HeaderBytes > kPacketHeadSize || a.m_BodyBytes < 0) abort();
    if (a.m_HeaderBytes < kPacketHeadSize && a.m_BodyBytes != 0) abort();
    if (a.m_HeaderBytes == kPacketHeadSize &&
        static_cast<uint32_t>(a.m_BodyBytes) + kPacketHeadSize >= a.Header()->m_TotalSize)
      abort();  // a complete packet is handed on at once
  }

  if (!damaged && g_run.got != sentCount) abort();
  g_run.stream = nullptr;
  g_run.sent = nullptr;
  return 0;
}
