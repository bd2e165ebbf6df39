// Bodies of the fixed-size models and the data-bin model.
#include <cstdio>
#include <cstring>
#include <new>

#include "messages/ByteOrder.h"
#include "messages/Models.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {

// Turns models into packet bodies and back. The fixed-size models check pointer and size before
// the first byte moves, so a refused call changes neither buffer nor model. The station record
// leaves its layout to protobuf and turns exceptions into false. The data-bin model owns a heap
// buffer, which SetData, Parse and LoadFromFile replace, keeping pointer and length in step.
void PutI32(char* p, int32_t v) { PutLe32(p, static_cast<uint32_t>(v)); }

int32_t GetI32(const char* p) { return static_cast<int32_t>(GetLe32(p)); }

}  // namespace

// The command takes byte 0, which puts the three 32-bit values at the unaligned offsets 1, 5 and
// 9; Parse must use the same offsets.
bool RQPTZCtrlModel::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < kBodySize) return false;
  out[0] = static_cast<char>(m_Command);
  PutI32(out + 1, m_Preset);
  PutI32(out + 5, m_Duration);
  PutI32(out + 9, m_Speed);
  return true;
}

bool RQPTZCtrlModel::Parse(const char* in, int length) {
  if (in == nullptr || length < kBodySize) return false;
  m_Command = static_cast<uint8_t>(in[0]);
  m_Preset = GetI32(in + 1);
  m_Duration = GetI32(in + 5);
  m_Speed = GetI32(in + 9);
  return true;
}

bool RQLensCtrlModel::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < kBodySize) return false;
  out[0] = static_cast<char>(m_Action);
  out[1] = static_cast<char>(m_Device);
  return true;
}

bool RQLensCtrlModel::Parse(const char* in, int length) {
  if (in == nullptr || length < kBodySize) return false;
  m_Action = static_cast<uint8_t>(in[0]);
  m_Device = static_cast<uint8_t>(in[1]);
  return true;
}

// Fills bytes 0 and 1 of the 16; the other 14 keep whatever the caller's buffer held.
bool RQCCDRectModel::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < kBodySize) return false;
  out[0] = static_cast<char>(m_Direction);
  out[1] = static_cast<char>(m_Step);
  return true;
}

bool RQCCDRectModel::Parse(const char* in, int length) {
  if (in == nullptr || length < kBodySize) return false;
  m_Direction = static_cast<uint8_t>(in[0]);
  m_Step = static_cast<uint8_t>(in[1]);
  return true;
}

// Byte i of the body carries ConnParam bit kFlagBit[i].
static const int kFlagBit[5] = {0, 2, 1, 3, 4};

// Bytes 1 and 2 are crossed by the table: connParam 0x02 sets m_Flags[2], and 0x04 sets
// m_Flags[1]. Bits above 4 are dropped, and the flags from index 5 on stay as they are.
void RQSocketParamModel::SetConnParam(uint32_t connParam) {
  for (int i = 0; i < 5; ++i) m_Flags[i] = (connParam >> kFlagBit[i]) & 1u ? 1 : 0;
}

// Inverse of SetConnParam. Parse stores raw bytes, so every nonzero value counts as set, not just
// 1.
uint32_t RQSocketParamModel::GetConnParam() const {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i)
    if (m_Flags[i] != 0) v |= 1u << kFlagBit[i];
  return v;
}

// Flags 5 to 8 change together and lie outside the five that GetConnParam reads, so the mark does
// not alter the connection parameter.
void RQSocketParamModel::SetReconnectMark(bool on) {
  for (int i = 5; i <= 8; ++i) m_Flags[i] = on ? 1 : 0;
}

bool RQSocketParamModel::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < kBodySize) return false;
  std::memcpy(out, m_Flags, kFlagCount);
  return true;
}

bool RQSocketParamModel::Parse(const char* in, int length) {
  if (in == nullptr || length < kBodySize) return false;
  std::memcpy(m_Flags, in, kFlagCount);
  return true;
}

void RQRedirectModel::SetAddress(const char* addr) {
  std::memset(m_Addr, 0, sizeof(m_Addr));
  // Copies at most kAddrSize - 1 characters, so the last byte keeps its zero from the memset and a
  // longer address is cut but still terminated. A null address leaves the field empty.
  if (addr != nullptr) std::strncpy(m_Addr, addr, kAddrSize - 1);
}

bool RQRedirectModel::Serialize(char* out, int capacity) {
  if (out == nullptr || capacity < kBodySize) return false;
  // The address travels without its last byte; Parse clears the field first to get the terminator
  // back.
  std::memcpy(out, m_Addr, kAddrSize - 1);
  out[15] = static_cast<char>(m_Port & 0xFF);
  out[16] = static_cast<char>(m_Port >> 8);
  PutI32(out + 17, m_Reserved);
  return true;
}

bool RQRedirectModel::Parse(const char* in, int length) {
  if (in == nullptr || length < kBodySize) return false;
  std::memset(m_Addr, 0, sizeof(m_Addr));
  std::memcpy(m_Addr, in, kAddrSize - 1);
  // Low byte first: port 8000 (0x1F40) arrives as 0x40, 0x1F. The uint8_t casts stop sign
  // extension where char is signed; without them a low byte of 0xF0 would turn port 0x01F0 into
  // 0xFFF0.
  m_Port = static_cast<uint16_t>(static_cast<uint8_t>(in[15]) | (static_cast<uint8_t>(in[16]) << 8));
  m_Reserved = GetI32(in + 17);
  return true;
}

// REServerModel --------------------------------------------------------------

