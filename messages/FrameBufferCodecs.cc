// Making and freeing a set's codecs and picture buffers.
#include "messages/FrameBufferCodecs.h"

#include <new>

#include "messages/CLZW.h"
#include "kvtool/FFmpegH264.h"
#include "messages/FrameBuffer.h"

namespace {

// The caller holds the lock of `slot`.
uint8_t* MakeArray(uint8_t*& slot, size_t size) {
  if (slot == nullptr) slot = new (std::nothrow) uint8_t[size]();
  return slot;
}

}  // namespace

CLZW* FrameSetCodecs::Lzw() {
  plat::MutexLock lock(makeMutex_);
  if (lzw_ == nullptr) lzw_ = new (std::nothrow) CLZW();
  return lzw_;
}

namespace {

// Size and BGRA output are set before the decoder is opened. Returns null only when the allocation
// fails.
CFFmpeg_H264* MakeDecoder(int width, int height, int openArg) {
  CFFmpeg_H264* d = new (std::nothrow) CFFmpeg_H264();
  if (d == nullptr) return nullptr;
  d->SetResolution(width, height);
  d->SetDeCodeType(CFFmpeg_H264::kTypeBGRA);
  d->SetReverse(false);
  d->OpenDecoder(openArg);
  return d;
}

CFFmpeg_H264* MakeEncoder(int width, int height, int codeType, int bitRate, const char* preset) {
  CFFmpeg_H264* e = new (std::nothrow) CFFmpeg_H264();
  if (e == nullptr) return nullptr;
  e->SetResolution(width, height);
  e->SetCodeType(codeType);
  e->SetPreset(preset);
  e->OpenEncoder(bitRate);
  e->SetEnType(1);
  return e;
}

}  // namespace

CFFmpeg_H264* FrameSetCodecs::IrDecoder() {
  plat::MutexLock lock(makeMutex_);
  if (irDecoder_ == nullptr) irDecoder_ = MakeDecoder(384, 288, 0);
  return irDecoder_;
}

CFFmpeg_H264* FrameSetCodecs::CcdDecoder() {
  plat::MutexLock lock(makeMutex_);
  if (ccdDecoder_ == nullptr) ccdDecoder_ = MakeDecoder(384, 288, 0);
  return ccdDecoder_;
}

CFFmpeg_H264* FrameSetCodecs::MultiViewDecoder() {
  plat::MutexLock lock(makeMutex_);
  if (multiViewDecoder_ == nullptr) multiViewDecoder_ = MakeDecoder(384, 576, 8192000);
  return multiViewDecoder_;
}

CFFmpeg_H264* FrameSetCodecs::CcdEncoder() {
  plat::MutexLock lock(makeMutex_);
  if (ccdEncoder_ == nullptr) ccdEncoder_ = MakeEncoder(384, 288, CFFmpeg_H264::kTypeYUY2, 0, "veryfast");
  return ccdEncoder_;
}

CFFmpeg_H264* FrameSetCodecs::MultiViewEncoder() {
  plat::MutexLock lock(makeMutex_);
  // The relay encodes one multi-view picture per station link and frame:
  // the fastest preset, measured to keep the picture's quality.
  if (multiViewEncoder_ == nullptr)
    multiViewEncoder_ = MakeEncoder(384, 576, CFFmpeg_H264::kTypeBGRA, 8192000, kMultiViewPreset);
  return multiViewEncoder_;
}

uint8_t* FrameSetCodecs::ViewBuffer() {
  plat::MutexLock lock(makeMutex_);
  return MakeArray(viewBuffer_, FrameBufferSet::kViewBufferSize);
}

uint8_t* FrameSetCodecs::MultiViewPicture() {
  plat::MutexLock lock(makeMutex_);
  return MakeArray(multiViewPicture_, FrameBufferSet::kMultiViewPictureSize);
}

uint8_t* FrameSetCodecs::MultiViewOutput() {
  plat::MutexLock lock(makeMutex_);
  return MakeArray(multiViewOutput_, FrameBufferSet::kMultiViewOutputSize);
}

void FrameSetCodecs::Destroy() {
  plat::MutexLock lock(makeMutex_);
  delete lzw_;
  lzw_ = nullptr;
  for (CFFmpeg_H264** c : {&irDecoder_, &ccdDecoder_, &multiViewDecoder_, &ccdEncoder_, &multiViewEncoder_}) {
    delete *c;
    *c = nullptr;
  }
  delete[] viewBuffer_;
  delete[] multiViewPicture_;
  delete[] multiViewOutput_;
  viewBuffer_ = multiViewPicture_ = multiViewOutput_ = nullptr;
}
