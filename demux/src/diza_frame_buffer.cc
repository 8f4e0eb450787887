/*
 * Holds one contiguous byte array in which frames are assembled. Appending goes through Reserve,
 * which alone allocates and moves the content, so a pointer taken earlier may dangle after a call
 * that grows the buffer. Clearing and consuming keep the allocation for the next frame; Free gives
 * it back.
 */
#include "diza_frame_buffer.h"

#include <string.h>

#include <new>

namespace qv::demux {

namespace {
// Frames are bounded by the demuxers' own limits far below this.
constexpr uint64_t kMaxUsable = 0x7FFFFFFFu - DizaFrameBuffer::kSlack;
}  // namespace

bool DizaFrameBuffer::Reserve(uint64_t needed) {
  if (needed <= capacity_) return true;
  if (needed > kMaxUsable) return false;
  uint64_t usable = needed;
  // The minimum counts only while nothing is allocated; later growth takes the size asked for.
  if (!data_ && usable < minimum_) usable = minimum_;
  const size_t bytes = static_cast<size_t>(usable) + kSlack;
  std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[bytes]);
  if (!fresh) return false;
  memset(fresh.get(), 0xAC, bytes);
  if (size_ > 0) memcpy(fresh.get(), data_.get(), size_);
  data_ = std::move(fresh);
  capacity_ = static_cast<uint32_t>(usable);
  return true;
}

bool DizaFrameBuffer::Append(const uint8_t* bytes, uint32_t n) {
  if (n == 0) return true;  // nothing to add, even to a buffer not yet allocated
  uint8_t* at = Grow(n);
  if (at == nullptr) return false;
  if (n > 0) memcpy(at, bytes, n);
  return true;
}

bool DizaFrameBuffer::AppendGrowing(const uint8_t* bytes, uint32_t n) {
  const uint64_t needed = static_cast<uint64_t>(size_) + n;
  // Doubling is only an attempt: if 700 bytes are needed and 650 fit, 1400 is tried, and should
  // that fail, Append still asks for 700.
  if (n > 0 && needed > capacity_) Reserve(2 * needed);  // else exactly what is needed, below
  return Append(bytes, n);
}

uint8_t* DizaFrameBuffer::Grow(uint32_t n) {
  if (!Reserve(static_cast<uint64_t>(size_) + n)) return nullptr;
  uint8_t* at = data_.get() + size_;
  size_ += n;
  return at;
}

void DizaFrameBuffer::Consume(uint32_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

void DizaFrameBuffer::Free() {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace qv::demux
