// Codecs and picture buffers of a FrameBufferSet, each made on first use.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/Sync.h"

class CLZW;
class CFFmpeg_H264;

// x264 preset of the multi-view (section 9) encoder.
constexpr const char* kMultiViewPreset = "ultrafast";

struct FrameSetCodecs {
  FrameSetCodecs() = default;
  ~FrameSetCodecs() { Destroy(); }
  FrameSetCodecs(const FrameSetCodecs&) = delete;
  FrameSetCodecs& operator=(const FrameSetCodecs&) = delete;

  CLZW* Lzw();
  CFFmpeg_H264* IrDecoder();
  CFFmpeg_H264* CcdDecoder();
  CFFmpeg_H264* MultiViewDecoder();
  CFFmpeg_H264* CcdEncoder();
  CFFmpeg_H264* MultiViewEncoder();
  uint8_t* ViewBuffer();
  uint8_t* MultiViewPicture();
  uint8_t* MultiViewOutput();
  void Destroy();

  // The last input given to the section-7, -8 and -9 decoder (index 0, 1,
  // 2). Used by the connection's decoding thread only.
  std::vector<uint8_t> lastDecoderInput[3];

  plat::CriticalSection viewLock;
  plat::CriticalSection pictureLock;
  plat::CriticalSection outputLock;

 private:
  plat::Mutex makeMutex_;  // guards the making and freeing only
  CLZW* lzw_ KV_GUARDED_BY(makeMutex_) = nullptr;
  CFFmpeg_H264* irDecoder_ KV_GUARDED_BY(makeMutex_) = nullptr;
  CFFmpeg_H264* ccdDecoder_ KV_GUARDED_BY(makeMutex_) = nullptr;
  CFFmpeg_H264* multiViewDecoder_ KV_GUARDED_BY(makeMutex_) = nullptr;
  CFFmpeg_H264* ccdEncoder_ KV_GUARDED_BY(makeMutex_) = nullptr;
  CFFmpeg_H264* multiViewEncoder_ KV_GUARDED_BY(makeMutex_) = nullptr;
  uint8_t* viewBuffer_ KV_GUARDED_BY(makeMutex_) = nullptr;
  uint8_t* multiViewPicture_ KV_GUARDED_BY(makeMutex_) = nullptr;
  uint8_t* multiViewOutput_ KV_GUARDED_BY(makeMutex_) = nullptr;
};
