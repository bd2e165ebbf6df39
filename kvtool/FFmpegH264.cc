#include "kvtool/FFmpegH264.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kvtool/CLogger.h"
#include "kvtool/PictureConvert.h"
#include "platform/Text.h"
#include "platform/Tick.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kDefaultBitRate = 2000000;
// Pictures come every 55 ms or more (about 18 a second); each carries the
// millisecond tick of its encoding, so the rate control sees real time.
constexpr int kNominalIntervalMs = 55;
// Counted in pictures: at 55 ms each, a key frame comes at least every 25 * 55 = 1375 ms.
constexpr int kGop = 25;
// Rate control: a frame never outgrows the rate-control buffer, which keeps
// a quarter of the 102400-byte frame limit as a margin, so frames that
// would not fit stay rare; the bit rate is capped at the asked one.
constexpr int kVbvBufferBits = CFFmpeg_H264::kMaxFrameBytes * 8 * 3 / 4;
constexpr int kMaxDimension = 4096;

std::atomic<int> g_loadCount{0};

// libav's messages go to our log (warnings and errors at Error level, the
// rest at Trace), within libav's own level; nothing is written to stderr.
void LogFromLibav(void* avcl, int level, const char* fmt, va_list ap) {
  // libav levels grow as messages get less severe, so a larger number than the set level is
  // dropped.
  if (level > av_log_get_level()) return;
  char line[1024];
  int prefix = 1;
  va_list copy;
  // Formatting consumes a va_list, so it works on a copy and the caller's list stays as it was.
  va_copy(copy, ap);
  av_log_format_line(avcl, level, fmt, copy, line, sizeof line, &prefix);
  va_end(copy);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  // The text is passed as a "%s" argument, not as the format, so percent signs in it are not
  // interpreted.
  std::wstring wide = plat::Utf8ToWide(text);
  if (level <= AV_LOG_WARNING)
    CLogger::Error(L"%s() line %d:%s", L"libav", __LINE__, wide.c_str());
  else
    CLogger::Trace(L"%s() line %d:%s", L"libav", __LINE__, wide.c_str());
}

// The libav callback and level are global to the process, so they are set once however many
// objects are made.
void RouteLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(LogFromLibav);
  });
}

// 0 marks an unsupported type; OpenEncoder relies on it to refuse the type before PixelFormat,
// which maps anything but YUY2 to BGRA.
int BytesPerPixel(int type) {
  switch (type) {
    case CFFmpeg_H264::kTypeYUY2: return 2;
    case CFFmpeg_H264::kTypeBGRA: return 4;
    default: return 0;
  }
}

AVPixelFormat PixelFormat(int type) {
  return type == CFFmpeg_H264::kTypeYUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGRA;
}

const AVCodec* FindEncoder() {
  if (const AVCodec* c = avcodec_find_encoder_by_name("libx264")) return c;
  return avcodec_find_encoder(AV_CODEC_ID_H264);
}

}  // namespace

