#include "libavcodec_back_end.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <string.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <memory>
#include <vector>

namespace platform {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kRowAlignment = 64;

class Libavcodec : public VideoDecoderBackEnd {
 public:
  ~Libavcodec() override {
    av_buffer_pool_uninit(&chroma_pool_);
    av_frame_free(&latest_);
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
    latest_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || latest_ == nullptr || packet_ == nullptr) {
      return kVTVideoDecoderMalfunctionErr;
    }
    ctx_->opaque = this;
    ctx_->get_buffer2 = GetBuffer;
    // One thread and no frame threading, so that the buffer callback needs no locking (with the
    // threading type left as it is libavcodec takes the callback for a thread-unsafe one and
    // complains at every session, one thread or not).
    ctx_->thread_count = 1;
    ctx_->thread_type = 0;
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
    // A 4-byte length prefix and a 4-byte start code take the same room, so the byte stream is
    // the sample copied once into the packet (behind the parameter sets of a first sample), its
    // prefixes overwritten in place.
    const size_t total = sets_.size() + size;
    if (total > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
        av_new_packet(packet_, static_cast<int>(total)) < 0) {
      return kVTVideoDecoderMalfunctionErr;
    }
    if (!sets_.empty()) memcpy(packet_->data, sets_.data(), sets_.size());
    if (size > 0) memcpy(packet_->data + sets_.size(), data, size);
    uint8_t* const es = packet_->data + sets_.size();
    bool key = false;
    for (size_t at = 0; at < size;) {
      if (size - at < 4) return Refuse();
      const uint32_t n =
          static_cast<uint32_t>(es[at]) << 24 | es[at + 1] << 16 | es[at + 2] << 8 | es[at + 3];
      memcpy(es + at, kStartCode, 4);
      at += 4;
      if (n > size - at) return Refuse();
      if (n > 0)
        key |= hevc_ ? ((es[at] >> 1) & 0x3F) >= 16 && ((es[at] >> 1) & 0x3F) <= 21
                     : (es[at] & 0x1F) == 5;
      at += n;
    }
    sets_.clear();
    // What a flush needs to rebuild the references: the samples from the
    // last key frame on, within a bound (kept by reference: the decoder
    // reads its packets and never writes them).
    if (key) {
      since_key_.clear();
      since_key_bytes_ = 0;
      replayable_ = true;
    }
    if (replayable_) {
      since_key_bytes_ += total;
      BufferRef kept(since_key_bytes_ > kMaxReplayBytes ? nullptr : av_buffer_ref(packet_->buf));
      if (kept == nullptr) {  // too much since the key frame, or no memory for a reference
        replayable_ = false;
        since_key_.clear();
      } else {
        since_key_.push_back({serial, std::move(kept), total});
      }
    }
    packet_->pts = static_cast<int64_t>(serial);
    av_frame_unref(latest_);
    taken_ = 0;
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return kVTVideoDecoderBadDataErr;
    return Receive(ready);
  }

  // The picture of the sample just decoded is complete in the memory the decoder took for it
  // while the decoder holds it back: it is given from there, and not again when the decoder lets
  // it out. Only the first samples since the key frame give theirs; later ones give none.
  bool FinishHeld(std::vector<BackEndPicture>* ready) override {
    if (!replayable_ || since_key_.size() > kMaxHeldReplay) return false;
    const uint64_t serial = since_key_.back().serial;
    if (taken_ != 1 || latest_->buf[0] == nullptr || latest_->pts != static_cast<int64_t>(serial)) {
      // The sample made more than its own picture (frames missing before it): the decoder is
      // drained and given the samples since the key frame again.
      FinishDelayed(ready);
      return true;
    }
    if (av_frame_ref(frame_, latest_) < 0) return false;
    av_frame_unref(latest_);
    // Cropped as the decoder crops the pictures it lets out (it exports the values with the
    // buffer).
    std::shared_ptr<PixelBuffer> image;
    int32_t r = av_frame_apply_cropping(frame_, 0) < 0 ? kVTVideoDecoderMalfunctionErr : kVTNoErr;
    if (r == kVTNoErr) r = ToNv12(&image);
    av_frame_unref(frame_);
    if (r != kVTNoErr) return false;
    replayed_.push_back(serial);
    ready->push_back({serial, std::move(image)});
    return true;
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
      packet_->buf = av_buffer_ref(s.es.get());
      if (packet_->buf == nullptr) continue;
      packet_->data = packet_->buf->data;
      packet_->size = static_cast<int>(s.size);
      packet_->pts = static_cast<int64_t>(s.serial);
      const int sent = avcodec_send_packet(ctx_, packet_);
      av_packet_unref(packet_);
      if (sent < 0) continue;
      std::vector<BackEndPicture> again;
      Receive(&again);
    }
  }

 private:
  static constexpr size_t kMaxReplayBytes = size_t{64} << 20;
  static constexpr size_t kMaxHeldReplay = 8;
  static constexpr size_t kPoolKeep = 8;
  struct UnrefBuffer {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
  };
  using BufferRef = std::unique_ptr<AVBufferRef, UnrefBuffer>;
  struct Sample {
    uint64_t serial;
    BufferRef es;  // the byte stream sent, with its padding
    size_t size;
  };
  // The planes a picture shows from the decoder's own memory.
  struct Planes {
    BufferRef luma, chroma;
  };

  // The decoder's own buffers; the last one taken is the picture of the sample being decoded.
  static int GetBuffer(AVCodecContext* c, AVFrame* f, int flags) {
    const int r = avcodec_default_get_buffer2(c, f, flags);
    if (r >= 0) {
      auto* self = static_cast<Libavcodec*>(c->opaque);
      ++self->taken_;
      av_frame_unref(self->latest_);
      if (av_frame_ref(self->latest_, f) < 0) av_frame_unref(self->latest_);
    }
    return r;
  }

  int32_t Refuse() {
    av_packet_unref(packet_);
    return kVTVideoDecoderBadDataErr;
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

  // One row of chroma pairs from the two planes.
  static void InterleaveRow(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n) {
    int x = 0;
#if defined(__AVX2__)
    for (; x + 32 <= n; x += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x));
      const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
      // unpack works within 128-bit lanes: put the halves back in order.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * x),
                          _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * x + 32),
                          _mm256_permute2x128_si256(lo, hi, 0x31));
    }
