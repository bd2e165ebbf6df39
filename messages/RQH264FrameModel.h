// Asks for one picture stream, IR or CCD by the message type. Body (16
// bytes): 0 u8 enable, 1 u8 second flag (passed to the host, read by
// nobody).
#pragma once
#include <cstdint>
#include <string>

#include "messages/IModel.h"

template <qiv::MessageType kType>
class RQH264FrameModel : public qiv::IModel {
 public:
  static constexpr int kBodySize = 16;
  int GetType() override { return qiv::ToInt(kType); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override {
    if (out == nullptr || capacity < kBodySize) return false;
    out[0] = static_cast<char>(m_Enable);
    out[1] = static_cast<char>(m_Flag2);
    return true;
  }
  bool Parse(const char* in, int length) override {
    if (in == nullptr || length < kBodySize) return false;
    m_Enable = static_cast<uint8_t>(in[0]);
    m_Flag2 = static_cast<uint8_t>(in[1]);
    return true;
  }
  bool SerializeToString(std::string* out) override { return false; }

  uint8_t m_Enable = 1;
  uint8_t m_Flag2 = 1;
};
