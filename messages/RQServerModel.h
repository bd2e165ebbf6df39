// Request for the station description. Empty body.
#pragma once
#include "messages/IModel.h"

class RQServerModel final : public qiv::IModel {
 public:
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQServerModel); }
  int GetBodySize() override { return 0; }
  // With no body there is nothing to write or read, so both calls succeed without looking at the
  // buffer or its length.
  bool Serialize(char* out, int capacity) override { return true; }
  bool Parse(const char* in, int length) override { return true; }
  bool SerializeToString(std::string* out) override { return false; }
};
