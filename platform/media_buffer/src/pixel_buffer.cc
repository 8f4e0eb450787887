/*
 * Allocates planar or BGRA pixel storage, wraps planes owned elsewhere, and recycles buffers
 * through a pool. Plane records carry size, stride and either an offset or an outside pointer, and
 * an address is handed out only while the lock count is above zero. A mutex guards that count and
 * the attachments. The pool gives out aliases whose deleter can put the buffer back on a shared
 * shelf.
 */
#include "platform/pixel_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/block_buffer.h"

namespace platform {

namespace {
constexpr size_t kRowAlignment = 64;
// Rounds up to a multiple of 64: a 100-pixel BGRA row needs 400 bytes and gets 448, while 1920
// stays 1920.
size_t AlignUp(size_t v) { return (v + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }
}  // namespace

int32_t PixelBuffer::Create(int32_t width, int32_t height, uint32_t format,
                            std::shared_ptr<PixelBuffer>* out) {
  return Make(width, height, format, true, out);
}

int32_t PixelBuffer::CreateForOverwrite(int32_t width, int32_t height, uint32_t format,
                                        std::shared_ptr<PixelBuffer>* out) {
  return Make(width, height, format, false, out);
}

int32_t PixelBuffer::Make(int32_t width, int32_t height, uint32_t format, bool paint,
                          std::shared_ptr<PixelBuffer>* out) {
  if (out == nullptr || width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return kMediaBufferErrParam;
  }
  std::shared_ptr<PixelBuffer> pb(new PixelBuffer());
  pb->width_ = width;
  pb->height_ = height;
  pb->format_ = format;
  size_t offset = 0;
  auto add = [&](int32_t w, int32_t h, size_t bytes_per_pixel) {
    const size_t stride = AlignUp(static_cast<size_t>(w) * bytes_per_pixel);
    pb->planes_.push_back(Plane{w, h, stride, offset});
    offset += stride * static_cast<size_t>(h);
  };
  if (format == kPixelFormat420v || format == kPixelFormat420f) {
    add(width, height, 1);
    // Chroma sizes round up so an odd edge still has a sample: a 5 x 5 image gets 3 x 3 pairs.
    add((width + 1) / 2, (height + 1) / 2, 2);
  } else if (format == kPixelFormatBGRA) {
    add(width, height, 4);
  } else {
    return kMediaBufferErrParam;
  }
  if (!paint) {
    pb->storage_.resize(offset);
    for (size_t i = 0; i < pb->planes_.size(); ++i) {
      const Plane& p = pb->planes_[i];
      const size_t used = static_cast<size_t>(p.width) * (format == kPixelFormatBGRA ? 4 : i + 1);
      for (int32_t row = 0; row < p.height; ++row) {
        // Clears only the bytes after the visible pixels, 48 per row for a 100-pixel BGRA row of
        // stride 448; the caller is expected to write the rest.
        std::memset(pb->storage_.data() + p.offset + row * p.stride + used, 0, p.stride - used);
      }
    }
    *out = std::move(pb);
    return kMediaBufferNoErr;
  }
  // Each byte written once: black for the video-range formats (luma 16, chroma 128), neutral
  // chroma for full range, zero for BGRA.
  const size_t luma = pb->planes_.size() > 1 ? pb->planes_[1].offset : offset;
  pb->storage_.reserve(offset);
  // BGRA has a single plane, so this fills the whole buffer with zero and the resize below adds
  // nothing. For the planar formats it stops where chroma begins.
  pb->storage_.assign(luma, format == kPixelFormat420v ? 16 : 0);
  pb->storage_.resize(offset, 128);
  *out = std::move(pb);
  return kMediaBufferNoErr;
}

int32_t PixelBuffer::CreateWithPlanarBytes(int32_t width, int32_t height, uint32_t format,
                                           uint8_t* const planes[2], const size_t strides[2],
                                           std::shared_ptr<void> owner,
                                           std::shared_ptr<PixelBuffer>* out) {
  if (out == nullptr || planes == nullptr || strides == nullptr || width <= 0 || height <= 0 ||
      width > 16384 || height > 16384 ||
      (format != kPixelFormat420v && format != kPixelFormat420f)) {
    return kMediaBufferErrParam;
  }
  const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  // The chroma stride must cover two bytes for each rounded-up column, so a width of 5 needs at
  // least 6.
  if (planes[0] == nullptr || planes[1] == nullptr || strides[0] < static_cast<size_t>(width) ||
      strides[1] < static_cast<size_t>(cw) * 2) {
    return kMediaBufferErrParam;
  }
  std::shared_ptr<PixelBuffer> pb(new PixelBuffer());
  pb->width_ = width;
  pb->height_ = height;
  pb->format_ = format;
  pb->planes_.push_back(Plane{width, height, strides[0], 0, planes[0]});
  pb->planes_.push_back(Plane{cw, ch, strides[1], 0, planes[1]});
  // Holding the owner keeps the outside planes alive as long as this buffer.
  pb->owner_ = std::move(owner);
  *out = std::move(pb);
  return kMediaBufferNoErr;
}

size_t PixelBuffer::DataSize() const {
  // Outside planes leave storage_ empty, so their size is summed from stride times height, padding
  // included.
  if (planes_.empty() || planes_[0].outside == nullptr) return storage_.size();
  size_t n = 0;
  for (const Plane& p : planes_) n += p.stride * static_cast<size_t>(p.height);
  return n;
}

int32_t PixelBuffer::PlaneWidth(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}

int32_t PixelBuffer::PlaneHeight(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}

size_t PixelBuffer::BytesPerRow(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].stride : 0;
}

int32_t PixelBuffer::Lock(uint32_t) {
  std::lock_guard<std::mutex> g(mutex_);
  if (fail_locks_) return kMediaBufferErrNotLocked;
  // Locks nest, so each successful one needs its own Unlock before the count returns to zero.
  ++lock_count_;
  return kMediaBufferNoErr;
}

int32_t PixelBuffer::Unlock(uint32_t) {
  std::lock_guard<std::mutex> g(mutex_);
  if (lock_count_ == 0) return kMediaBufferErrNotLocked;
  --lock_count_;
  return kMediaBufferNoErr;
}

uint8_t* PixelBuffer::BaseAddress(size_t plane) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (lock_count_ == 0 || plane >= planes_.size()) return nullptr;
  if (planes_[plane].outside != nullptr) return planes_[plane].outside;
  return const_cast<uint8_t*>(storage_.data()) + planes_[plane].offset;
}

