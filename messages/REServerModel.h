// The station description: body is the qiv::ServerInfo record in the
// Protocol Buffers binary form. No protobuf exception leaves this class.
#pragma once
#include <string>

#include "messages/IModel.h"
#include "serverinfo.pb.h"

class REServerModel final : public qiv::IModel {
 public:
  int GetType() override { return qiv::ToInt(qiv::MessageType::REServerModel); }
  // Serialized byte size of the record.
  int GetBodySize() override;
  // False when `capacity` is below the byte size or a required field is unset.
  bool Serialize(char* out, int capacity) override;
  // False for malformed bytes or a missing required field; the record is
  // then left as it was.
  bool Parse(const char* in, int length) override;
  // False when a required field is unset.
  bool SerializeToString(std::string* out) override;

  qiv::ServerInfo m_Info;  // starts with the schema's defaults
};
