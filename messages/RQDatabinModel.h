// Request for the station's data-bin file. 16 zero bytes.
#pragma once
#include "messages/IModel.h"

// Carries no fields: Serialize succeeds without writing, so the 16 zero bytes must already be in
// the caller's buffer, and Parse accepts any input unread.
class RQDatabinModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 16;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQDatabinModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override { return true; }
  bool Parse(const char* in, int length) override { return true; }
  bool SerializeToString(std::string* out) override { return false; }
};
