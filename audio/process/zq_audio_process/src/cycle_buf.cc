/*
 * Queues audio bytes between a writer that appends blocks and a reader that takes pieces of its
 * own size. The unread bytes run from read_ up to write_: reading moves read_ on, appending moves
 * write_, and the bytes themselves are shifted only by an append or UpdateBuf. InputData calls
 * UpdateBuf, and the frame form of GetData calls GetData_Ex, with the mutex already held, so the
 * mutex has to be recursive.
 */
#include "cycle_buf.h"

#include <cstring>
#include <new>

namespace ZQ_APM {

CycleBuf::CycleBuf(uint32_t capacity) : capacity_(capacity) { ZQ_InitializeMutex(&mutex_); }

CycleBuf::~CycleBuf() {
  delete[] storage_;
  ZQ_DeleteMutex(&mutex_);
}

uint32_t CycleBuf::InputData(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0 || capacity_ == 0) return APM_ERR_PARAM;
  CVekLock lock(&mutex_);
  if (storage_ == nullptr) {
    storage_ = new (std::nothrow) uint8_t[capacity_];
    if (storage_ == nullptr) return APM_ERR_RESOURCE;
  }
  // Free space counts the consumed bytes in front too. With capacity 1000 and 900 unread, an
  // append of 200 grows the buffer to 1200; beyond kMaxBytes the block is refused whole and the
  // unread bytes stay.
  if (capacity_ - (write_ - read_) < length) {
    if (uint64_t{capacity_} + length > kMaxBytes) return APM_ERR_OVERFLOW;
    if (const uint32_t r = UpdateBuf(capacity_ + length); r != APM_OK) return r;
  }
  // The bytes fit, but not behind write_. With capacity 1000, read_ 600 and write_ 900, an append
  // of 200 first moves the 300 unread bytes to the front, then ends at 500. The ranges may
  // overlap, hence memmove.
  if (write_ + length > capacity_) {
    std::memmove(storage_, storage_ + read_, write_ - read_);
    write_ -= read_;
    read_ = 0;
  }
  std::memcpy(storage_ + write_, data, length);
  write_ += length;
  return APM_OK;
}

uint32_t CycleBuf::InputData(const AudioFrame* frame) {
  if (frame == nullptr || frame->GetData() == nullptr || frame->GetFrameLen() < 1) {
    return APM_ERR_PARAM;
  }
  return InputData(frame->GetData(), frame->GetFrameLen());
}

uint32_t CycleBuf::UpdateBuf(uint32_t size) {
  if (size == 0 || size <= capacity_) return APM_ERR_PARAM;
  CVekLock lock(&mutex_);
  auto* grown = new (std::nothrow) uint8_t[size];
  if (grown == nullptr) return APM_ERR_RESOURCE;
  if (storage_ != nullptr) std::memcpy(grown, storage_ + read_, write_ - read_);
  delete[] storage_;
  storage_ = grown;
  write_ -= read_;
  read_ = 0;
  capacity_ = size;
  return APM_OK;
}

uint32_t CycleBuf::GetData(uint8_t* dst, uint32_t length) {
  if (dst == nullptr) return APM_ERR_PARAM;
  CVekLock lock(&mutex_);
  if (storage_ == nullptr) return APM_ERR_STATE;
  if (write_ - read_ < length) return APM_ERR_NO_DATA;
  std::memcpy(dst, storage_ + read_, length);
  read_ += length;
  return APM_OK;
}

uint32_t CycleBuf::GetData(AudioFrame* frame, uint32_t length) {
  CVekLock lock(&mutex_);
  if (const uint32_t r = GetData_Ex(frame, length); r != APM_OK) return r;
  read_ += length;
  return APM_OK;
}

uint32_t CycleBuf::GetData_Ex(AudioFrame* frame, uint32_t length) {
  if (frame == nullptr || length == 0) return APM_ERR_PARAM;
  CVekLock lock(&mutex_);
  if (storage_ == nullptr) return APM_ERR_STATE;
  if (write_ - read_ < length) return APM_ERR_NO_DATA;
  return frame->UpdataFrame(storage_ + read_, length, 0, 0);
}

// Consumes nothing: the reader calls CommitRead when done, and must do so before an append moves
// or replaces the storage.
uint8_t* CycleBuf::GetData(uint32_t length) {
  CVekLock lock(&mutex_);
  return storage_ != nullptr && write_ - read_ >= length ? storage_ + read_ : nullptr;
}

uint32_t CycleBuf::CommitRead(uint32_t length) {
  CVekLock lock(&mutex_);
  if (write_ - read_ < length) return APM_ERR_NO_DATA;
  read_ += length;
  return APM_OK;
}

uint32_t CycleBuf::GetDataLen() {
  CVekLock lock(&mutex_);
  return write_ - read_;
}

uint32_t CycleBuf::GetFreeBufLen() {
  CVekLock lock(&mutex_);
  return capacity_ - (write_ - read_);
}

uint32_t CycleBuf::GetCapacity() {
  CVekLock lock(&mutex_);
  return capacity_;
}

void CycleBuf::Reset() {
  CVekLock lock(&mutex_);
  read_ = write_ = 0;
}

}  // namespace ZQ_APM
