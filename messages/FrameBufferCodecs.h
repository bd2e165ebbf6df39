// Codecs and picture buffers of a FrameBufferSet, each made on first use.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/Sync.h"

class CLZW;
class CFFmpeg_H264;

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

  plat::CriticalSection viewLock;
  plat::CriticalSection pictureLock;
  plat::CriticalSection outputLock;

 private:
  std::mutex makeMutex_;  // guards the making only
  CLZW* lzw_ = nullptr;
  CFFmpeg_H264* irDecoder_ = nullptr;
  CFFmpeg_H264* ccdDecoder_ = nullptr;
  CFFmpeg_H264* multiViewDecoder_ = nullptr;
  CFFmpeg_H264* ccdEncoder_ = nullptr;
  CFFmpeg_H264* multiViewEncoder_ = nullptr;
  uint8_t* viewBuffer_ = nullptr;
  uint8_t* multiViewPicture_ = nullptr;
  uint8_t* multiViewOutput_ = nullptr;
};
