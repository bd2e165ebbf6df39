// The station's data-bin file. Body: u32 n, then n data bytes.
#pragma once
#include <cstdint>
#include <string>

#include "messages/IModel.h"

class REDatabinModel final : public qiv::IModel {
 public:
  static constexpr int kPathSize = 260;
  // Largest data length whose packet (24-byte header, 4-byte length word,
  // the data) stays within the 512000-byte packet limit.
  static constexpr int kMaxDataLen = 512000 - 24 - 4;

  REDatabinModel() = default;
  REDatabinModel(const REDatabinModel& other);
  REDatabinModel& operator=(const REDatabinModel& other);
  ~REDatabinModel();

  int GetType() override { return qiv::ToInt(qiv::MessageType::REDatabinModel); }
  int GetBodySize() override { return 4 + m_DataLen; }
  bool Serialize(char* out, int capacity) override;
  // False for a body shorter than 4 bytes or shorter than its length word;
  // the previous data are kept then.
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  // Reads the whole file and keeps its path. A file that does not open, or
  // whose packet would exceed 512000 bytes, leaves the model unchanged.
  // A path of 260 units or more is not kept (the path field stays empty).
  void LoadFromFile(const wchar_t* path);
  // Replaces the data with a copy of `n` bytes (n >= 0).
  void SetData(const void* data, int n);

  int32_t m_DataLen = 0;
  uint8_t* m_pData = nullptr;  // owned, m_DataLen bytes
  wchar_t m_Path[kPathSize] = {};  // in memory only, never sent
};
