// Pan-tilt command. Body (24 bytes): 0 u8 command, 1 i32 preset,
// 5 i32 duration in ms, 9 i32 speed.
#pragma once
#include <cstdint>

#include "messages/IModel.h"

// Command byte of RQPTZCtrlModel.
enum PTZCtrlCommand : uint8_t {
  PTZCmdStop = 0,
  PTZCmdSetPreset = 1,
  PTZCmdGotoPreset = 2,
  PTZCmdClearPreset = 3,
  PTZCmdUp = 10,
  PTZCmdDown = 11,
  PTZCmdLeft = 12,
  PTZCmdRight = 13,
  PTZCmdReset = 14,
  PTZCmdLeftUp = 15,
  PTZCmdLeftDown = 16,
  PTZCmdRightUp = 17,
  PTZCmdRightDown = 18,
};

class RQPTZCtrlModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 24;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQPTZCtrlModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  uint8_t m_Command = 0;  // PTZCtrlCommand
  int32_t m_Preset = 0;
  int32_t m_Duration = 0;  // ms
  int32_t m_Speed = 0;
};
