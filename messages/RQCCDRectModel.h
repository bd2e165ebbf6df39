// CCD view-window correction. Body (16 bytes): 0 u8 direction
// (1 up, 2 down, 3 left, 4 right, 5 save), 1 u8 step in pixels.
#pragma once
#include <cstdint>

#include "messages/IModel.h"

class RQCCDRectModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 16;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQCCDRectModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  uint8_t m_Direction = 0;
  uint8_t m_Step = 0;
};
