// H.264 encoder and decoder of raw pictures, over FFmpeg (libx264 when
// available). One object is an encoder, a decoder or both; each keeps its
// stream state from call to call.
//
// Encoder: SetResolution, SetCodeType, (SetReverse), OpenEncoder; then one
// EnCode per picture. The stream is made for live viewing: a picture in
// gives its frame out at once (no B-frames, no look-ahead), a key frame
// with its parameter sets at least every 25 pictures.
// Decoder: SetResolution, SetDeCodeType, SetReverse, OpenDecoder; then one
// DeCode per encoded frame.
//
// NOT thread safe: one thread at a time per object. Objects are independent.
#pragma once
#include "platform/WinTypes.h"

class KV_EXPORT CFFmpeg_H264 {
 public:
  // Picture formats of SetCodeType / SetDeCodeType.
  enum {
    kTypeYUY2 = 0,   // packed Y0 U Y1 V, 2 bytes per pixel
    kTypeBGRA = 32,  // B G R A bytes, 4 bytes per pixel
  };
  // Largest encoded frame EnCode gives.
  static constexpr int kMaxFrameBytes = 102400;
  // EnCode results below 0: the encoder is not open or failed; the picture
  // was encoded but its frame would not fit and was dropped.
  static constexpr int kEnCodeFailed = -1;
  static constexpr int kEnCodeDropped = -2;

  CFFmpeg_H264();
  ~CFFmpeg_H264();
  CFFmpeg_H264(const CFFmpeg_H264&) = delete;
  CFFmpeg_H264& operator=(const CFFmpeg_H264&) = delete;

  // Process-wide set-up and tear-down of the codec library. True when both
  // an H.264 encoder and decoder are available. Calls may nest.
  static bool LoadFFmpegLib();
  static void FreeFFmpegLib();

  // Picture size of the encoder's input and of the decoder's output. Even
  // sizes from 16 x 16 to 4096 x 4096 (encoder); set before opening.
  void SetResolution(int width, int height);
  // Input format of the encoder: kTypeYUY2 or kTypeBGRA.
  void SetCodeType(int type);
  // Output format of the decoder: kTypeBGRA.
  void SetDeCodeType(int type);
  // True: pictures are stored bottom row first (the encoder reads its input
  // that way, the decoder writes its output that way).
  void SetReverse(bool reverse);
  // Encoder type; kept for the callers, every type gives the same stream.
  void SetEnType(int type);
  // x264 speed preset of the next OpenEncoder ("ultrafast" .. "placebo");
  // "veryfast" unless set. The text must outlive the object.
  void SetPreset(const char* preset);

  // Opens the encoder with the bit rate in bits per second (0 or less: a
  // default of 2000000). False when the settings are unusable or no
  // encoder is available. Reopening starts a new stream.
  bool OpenEncoder(int bitRate);
  // Opens the decoder; the argument is not used. False when no decoder.
  bool OpenDecoder(int arg);
  void CloseEncoder();
  void CloseDecoder();

  // Encodes one picture of width x height in the code type's format. The
  // encoded frame goes to `output`, which must hold kMaxFrameBytes bytes;
  // its length goes to `*outLength` and is returned. 0 while nothing is
  // ready; kEnCodeDropped (length 0) for a frame that would not fit (the
  // next picture is then encoded as a key frame); kEnCodeFailed when the
  // encoder is not open or fails.
  // A short input is padded with zero bytes; a null or empty
  // input gives 0.
  int EnCode(const BYTE* input, int length, BYTE* output, int* outLength);

  // Decodes one encoded frame. True with a picture of width x height,
  // 4 bytes per pixel, in `*picture` (valid until the next call on this
  // object) and its byte length in `*pictureLength`. False when the input
  // gives no complete, error-free picture, the decoder is not open, or the
  // input is empty or broken.
  bool DeCode(const BYTE* input, int length, BYTE** picture, int* pictureLength);

  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }

 private:
  struct Encoder;
  struct Decoder;

  int m_width = 384;
  int m_height = 288;
  int m_codeType = kTypeYUY2;
  int m_decodeType = kTypeBGRA;
  int m_enType = 0;
  bool m_reverse = false;
  const char* m_preset = "veryfast";
  Encoder* m_encoder = nullptr;
  Decoder* m_decoder = nullptr;
};
