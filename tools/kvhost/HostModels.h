// The few message bodies the sample host writes and reads itself.
//
// The host talks to the service library only through its exported
// functions; the library's own model classes stay inside it (and the
// station record's schema is registered there once per process), so the
// host writes the two answers of a station and reads the three commands
// with these small models of its own, byte for byte the same wire forms.
#pragma once
#include <cstdint>
#include <string>

#include "messages/IModel.h"
#include "messages/REDatabinModel.h"

namespace kvhost {

// Station description (qiv.ServerInfo in the Protocol Buffers binary form).
struct StationInfo {
  int32_t id = 0;
  std::string name;
  std::string sn;
  std::string ip;
  int32_t port = 9905;
  double irfps = 25;
  double ccdfps = 25;
  int32_t machineType = 1;  // SINGLE
  std::string description;  // left out when empty
};
std::string EncodeStationInfo(const StationInfo& info);

// REServerModel carrying a station description.
class ServerInfoAnswer final : public qiv::IModel {
 public:
  explicit ServerInfoAnswer(const StationInfo& info) : body_(EncodeStationInfo(info)) {}
  int GetType() override { return qiv::ToInt(qiv::MessageType::REServerModel); }
  int GetBodySize() override { return static_cast<int>(body_.size()); }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char*, int) override { return false; }
  bool SerializeToString(std::string* out) override {
    *out = body_;
    return true;
  }

 private:
  std::string body_;
};

// REDatabinModel: u32 length, then the data-bin file's bytes.
class DatabinAnswer final : public qiv::IModel {
 public:
  // Largest file whose packet stays within the 512000-byte limit.
  static constexpr size_t kMaxData = REDatabinModel::kMaxDataLen;
  explicit DatabinAnswer(std::string data) : data_(std::move(data)) {}
  int GetType() override { return qiv::ToInt(qiv::MessageType::REDatabinModel); }
  int GetBodySize() override { return 4 + static_cast<int>(data_.size()); }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char*, int) override { return false; }
  bool SerializeToString(std::string*) override { return false; }

 private:
  std::string data_;
};

// Commands a station carries out. A short body gives false.
struct PtzCommand {
  int command = 0;
  int preset = 0;
  int durationMs = 0;
  int speed = 0;
};
bool ReadPtzCommand(const char* body, int length, PtzCommand* out);
struct LensCommand {
  int action = 0;
  int device = 0;
};
bool ReadLensCommand(const char* body, int length, LensCommand* out);
struct ViewCorrection {
  int direction = 0;
  int step = 0;
};
bool ReadViewCorrection(const char* body, int length, ViewCorrection* out);

}  // namespace kvhost