#endif
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x), _mm_unpacklo_epi8(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; x < n; ++x) {
      uv[2 * x] = u[x];
      uv[2 * x + 1] = v[x];
    }
  }

  // The decoded picture as NV12, the way a hardware decoder hands out its own picture memory:
  // the luma plane is the decoder's (held by reference until the buffer goes), the chroma
  // pairs are interleaved into a buffer of a pool.
  int32_t ToNv12(std::shared_ptr<PixelBuffer>* image) {
    if ((frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) ||
        frame_->width <= 0 || frame_->height <= 0 || frame_->width > 16384 ||
        frame_->height > 16384) {
      return kVTVideoDecoderUnsupportedDataFormatErr;
    }
    const int w = frame_->width, h = frame_->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    AVBufferRef* const luma = av_frame_get_plane_buffer(frame_, 0);
    if (luma == nullptr || frame_->linesize[0] < w || frame_->linesize[0] % kRowAlignment != 0) {
      return CopyToNv12(image);
    }
    // Rows padded as the platform's buffers are; the padding stays zero.
    const size_t uv_stride =
        (static_cast<size_t>(cw) * 2 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const size_t uv_size = uv_stride * static_cast<size_t>(ch);
    if (chroma_pool_ == nullptr || chroma_size_ != uv_size) {
      av_buffer_pool_uninit(&chroma_pool_);  // its buffers still out live on
      chroma_pool_ = av_buffer_pool_init(uv_size, av_buffer_allocz);
      chroma_size_ = uv_size;
      if (chroma_pool_ == nullptr) return kVTVideoDecoderMalfunctionErr;
    }
    auto planes = std::make_shared<Planes>();
    planes->luma.reset(av_buffer_ref(luma));
    planes->chroma.reset(av_buffer_pool_get(chroma_pool_));
    if (planes->luma == nullptr || planes->chroma == nullptr) return kVTVideoDecoderMalfunctionErr;
    uint8_t* const uv = planes->chroma->data;
    for (int y = 0; y < ch; ++y) {
      InterleaveRow(frame_->data[1] + y * frame_->linesize[1],
                    frame_->data[2] + y * frame_->linesize[2], uv + y * uv_stride, cw);
    }
    uint8_t* const bases[2] = {frame_->data[0], uv};
    const size_t strides[2] = {static_cast<size_t>(frame_->linesize[0]), uv_stride};
    if (PixelBuffer::CreateWithPlanarBytes(w, h, kPixelFormat420f, bases, strides,
                                           std::move(planes), image) != kMediaBufferNoErr) {
      return kVTVideoDecoderMalfunctionErr;
    }
    return kVTNoErr;
  }

  // Where the decoder's luma rows are not padded as the platform's: both planes copied.
  int32_t CopyToNv12(std::shared_ptr<PixelBuffer>* image) {
    // Every picture byte is written below; the padding comes zeroed and stays so in a buffer
    // used again.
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
    for (int y = 0; y < pb->PlaneHeight(1); ++y) {
      InterleaveRow(frame_->data[1] + y * frame_->linesize[1],
                    frame_->data[2] + y * frame_->linesize[2], uv_base + y * uv_stride,
                    pb->PlaneWidth(1));
    }
    pb->Unlock(0);
    *image = std::move(pb);
    return kVTNoErr;
  }

  DecompressionAttributes attrs_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* latest_ = nullptr;  // refers to the buffers of the picture being decoded
  int taken_ = 0;              // buffers taken for the sample being decoded
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> sets_;
  bool hevc_ = false;
  std::vector<Sample> since_key_;
  size_t since_key_bytes_ = 0;
  bool replayable_ = false;
  std::vector<uint64_t> replayed_;  // samples given again whose pictures were given
  std::unique_ptr<PixelBufferPool> pool_;
  AVBufferPool* chroma_pool_ = nullptr;
  size_t chroma_size_ = 0;
};

}  // namespace

std::unique_ptr<VideoDecoderBackEnd> MakeLibavcodecBackEnd() {
  return std::unique_ptr<VideoDecoderBackEnd>(new Libavcodec());
}

}  // namespace platform
