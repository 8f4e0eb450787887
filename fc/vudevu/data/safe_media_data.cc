#include <stdlib.h>
#include <string.h>

#include "vudevu_media_data.h"
#include "vudevu_result.h"

namespace VudevU {

CSafeMediaData::~CSafeMediaData() { free(buffer_); }

int CSafeMediaData::SetBufSize(uint32_t size) {
  if (size > kMaxSize) return MX_E_PARAMETER;
  std::lock_guard<std::mutex> guard(mutex_);
  // The size is fixed once the buffer exists: lent regions point into it.
  if (!buffer_) size_ = size;
  return MX_OK;
}

int CSafeMediaData::SetFormatType(uint32_t type) {
  std::lock_guard<std::mutex> guard(mutex_);
  format_ = type;
  if (type == 4 || type == 0x104) prefix_ = 4;
  return MX_OK;
}

void CSafeMediaData::CompactLocked() {
  if (read_ == 0) return;
  origin_ += read_;
  write_ -= read_;
  read_ = 0;
  if (origin_ > size_) {
    memmove(buffer_, buffer_ + origin_, write_);
    origin_ = 0;
  }
}

int CSafeMediaData::InputData(const unsigned char* data, uint32_t length) {
  if (!data || length == 0) return MX_E_PARAMETER;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!buffer_) {
    size_t rounded = (2 * static_cast<size_t>(size_) + 63) & ~size_t{63};
    if (rounded == 0) return MX_E_MEMORY;
    origin_ = 0;
    buffer_ = static_cast<unsigned char*>(aligned_alloc(64, rounded));
    if (!buffer_) return MX_E_MEMORY;
  }
  uint64_t need = static_cast<uint64_t>(length) + prefix_;
  if (!lent_ && need > size_ - write_) CompactLocked();
  if (need > 0xFFFFFFFFu || need > size_ - write_) {
    overflow_ = 1;
    return MX_E_OVERFLOW;
  }
  if (prefix_ == 4) {
    const unsigned char le[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    memcpy(At(write_), le, 4);
  }
  memcpy(At(write_ + prefix_), data, length);
  write_ += static_cast<uint32_t>(need);
  overflow_ = 0;
  return MX_OK;
}

int CSafeMediaData::LockBuf(unsigned char** data, unsigned* length) {
  if (!data || !length) return MX_E_PARAMETER;
  std::lock_guard<std::mutex> guard(mutex_);
  if (buffer_) {
    *data = At(read_);
    *length = write_ - read_;
  } else {
    *data = nullptr;
    *length = 0;
  }
  lent_ = 1;
  return MX_OK;
}

int CSafeMediaData::UnlockBuf(unsigned used) { return Unlock(used, false); }

int CSafeMediaData::UnlockBufAfterFrame(unsigned used) { return Unlock(used, true); }

int CSafeMediaData::Unlock(unsigned used, bool frame_out) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (static_cast<uint64_t>(read_) + used > write_) return MX_E_PARAMETER;
  if (buffer_) read_ += used;
  if (overflow_) {
    // The last input was refused: make room so that input can go on, by
    // compaction, or, when the reader is stuck at the start of a full buffer,
    // by dropping what it cannot use. A reader that handed out a frame is
    // not stuck: the refusal waits for its next turn.
    if (read_ != 0) {
      CompactLocked();
      overflow_ = 0;
    } else if (used == 0 && !frame_out) {
      write_ = read_;
      overflow_ = 0;
    }
  }
  lent_ = 0;
  return MX_OK;
}

uint32_t CSafeMediaData::GetDataLen() {
  std::lock_guard<std::mutex> guard(mutex_);
  return write_ > read_ ? write_ - read_ : 0;
}

uint32_t CSafeMediaData::CopyUnread(unsigned char* out, uint32_t max) {
  if (out == nullptr) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!buffer_ || write_ <= read_) return 0;
  const uint32_t n = write_ - read_ < max ? write_ - read_ : max;
  memcpy(out, At(read_), n);
  return n;
}

int CSafeMediaData::ClearBuf() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (buffer_) memset(buffer_, 0, 2 * static_cast<size_t>(size_));
  origin_ = read_ = write_ = lent_ = overflow_ = 0;
  return MX_OK;
}

}  // namespace VudevU
