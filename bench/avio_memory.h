// libavformat reading a buffer in memory through a custom AVIOContext: the
// peer side of the demux benchmarks.
#ifndef QV_BENCH_AVIO_MEMORY_H_
#define QV_BENCH_AVIO_MEMORY_H_

#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace qv::bench {

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

inline int ReadPacket(void* opaque, uint8_t* buf, int size) {
  MemoryReader* r = static_cast<MemoryReader*>(opaque);
  const size_t left = r->size - r->pos;
  if (left == 0) return AVERROR_EOF;
  const size_t n = static_cast<size_t>(size) < left ? static_cast<size_t>(size) : left;
  memcpy(buf, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// An input of the named format opened on the reader; null on failure.
// `flags` are added to the context's (AVFMT_FLAG_CUSTOM_IO always).
class MemoryInput {
 public:
  MemoryInput(const std::vector<uint8_t>& bytes, const char* format, int flags = 0)
      : reader_{bytes.data(), bytes.size(), 0} {
    const int buffer_size = 1 << 16;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
    io_ = avio_alloc_context(buffer, buffer_size, 0, &reader_, ReadPacket, nullptr, nullptr);
    ctx_ = avformat_alloc_context();
    ctx_->pb = io_;
    ctx_->flags |= flags | AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&ctx_, nullptr, av_find_input_format(format), nullptr) != 0) {
      ctx_ = nullptr;  // freed by avformat_open_input
    }
  }
  ~MemoryInput() {
    if (ctx_ != nullptr) avformat_close_input(&ctx_);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  AVFormatContext* get() const { return ctx_; }

 private:
  MemoryReader reader_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* ctx_ = nullptr;
};

}  // namespace qv::bench

#endif  // QV_BENCH_AVIO_MEMORY_H_