int REServerModel::GetBodySize() {
  return static_cast<int>(m_Info.ByteSizeLong());
}

bool REServerModel::Serialize(char* out, int capacity) {
  try {
    if (out == nullptr || !m_Info.IsInitialized()) return false;
    size_t n = m_Info.ByteSizeLong();
    // Negative capacity is ruled out first, because the cast to size_t would turn it into a huge
    // value that passes the size test.
    if (capacity < 0 || static_cast<size_t>(capacity) < n) return false;
    return m_Info.SerializeToArray(out, static_cast<int>(n));
  } catch (...) {
    return false;
  }
}

bool REServerModel::Parse(const char* in, int length) {
  try {
    if (in == nullptr && length > 0) return false;
    if (length < 0) return false;
    // Parsing goes into a local record that is swapped in only on success, so bad input cannot
    // leave m_Info half filled. The partial parse accepts missing required fields, and
    // IsInitialized then rejects them.
    qiv::ServerInfo parsed;
    if (!parsed.ParsePartialFromArray(in, length) || !parsed.IsInitialized()) return false;
    m_Info.Swap(&parsed);
    return true;
  } catch (...) {
    return false;
  }
}

bool REServerModel::SerializeToString(std::string* out) {
  try {
    if (out == nullptr || !m_Info.IsInitialized()) return false;
    return m_Info.SerializeToString(out);
  } catch (...) {
    return false;
  }
}

// REDatabinModel -------------------------------------------------------------

REDatabinModel::REDatabinModel(const REDatabinModel& other) : qiv::IModel(other) {
  // SetData frees the old buffer, which is safe here because the member initializer has already
  // made m_pData null.
  SetData(other.m_pData, other.m_DataLen);
  std::memcpy(m_Path, other.m_Path, sizeof(m_Path));
}

REDatabinModel& REDatabinModel::operator=(const REDatabinModel& other) {
  if (this != &other) {
    SetData(other.m_pData, other.m_DataLen);
    std::memcpy(m_Path, other.m_Path, sizeof(m_Path));
  }
  return *this;
}

REDatabinModel::~REDatabinModel() {
  delete[] m_pData;
}

// A null pointer with n above 0 gives n zero bytes. With n of 0 or less, or when the allocation
// fails, the model ends up empty.
void REDatabinModel::SetData(const void* data, int n) {
  uint8_t* copy = nullptr;
  if (n > 0) {
    copy = new (std::nothrow) uint8_t[n];
    if (copy == nullptr) n = 0;
    else if (data != nullptr) std::memcpy(copy, data, static_cast<size_t>(n));
    else std::memset(copy, 0, static_cast<size_t>(n));
  }
  // Freed only after the copy is made, so the source may lie inside the current buffer.
  delete[] m_pData;
  m_pData = copy;
  m_DataLen = n > 0 ? n : 0;
}

bool REDatabinModel::Serialize(char* out, int capacity) {
  if (out == nullptr || m_DataLen < 0) return false;
  // Subtracting 4 from the capacity avoids overflow in 4 + m_DataLen; the test for at least 4 must
  // come first or the difference would wrap. A capacity of 10 takes up to 6 data bytes.
  if (capacity < 4 || static_cast<uint32_t>(capacity - 4) < static_cast<uint32_t>(m_DataLen)) return false;
  PutI32(out, m_DataLen);
  if (m_DataLen > 0) std::memcpy(out + 4, m_pData, static_cast<size_t>(m_DataLen));
  return true;
}

bool REDatabinModel::Parse(const char* in, int length) {
  if (in == nullptr || length < 4) return false;
  // Read as unsigned, a length word of -1 becomes 4294967295 and fails the next test. A value that
  // passes fits int32_t, and bytes behind the data are ignored.
  uint32_t n = static_cast<uint32_t>(GetI32(in));
  if (n > static_cast<uint32_t>(length - 4)) return false;
  uint8_t* copy = nullptr;
  if (n > 0) {
    copy = new (std::nothrow) uint8_t[n];
    if (copy == nullptr) {
      delete[] m_pData;
      m_pData = nullptr;
      m_DataLen = 0;
      return false;
    }
    std::memcpy(copy, in + 4, n);
  }
  delete[] m_pData;
  m_pData = copy;
  m_DataLen = static_cast<int32_t>(n);
  return true;
}

void REDatabinModel::LoadFromFile(const wchar_t* path) {
  if (path == nullptr) return;
  std::string utf8 = plat::FixSeparators(plat::WideToUtf8(std::wstring(path)));
  FILE* f = std::fopen(utf8.c_str(), "rbe");
  if (f == nullptr) return;
  // Stays -1 when the seek fails, so the range test below covers a failed seek, a failed ftell and
  // an oversized file before the old data are touched.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || size > kMaxDataLen || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return;
  }
  delete[] m_pData;
  m_pData = nullptr;
  m_DataLen = 0;
  if (size > 0) {
    uint8_t* data = new (std::nothrow) uint8_t[size];
    if (data == nullptr) {
      std::fclose(f);
      return;
    }
    size_t got = std::fread(data, 1, static_cast<size_t>(size), f);
    m_pData = data;
    // The count actually read becomes the length, so after a short read the unfilled tail of the
    // buffer is not sent.
    m_DataLen = static_cast<int32_t>(got);
  }
  std::fclose(f);
  size_t plen = std::wcslen(path);
  std::memset(m_Path, 0, sizeof(m_Path));
  // A path of 259 units still leaves a terminating zero from the memset; one of 260 would fill the
  // field without it.
  if (plen < static_cast<size_t>(kPathSize)) std::memcpy(m_Path, path, plen * sizeof(wchar_t));
}
