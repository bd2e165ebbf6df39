// Stream selection of a connection. Body (16 bytes): the ten flag bytes.
// Byte 0 ConnParam bit 0, byte 1 bit 2, byte 2 bit 1 (crossed), byte 3
// bit 3, byte 4 bit 4; bytes 5-8 mark the copy sent after a reconnection.
#pragma once
#include <cstdint>

#include "messages/IModel.h"

class RQSocketParamModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 16;
  static constexpr int kFlagCount = 10;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQSocketParamModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  // Flag bytes 0-4 from the ConnParam bits (1 set, 0 clear); 5-9 untouched.
  void SetConnParam(uint32_t connParam);
  // ConnParam bits 0-4 from flag bytes 0-4 (any non-zero byte is set).
  uint32_t GetConnParam() const;
  // Bytes 5-8: 1 in the copy sent after a reconnection.
  void SetReconnectMark(bool on);

  uint8_t m_Flags[kFlagCount] = {};
};
