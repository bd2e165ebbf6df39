// Pelco-D frames of the serial line: 7 bytes, FF, address, command 1,
// command 2, data 1, data 2, checksum (sum of bytes 1 to 5, low byte).
#pragma once
#include <cstdint>

namespace pelco {

constexpr int kFrameSize = 7;
constexpr uint8_t kAddrLens = 1;  // zoom lens of the CCD camera
constexpr uint8_t kAddrHead = 2;  // pan-tilt head

struct Frame {
  uint8_t b[kFrameSize];
};

constexpr Frame MakeFrame(uint8_t addr, uint8_t cmd1, uint8_t cmd2, uint8_t data1, uint8_t data2) {
  return Frame{{0xFF, addr, cmd1, cmd2, data1, data2,
                static_cast<uint8_t>(addr + cmd1 + cmd2 + data1 + data2)}};
}

// Command 2 of the head's moves and preset commands.
constexpr uint8_t kRight = 0x02;
constexpr uint8_t kLeft = 0x04;
constexpr uint8_t kUp = 0x08;
constexpr uint8_t kDown = 0x10;
constexpr uint8_t kZoomTele = 0x20;
constexpr uint8_t kZoomWide = 0x40;
constexpr uint8_t kSetPreset = 0x03;
constexpr uint8_t kClearPreset = 0x05;
constexpr uint8_t kGotoPreset = 0x07;
constexpr uint8_t kResetPreset = 31;  // the head's reset position

constexpr Frame kHeadStop = MakeFrame(kAddrHead, 0, 0, 0, 0);
constexpr Frame kLensStop = MakeFrame(kAddrLens, 0, 0, 0, 0);
constexpr Frame kLensZoomWide = MakeFrame(kAddrLens, 0, kZoomWide, 0, 0);
constexpr Frame kLensZoomTele = MakeFrame(kAddrLens, 0, kZoomTele, 0, 0);
constexpr Frame kLensPresetSave = MakeFrame(kAddrLens, 0, kSetPreset, 0, 1);
constexpr Frame kLensPresetGo = MakeFrame(kAddrLens, 0, kGotoPreset, 0, 1);

// Stop of the IR camera's lens; not a Pelco-D frame.
constexpr uint8_t kIrLensStop[3] = {0xA5, 0xFF, 0x00};

}  // namespace pelco
