#include "libavcodec_back_end.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <string.h>

#include <bit>
#include <memory>
#include <vector>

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
    hevc_ = format.codec() == kVideoCodecHEVC;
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

  int32_t Decode(const uint8_t* data, size_t size, uint64_t serial,
                 std::vector<BackEndPicture>* ready) override {
    std::vector<uint8_t> es;
    es.swap(sets_);
    bool key = false;
    for (size_t at = 0; at < size;) {
      if (size - at < 4) return kVTVideoDecoderBadDataErr;
      const uint32_t n = static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 |
                         data[at + 2] << 8 | data[at + 3];
      at += 4;
      if (n > size - at) return kVTVideoDecoderBadDataErr;
      if (n > 0)
        key |= hevc_ ? ((data[at] >> 1) & 0x3F) >= 16 && ((data[at] >> 1) & 0x3F) <= 21
                     : (data[at] & 0x1F) == 5;
      es.insert(es.end(), kStartCode, kStartCode + 4);
      es.insert(es.end(), data + at, data + at + n);
      at += n;
    }
    // What a flush needs to rebuild the references: the samples from the
    // last key frame on, within a bound.
    if (key) {
      since_key_.clear();
      since_key_bytes_ = 0;
      replayable_ = true;
    }
    const int sent = Send(es.data(), es.size(), serial);
    if (replayable_) {
      since_key_bytes_ += es.size();
      if (since_key_bytes_ > kMaxReplayBytes) {
        replayable_ = false;
        since_key_.clear();
      } else {
        since_key_.push_back({serial, std::move(es)});  // sent already: kept, not copied
      }
    }
    if (sent < 0) return kVTVideoDecoderBadDataErr;
    return Receive(ready);
  }

  // The decoder is drained, then flushed and given the samples since the
  // last key frame again, so that it goes on from the same references; the
  // pictures of that replay were given already.
  void FinishDelayed(std::vector<BackEndPicture>* ready) override {
    if (avcodec_send_packet(ctx_, nullptr) < 0) return;
    Receive(ready);
    avcodec_flush_buffers(ctx_);
    replayed_.clear();
    if (!replayable_) return;
    for (const Sample& s : since_key_) {
      replayed_.push_back(s.serial);
      if (Send(s.es.data(), s.es.size(), s.serial) < 0) continue;
      std::vector<BackEndPicture> again;
      Receive(&again);
    }
  }

 private:
  static constexpr size_t kMaxReplayBytes = size_t{64} << 20;
  static constexpr size_t kPoolKeep = 8;
  struct Sample {
    uint64_t serial;
    std::vector<uint8_t> es;
  };

  int Send(const uint8_t* es, size_t size, uint64_t serial) {
    if (av_new_packet(packet_, static_cast<int>(size)) < 0) return -1;
    memcpy(packet_->data, es, size);
    packet_->pts = static_cast<int64_t>(serial);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    return sent;
  }

  // Every picture ready, each with its sample's serial; those of a replay
  // were given before and are dropped.
  int32_t Receive(std::vector<BackEndPicture>* ready) {
    for (;;) {
      const int got = avcodec_receive_frame(ctx_, frame_);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return kVTNoErr;
      if (got < 0) return kVTVideoDecoderBadDataErr;
      const uint64_t serial = static_cast<uint64_t>(frame_->pts);
      bool again = false;
      for (auto it = replayed_.begin(); it != replayed_.end(); ++it) {
        if (*it == serial) {
          replayed_.erase(it);
          again = true;
          break;
        }
      }
      std::shared_ptr<PixelBuffer> image;
      const int32_t r = again ? kVTNoErr : ToNv12(&image);
      av_frame_unref(frame_);
      if (r != kVTNoErr) return r;
      if (!again) ready->push_back({serial, std::move(image)});
    }
  }

  int32_t ToNv12(std::shared_ptr<PixelBuffer>* image) {
    if ((frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) ||
        frame_->width <= 0 || frame_->height <= 0) {
      return kVTVideoDecoderUnsupportedDataFormatErr;
    }
    // Every picture byte is written below; the padding comes zeroed and stays so in a buffer
    // used again. The pool keeps what the session's slots hold and a few more.
    if (pool_ == nullptr || pool_->width() != frame_->width || pool_->height() != frame_->height) {
      pool_ = std::make_unique<PixelBufferPool>(frame_->width, frame_->height, kPixelFormat420f,
                                                kPoolKeep);
    }
    std::shared_ptr<PixelBuffer> pb;
    if (pool_->Create(&pb) != kMediaBufferNoErr) return kVTVideoDecoderMalfunctionErr;
    pb->Lock(0);
    uint8_t* const y_base = pb->BaseAddress(0);
    const size_t y_stride = pb->BytesPerRow(0);
    for (int y = 0; y < frame_->height; ++y) {
      memcpy(y_base + y * y_stride, frame_->data[0] + y * frame_->linesize[0],
             static_cast<size_t>(frame_->width));
    }
    uint8_t* const uv_base = pb->BaseAddress(1);
    const size_t uv_stride = pb->BytesPerRow(1);
    const int uv_rows = pb->PlaneHeight(1), uv_width = pb->PlaneWidth(1);
    for (int y = 0; y < uv_rows; ++y) {
      uint8_t* row = uv_base + y * uv_stride;
      const uint8_t* u = frame_->data[1] + y * frame_->linesize[1];
      const uint8_t* v = frame_->data[2] + y * frame_->linesize[2];
      if constexpr (std::endian::native == std::endian::little) {
        // As pairs: the compiler turns this into vector unpacks.
        for (int x = 0; x < uv_width; ++x) {
          const uint16_t pair = static_cast<uint16_t>(u[x] | v[x] << 8);
          memcpy(row + 2 * x, &pair, 2);
        }
      } else {
        for (int x = 0; x < uv_width; ++x) {
          row[2 * x] = u[x];
          row[2 * x + 1] = v[x];
        }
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
  bool hevc_ = false;
  std::vector<Sample> since_key_;
  size_t since_key_bytes_ = 0;
  bool replayable_ = false;
  std::vector<uint64_t> replayed_;  // samples given again whose pictures were given
  std::unique_ptr<PixelBufferPool> pool_;
};

}  // namespace

std::unique_ptr<VideoDecoderBackEnd> MakeLibavcodecBackEnd() {
  return std::unique_ptr<VideoDecoderBackEnd>(new Libavcodec());
}

}  // namespace platform
