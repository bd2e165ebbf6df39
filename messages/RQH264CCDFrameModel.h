// Asks for the CCD picture stream. Body (16 bytes): 0 u8 enable,
// 1 u8 second flag (passed to the host, read by nobody).
#pragma once
#include <cstdint>

#include "messages/IModel.h"

class RQH264CCDFrameModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 16;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQH264CCDFrameModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  uint8_t m_Enable = 1;
  uint8_t m_Flag2 = 1;
};
