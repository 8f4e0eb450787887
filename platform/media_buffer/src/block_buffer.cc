/*
 * Wraps a run of bytes that is either borrowed from the caller, with an optional release callback,
 * or held in the buffer's own vector. Copying goes through the owning path, and readers reach both
 * kinds through one bounds-checked pointer query.
 */
#include "platform/block_buffer.h"

#include <string.h>

#include <utility>

namespace platform {

std::shared_ptr<BlockBuffer> BlockBuffer::WithMemory(void* data, size_t n, Release release) {
  std::shared_ptr<BlockBuffer> b(new BlockBuffer());
  b->data_ = static_cast<uint8_t*>(data);
  b->size_ = n;
  b->release_ = std::move(release);
  return b;
}

std::shared_ptr<BlockBuffer> BlockBuffer::Copy(const void* data, size_t n) {
  // Filled straight from the source (no zeroing first).
  const auto* from = static_cast<const uint8_t*>(data);
  return Own(n > 0 ? std::vector<uint8_t>(from, from + n) : std::vector<uint8_t>());
}

std::shared_ptr<BlockBuffer> BlockBuffer::Own(std::vector<uint8_t> bytes) {
  std::shared_ptr<BlockBuffer> b(new BlockBuffer());
  b->owned_ = std::move(bytes);
  b->data_ = b->owned_.data();
  b->size_ = b->owned_.size();
  return b;
}

BlockBuffer::~BlockBuffer() {
  if (release_) release_(data_);
}

int32_t BlockBuffer::GetDataPointer(size_t offset, size_t* length_at_offset, size_t* total_length,
                                    uint8_t** data) const {
  // An offset equal to the size is refused unless the buffer is empty: with 10 bytes, 9 leaves a
  // length of 1 and 10 fails, while 0 on an empty buffer succeeds.
  if (offset > size_ || (offset == size_ && size_ != 0)) return kMediaBufferErrBadOffset;
  if (length_at_offset != nullptr) *length_at_offset = size_ - offset;
  if (total_length != nullptr) *total_length = size_;
  if (data != nullptr) *data = data_ + offset;
  return kMediaBufferNoErr;
}

}  // namespace platform
