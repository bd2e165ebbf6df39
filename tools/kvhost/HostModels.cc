/*
 * Encodes a station record in Protocol Buffers wire form, serves it and a length-prefixed file as
 * message bodies, and decodes three fixed-layout commands. The encoders append to a string;
 * Serialize() copies into the caller's buffer only when the whole body fits. The readers check the
 * length before touching a byte and leave the output alone when it is short.
 */
#include "tools/kvhost/HostModels.h"

#include <cstring>

#include "messages/RQCCDRectModel.h"
#include "messages/RQLensCtrlModel.h"
#include "messages/RQPTZCtrlModel.h"

namespace kvhost {

namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// int32 and enum fields: negative values take ten bytes, sign-extended.
void PutInt32(std::string* out, int field, int32_t v) {
  PutVarint(out, static_cast<uint64_t>(field) << 3);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void PutString(std::string* out, int field, const std::string& s) {
  // The low three bits of a tag are the wire type, here 2 for length-prefixed data, so field 2
  // gives 0x12.
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  PutVarint(out, s.size());
  out->append(s);
}

void PutDouble(std::string* out, int field, double d) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | 1);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Shifting the bits out fixes little-endian order on any host: 25.0 becomes six zero bytes, then
  // 39 40.
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Each byte passes through uint8_t so that a negative char cannot spread its sign over the higher
// bytes. FF FF FF FF yields -1.
int32_t I32(const char* p) {
  uint32_t v = static_cast<uint8_t>(p[0]) | static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace

// Zero numbers and empty strings are written too; only an empty description is skipped.
std::string EncodeStationInfo(const StationInfo& info) {
  std::string out;
  PutInt32(&out, 1, info.id);
  PutString(&out, 2, info.name);
  PutString(&out, 3, info.sn);
  PutString(&out, 4, info.ip);
  PutInt32(&out, 5, info.port);
  PutDouble(&out, 6, info.irfps);
  PutDouble(&out, 7, info.ccdfps);
  PutInt32(&out, 8, info.machineType);
  if (!info.description.empty()) PutString(&out, 9, info.description);
  return out;
}

bool ServerInfoAnswer::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < GetBodySize()) return false;
  std::memcpy(out, body_.data(), body_.size());
  return true;
}

bool DatabinAnswer::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < GetBodySize()) return false;
  uint32_t n = static_cast<uint32_t>(data_.size());
  // The length prefix is little-endian and does not count itself: 300 data bytes give 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  std::memcpy(out + 4, data_.data(), data_.size());
  return true;
}

// The fields are packed, one command byte and then integers at offsets 1, 5 and 9, so they are
// assembled bytewise rather than through an unaligned cast. Bytes beyond the layout are ignored.
bool ReadPtzCommand(const char* body, int length, PtzCommand* out) {
  if (body == nullptr || length < RQPTZCtrlModel::kBodySize) return false;
  out->command = static_cast<uint8_t>(body[0]);
  out->preset = I32(body + 1);
  out->durationMs = I32(body + 5);
  out->speed = I32(body + 9);
  return true;
}

bool ReadLensCommand(const char* body, int length, LensCommand* out) {
  if (body == nullptr || length < RQLensCtrlModel::kBodySize) return false;
  out->action = static_cast<uint8_t>(body[0]);
  out->device = static_cast<uint8_t>(body[1]);
  return true;
}

bool ReadViewCorrection(const char* body, int length, ViewCorrection* out) {
  if (body == nullptr || length < RQCCDRectModel::kBodySize) return false;
  out->direction = static_cast<uint8_t>(body[0]);
  out->step = static_cast<uint8_t>(body[1]);
  return true;
}

}  // namespace kvhost
