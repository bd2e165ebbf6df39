// Making and freeing a set's codecs and picture buffers.
#include "messages/FrameBufferCodecs.h"

#include <new>

#include "messages/CLZW.h"
#include "kvtool/FFmpegH264.h"
#include "messages/FrameBuffer.h"

namespace {

uint8_t* MakeArray(uint8_t*& slot, std::mutex& m, size_t size) {
  std::lock_guard<std::mutex> lock(m);
  if (slot == nullptr) slot = new (std::nothrow) uint8_t[size]();
  return slot;
}

}  // namespace

CLZW* FrameSetCodecs::Lzw() {
  std::lock_guard<std::mutex> lock(makeMutex_);
  if (lzw_ == nullptr) lzw_ = new (std::nothrow) CLZW();
  return lzw_;
}

namespace {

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
  std::lock_guard<std::mutex> lock(makeMutex_);
  if (irDecoder_ == nullptr) irDecoder_ = MakeDecoder(384, 288, 0);
  return irDecoder_;
}

CFFmpeg_H264* FrameSetCodecs::CcdDecoder() {
  std::lock_guard<std::mutex> lock(makeMutex_);
  if (ccdDecoder_ == nullptr) ccdDecoder_ = MakeDecoder(384, 288, 0);
  return ccdDecoder_;
}

CFFmpeg_H264* FrameSetCodecs::MultiViewDecoder() {
  std::lock_guard<std::mutex> lock(makeMutex_);
  if (multiViewDecoder_ == nullptr) multiViewDecoder_ = MakeDecoder(384, 576, 8192000);
  return multiViewDecoder_;
}

CFFmpeg_H264* FrameSetCodecs::CcdEncoder() {
  std::lock_guard<std::mutex> lock(makeMutex_);
  if (ccdEncoder_ == nullptr) ccdEncoder_ = MakeEncoder(384, 288, CFFmpeg_H264::kTypeYUY2, 0, "veryfast");
  return ccdEncoder_;
}

CFFmpeg_H264* FrameSetCodecs::MultiViewEncoder() {
  std::lock_guard<std::mutex> lock(makeMutex_);
  // The relay encodes one multi-view picture per station link and frame:
  // the fastest preset, measured to keep the picture's quality.
  if (multiViewEncoder_ == nullptr)
    multiViewEncoder_ = MakeEncoder(384, 576, CFFmpeg_H264::kTypeBGRA, 8192000, kMultiViewPreset);
  return multiViewEncoder_;
}

uint8_t* FrameSetCodecs::ViewBuffer() {
  return MakeArray(viewBuffer_, makeMutex_, FrameBufferSet::kViewBufferSize);
}

uint8_t* FrameSetCodecs::MultiViewPicture() {
  return MakeArray(multiViewPicture_, makeMutex_, FrameBufferSet::kMultiViewPictureSize);
}

uint8_t* FrameSetCodecs::MultiViewOutput() {
  return MakeArray(multiViewOutput_, makeMutex_, FrameBufferSet::kMultiViewOutputSize);
}

void FrameSetCodecs::Destroy() {
  std::lock_guard<std::mutex> lock(makeMutex_);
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
