// Names the station a viewer wants. Body (24 bytes): 0-14 address text
// (zero-padded, no terminator for 15 characters), 15 u16 port,
// 17 i32 reserved.
#pragma once
#include <cstdint>

#include "messages/IModel.h"

class RQRedirectModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 24;
  static constexpr int kAddrSize = 16;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQRedirectModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  // Copies at most 15 characters of `addr` and terminates the field.
  void SetAddress(const char* addr);

  char m_Addr[kAddrSize] = {};  // dotted IPv4 text, NUL-terminated
  uint16_t m_Port = 9905;
  int32_t m_Reserved = 0;
};