bool PixelBuffer::Recyclable() const {
  std::lock_guard<std::mutex> g(mutex_);
  // A buffer still locked, or set to refuse locks, is not fit for the next user.
  return lock_count_ == 0 && !fail_locks_;
}

PixelBufferPool::PixelBufferPool(int32_t width, int32_t height, uint32_t format, size_t keep)
    : width_(width), height_(height), format_(format), shelf_(std::make_shared<Shelf>()) {
  // The limit sits on the shelf because deleters need it even after the pool itself is gone.
  shelf_->keep = keep;
}

int32_t PixelBufferPool::Create(std::shared_ptr<PixelBuffer>* out) {
  if (out == nullptr) return kMediaBufferErrParam;
  std::shared_ptr<PixelBuffer> pb;
  {
    std::lock_guard<std::mutex> g(shelf_->mutex);
    if (!shelf_->free.empty()) {
      // Takes the buffer returned last; its old pixels are not cleared.
      pb = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
  }
  if (pb == nullptr) {
    const int32_t r = PixelBuffer::CreateForOverwrite(width_, height_, format_, &pb);
    if (r != kMediaBufferNoErr) return r;
  }
  // The buffer the caller holds is an alias; when its last holder lets go, the buffer goes back
  // on the shelf (which lives as long as a buffer of it is out).
  PixelBuffer* raw = pb.get();
  *out =
      std::shared_ptr<PixelBuffer>(raw, [shelf = shelf_, pb = std::move(pb)](PixelBuffer*) mutable {
        // Leaving early keeps the buffer off the shelf, so it is freed along with the deleter that
        // captured it; a full shelf ends the same way.
        if (!pb->Recyclable()) return;
        std::lock_guard<std::mutex> g(shelf->mutex);
        if (shelf->free.size() < shelf->keep) shelf->free.push_back(std::move(pb));
      });
  return kMediaBufferNoErr;
}

size_t PixelBufferPool::Waiting() const {
  std::lock_guard<std::mutex> g(shelf_->mutex);
  return shelf_->free.size();
}

void PixelBuffer::SetAttachment(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> g(mutex_);
  attachments_[key] = std::move(value);
}

std::string PixelBuffer::Attachment(const std::string& key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = attachments_.find(key);
  // A missing key and a stored empty value look the same to the caller.
  return it == attachments_.end() ? std::string() : it->second;
}

}  // namespace platform
