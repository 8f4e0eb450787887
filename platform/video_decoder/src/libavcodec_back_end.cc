#include "libavcodec_back_end.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <string.h>

namespace platform {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

class Libavcodec : public VideoDecoderBackEnd {
 public:
  ~Libavcodec() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  int32_t Open(const FormatDescription& format, const DecompressionAttributes& attrs) override {
    attrs_ = attrs;
    const AVCodec* codec = avcodec_find_decoder(
        format.codec() == kVideoCodecHEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) return kVTCouldNotFindVideoDecoderErr;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
      return kVTVideoDecoderMalfunctionErr;
    }
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return kVTVideoDecoderMalfunctionErr;
    // The parameter sets go in front of the first sample, as a byte stream.
    size_t count = 0;
    format.GetH264ParameterSet(0, nullptr, nullptr, &count, nullptr);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* d = nullptr;
      size_t n = 0;
      format.GetH264ParameterSet(i, &d, &n, nullptr, nullptr);
      sets_.insert(sets_.end(), kStartCode, kStartCode + 4);
      sets_.insert(sets_.end(), d, d + n);
    }
    return kVTNoErr;
  }

  int32_t Decode(const uint8_t* data, size_t size, std::shared_ptr<PixelBuffer>* image) override {
    std::vector<uint8_t> es;
    es.swap(sets_);
    for (size_t at = 0; at < size;) {
      if (size - at < 4) return kVTVideoDecoderBadDataErr;
      const uint32_t n = static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 |
                         data[at + 2] << 8 | data[at + 3];
      at += 4;
      if (n > size - at) return kVTVideoDecoderBadDataErr;
      es.insert(es.end(), kStartCode, kStartCode + 4);
      es.insert(es.end(), data + at, data + at + n);
      at += n;
    }
    if (av_new_packet(packet_, static_cast<int>(es.size())) < 0) {
      return kVTVideoDecoderMalfunctionErr;
    }
    memcpy(packet_->data, es.data(), es.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return kVTVideoDecoderBadDataErr;
    const int got = avcodec_receive_frame(ctx_, frame_);
    if (got == AVERROR(EAGAIN)) return kVTNoErr;
    if (got < 0) return kVTVideoDecoderBadDataErr;
    const int32_t r = ToNv12(image);
    av_frame_unref(frame_);
    return r;
  }

 private:
  int32_t ToNv12(std::shared_ptr<PixelBuffer>* image) {
    if ((frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) ||
        frame_->width <= 0 || frame_->height <= 0) {
      return kVTVideoDecoderUnsupportedDataFormatErr;
    }
    std::shared_ptr<PixelBuffer> pb;
    if (PixelBuffer::Create(frame_->width, frame_->height, kPixelFormat420f, &pb) !=
        kMediaBufferNoErr) {
      return kVTVideoDecoderMalfunctionErr;
    }
    pb->Lock(0);
    for (int y = 0; y < frame_->height; ++y) {
      memcpy(pb->BaseAddress(0) + y * pb->BytesPerRow(0), frame_->data[0] + y * frame_->linesize[0],
             static_cast<size_t>(frame_->width));
    }
    for (int y = 0; y < pb->PlaneHeight(1); ++y) {
      uint8_t* row = pb->BaseAddress(1) + y * pb->BytesPerRow(1);
      const uint8_t* u = frame_->data[1] + y * frame_->linesize[1];
      const uint8_t* v = frame_->data[2] + y * frame_->linesize[2];
      for (int x = 0; x < pb->PlaneWidth(1); ++x) {
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
      }
    }
    pb->Unlock(0);
    *image = std::move(pb);
    return kVTNoErr;
  }

  DecompressionAttributes attrs_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> sets_;
};

}  // namespace

std::unique_ptr<VideoDecoderBackEnd> MakeLibavcodecBackEnd() {
  return std::unique_ptr<VideoDecoderBackEnd>(new Libavcodec());
}

}  // namespace platform