// Size and bytes per pixel are copied at opening, so a later SetResolution or SetCodeType cannot
// make EnCode read by a layout that ctx and sws were not built for.
struct CFFmpeg_H264::Encoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  int width = 0, height = 0, bpp = 0;
  int64_t pts = 0;  // of the last picture, in ms
  uint32_t lastTick = 0;
  bool started = false;
  bool forceKey = false;
  std::vector<uint8_t> pad;

  // These free functions accept null, which lets OpenEncoder delete a half-built object at any
  // failure.
  ~Encoder() {
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

// `input` is the padded copy of the encoded bytes; `picture` is the buffer whose address DeCode
// hands out, so it must live as long as the decoder.
struct CFFmpeg_H264::Decoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> input;
  std::vector<uint8_t> picture;

  ~Decoder() {
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

CFFmpeg_H264::CFFmpeg_H264() { RouteLog(); }

CFFmpeg_H264::~CFFmpeg_H264() {
  CloseEncoder();
  CloseDecoder();
}

bool CFFmpeg_H264::LoadFFmpegLib() {
  RouteLog();
  // Counted even when the result is false. The count does not gate encoding or decoding.
  g_loadCount.fetch_add(1);
  return FindEncoder() != nullptr && avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
}

void CFFmpeg_H264::FreeFFmpegLib() {
  int n = g_loadCount.load();
  // A failed exchange reloads n, so the loop retries with the current count and stops at 0;
  // surplus calls cannot make it negative.
  while (n > 0 && !g_loadCount.compare_exchange_weak(n, n - 1)) {
  }
}

void CFFmpeg_H264::SetResolution(int width, int height) {
  m_width = width;
  m_height = height;
}

void CFFmpeg_H264::SetCodeType(int type) { m_codeType = type; }
void CFFmpeg_H264::SetDeCodeType(int type) { m_decodeType = type; }
void CFFmpeg_H264::SetReverse(bool reverse) { m_reverse = reverse; }
void CFFmpeg_H264::SetEnType(int type) { m_enType = type; }
void CFFmpeg_H264::SetPreset(const char* preset) { m_preset = preset ? preset : "veryfast"; }

bool CFFmpeg_H264::OpenEncoder(int bitRate) {
  CloseEncoder();
  const int bpp = BytesPerPixel(m_codeType);
  if (bpp == 0 || m_width < 16 || m_height < 16 || m_width > kMaxDimension ||
      m_height > kMaxDimension || (m_width & 1) || (m_height & 1))
    return false;
  const AVCodec* codec = FindEncoder();
  if (!codec) return false;

  Encoder* e = new Encoder;
  e->width = m_width;
  e->height = m_height;
  e->bpp = bpp;
  e->ctx = avcodec_alloc_context3(codec);
  e->frame = av_frame_alloc();
  e->pkt = av_packet_alloc();
  if (!e->ctx || !e->frame || !e->pkt) {
    delete e;
    return false;
  }
  const int rate = bitRate > 0 ? bitRate : kDefaultBitRate;
  AVCodecContext* c = e->ctx;
  c->width = m_width;
  c->height = m_height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 1000};
  c->framerate = AVRational{1000, kNominalIntervalMs};
  c->bit_rate = rate;
  c->rc_max_rate = rate;
  c->rc_buffer_size = kVbvBufferBits;
  c->gop_size = kGop;
  c->max_b_frames = 0;
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (c->priv_data) {
    av_opt_set(c->priv_data, "preset", m_preset, 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    delete e;
    return false;
  }
  e->frame->format = AV_PIX_FMT_YUV420P;
  e->frame->width = m_width;
  e->frame->height = m_height;
  if (av_frame_get_buffer(e->frame, 0) < 0) {
    delete e;
    return false;
  }
  // BGRA pictures are converted by BgraToI420; YUY2 ones by swscale.
  if (m_codeType != kTypeBGRA)
    e->sws = sws_getContext(m_width, m_height, PixelFormat(m_codeType), m_width, m_height, AV_PIX_FMT_YUV420P,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (m_codeType != kTypeBGRA && !e->sws) {
    delete e;
    return false;
  }
  m_encoder = e;
  return true;
}

bool CFFmpeg_H264::OpenDecoder(int arg) {
  CloseDecoder();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  Decoder* d = new Decoder;
  d->ctx = avcodec_alloc_context3(codec);
  d->frame = av_frame_alloc();
  d->pkt = av_packet_alloc();
  if (!d->ctx || !d->frame || !d->pkt) {
    delete d;
    return false;
  }
  // One thread and low delay: every frame comes out of the call that
  // received it.
  d->ctx->thread_count = 1;
  d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The limit is on area, 4096 * 4096 = 16777216 pixels, not on each side; it bounds what a
  // stream's header can make the decoder allocate.
  d->ctx->max_pixels = static_cast<int64_t>(kMaxDimension) * kMaxDimension;
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
    delete d;
    return false;
  }
  m_decoder = d;
  return true;
}

void CFFmpeg_H264::CloseEncoder() {
  delete m_encoder;
  m_encoder = nullptr;
}

void CFFmpeg_H264::CloseDecoder() {
  delete m_decoder;
  m_decoder = nullptr;
}

int CFFmpeg_H264::EnCode(const BYTE* input, int length, BYTE* output, int* outLength) {
  if (outLength) *outLength = 0;
  Encoder* e = m_encoder;
  if (!e || !output) return -1;
  if (!input || length <= 0) return 0;

  const size_t rowBytes = static_cast<size_t>(e->width) * e->bpp;
  const size_t need = rowBytes * e->height;
  const uint8_t* src = input;
  if (static_cast<size_t>(length) < need) {
    e->pad.assign(need, 0);
    std::memcpy(e->pad.data(), input, static_cast<size_t>(length));
    src = e->pad.data();
  }
  if (av_frame_make_writable(e->frame) < 0) return -1;
  const uint8_t* planes[4] = {src, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
  if (m_reverse) {
    planes[0] = src + rowBytes * (e->height - 1);
    strides[0] = -static_cast<int>(rowBytes);
  }
  if (e->sws) {
    sws_scale(e->sws, planes, strides, 0, e->height, e->frame->data, e->frame->linesize);
  } else {
    kvtool::BgraToI420(planes[0], strides[0], e->width, e->height, e->frame->data, e->frame->linesize);
  }
  // Milliseconds since the first picture, always rising; the tick's wrap
  // does no harm.
  const uint32_t now = plat::GetTickCount();
  if (e->started) {
    const uint32_t step = now - e->lastTick;
    e->pts += step > 0 ? step : 1;
  }
  e->started = true;
  e->lastTick = now;
  e->frame->pts = e->pts;
  if (e->forceKey) {
    e->frame->pict_type = AV_PICTURE_TYPE_I;
    e->frame->key_frame = 1;
    e->forceKey = false;
  } else {
    e->frame->pict_type = AV_PICTURE_TYPE_NONE;
    e->frame->key_frame = 0;
  }
  if (avcodec_send_frame(e->ctx, e->frame) < 0) return -1;

  int total = 0;
  bool oversize = false;
  for (;;) {
    int r = avcodec_receive_packet(e->ctx, e->pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return -1;
    if (!oversize && e->pkt->size <= kMaxFrameBytes - total) {
      std::memcpy(output + total, e->pkt->data, static_cast<size_t>(e->pkt->size));
      total += e->pkt->size;
    } else {
      oversize = true;
    }
    av_packet_unref(e->pkt);
  }
  if (oversize) {
    // The receiver cannot take this frame and the ones that refer to it;
    // start again from a key frame.
    e->forceKey = true;
    return kEnCodeDropped;
  }
  if (outLength) *outLength = total;
  return total;
}

bool CFFmpeg_H264::DeCode(const BYTE* input, int length, BYTE** picture, int* pictureLength) {
  if (picture) *picture = nullptr;
  if (pictureLength) *pictureLength = 0;
  Decoder* d = m_decoder;
  if (!d || !input || length <= 0 || m_decodeType != kTypeBGRA || m_width <= 0 || m_height <= 0 ||
      m_width > kMaxDimension || m_height > kMaxDimension)
    return false;

  // libavcodec's bit readers may read past the end of the data, so it requires this zeroed padding
  // after the input.
  d->input.assign(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(d->input.data(), input, static_cast<size_t>(length));
  d->pkt->data = d->input.data();
  d->pkt->size = length;
  int r = avcodec_send_packet(d->ctx, d->pkt);
  // The packet merely borrowed d->input; clearing it avoids keeping an address that the next
  // assign may invalidate.
  d->pkt->data = nullptr;
  d->pkt->size = 0;
  if (r < 0 && r != AVERROR(EAGAIN)) return false;

  bool got = false;
  // If several frames come out, each good one overwrites `picture`, so the caller gets the last.
  while (avcodec_receive_frame(d->ctx, d->frame) == 0) {
    AVFrame* f = d->frame;
    bool clean = f->width > 0 && f->height > 0 && f->decode_error_flags == 0 &&
                 !(f->flags & AV_FRAME_FLAG_CORRUPT);
    if (clean) {
      // The context is reused while sizes and format stay the same and rebuilt when the stream or
      // SetResolution changes them. It also scales the stream's size to the requested one.
      d->sws = sws_getCachedContext(d->sws, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                    m_width, m_height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                    nullptr, nullptr);
      if (d->sws) {
        const size_t rowBytes = static_cast<size_t>(m_width) * 4;
        d->picture.resize(rowBytes * m_height);
        uint8_t* dst[4] = {d->picture.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
        if (m_reverse) {
          dst[0] = d->picture.data() + rowBytes * (m_height - 1);
          dstStride[0] = -static_cast<int>(rowBytes);
        }
        sws_scale(d->sws, f->data, f->linesize, 0, f->height, dst, dstStride);
        got = true;
      }
    }
    av_frame_unref(f);
  }
  if (!got) return false;
  if (picture) *picture = d->picture.data();
  // Fits an int: the largest picture is 4096 * 4096 * 4 = 67108864 bytes.
  if (pictureLength) *pictureLength = static_cast<int>(d->picture.size());
  return true;
}
