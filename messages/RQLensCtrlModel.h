// Lens command. Body (16 bytes): 0 u8 action, 1 u8 device.
#pragma once
#include <cstdint>

#include "messages/IModel.h"

// These values travel in the body's device byte, so renumbering one changes what the other end
// reads.
enum LensDevice : uint8_t {
  LensDeviceIR = 1,
  LensDeviceCCD = 2,
};

// Values 1-4 carry the Ir prefix and 5-9 the Ccd prefix.
enum LensAction : uint8_t {
  LensIrAutoFocus = 1,
  LensIrFocusNear = 2,
  LensIrFocusFar = 3,
  LensIrShutter = 4,
  LensCcdFocusNear = 5,
  LensCcdFocusFar = 6,
  LensCcdFocusReset = 7,
  LensCcdPresetSave = 8,
  LensCcdPresetExec = 9,
};

class RQLensCtrlModel final : public qiv::IModel {
 public:
  static constexpr int kBodySize = 16;
  int GetType() override { return qiv::ToInt(qiv::MessageType::RQLensCtrlModel); }
  int GetBodySize() override { return kBodySize; }
  bool Serialize(char* out, int capacity) override;
  bool Parse(const char* in, int length) override;
  bool SerializeToString(std::string* out) override { return false; }

  // Zero is no LensAction value, so a model left at its defaults names no listed action.
  uint8_t m_Action = 0;  // LensAction
  uint8_t m_Device = 0;  // LensDevice
};
