// A frozen copy of the H.264 encoder's settings and conversion as they
// stood before the multi-view encoder got its own preset (veryfast, zero
// latency, swscale's bilinear conversion from BGRA): the baseline of the
// benchmarks and the quality reference of the tests. Do not change it.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace h264test {

class FrozenBgraEncoder {
 public:
  FrozenBgraEncoder(int width, int height, int bitRate) : width_(width), height_(height) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !pkt_) return;
    ctx_->width = width;
    ctx_->height = height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, 1000};
    ctx_->framerate = AVRational{1000, 55};
    ctx_->bit_rate = bitRate;
    ctx_->rc_max_rate = bitRate;
    ctx_->rc_buffer_size = 102400 * 8 * 3 / 4;
    ctx_->gop_size = 25;
    ctx_->max_b_frames = 0;
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (ctx_->priv_data) {
      av_opt_set(ctx_->priv_data, "preset", "veryfast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return;
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    if (av_frame_get_buffer(frame_, 0) < 0) return;
    sws_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
    ok_ = sws_ != nullptr;
  }
  ~FrozenBgraEncoder() {
    sws_freeContext(sws_);
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  FrozenBgraEncoder(const FrozenBgraEncoder&) = delete;
  FrozenBgraEncoder& operator=(const FrozenBgraEncoder&) = delete;

  bool Ok() const { return ok_; }

  // One picture in, its frame out (empty on a failure).
  std::vector<uint8_t> Encode(const uint8_t* bgra) {
    std::vector<uint8_t> out;
    if (!ok_ || av_frame_make_writable(frame_) < 0) return out;
    const uint8_t* planes[4] = {bgra, nullptr, nullptr, nullptr};
    int strides[4] = {width_ * 4, 0, 0, 0};
    sws_scale(sws_, planes, strides, 0, height_, frame_->data, frame_->linesize);
    frame_->pts = pts_;
    pts_ += 55;
    if (avcodec_send_frame(ctx_, frame_) < 0) return out;
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
      out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
      av_packet_unref(pkt_);
    }
    return out;
  }

 private:
  int width_, height_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  int64_t pts_ = 0;
  bool ok_ = false;
};

}  // namespace h264test
