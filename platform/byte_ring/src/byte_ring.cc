/*
 * Implements the ring over one anonymous memory file mapped at two adjacent address ranges, so a
 * copy or read starting near the end simply continues into the mirror. head_ and tail_ only grow
 * while data flows and are reduced modulo the capacity just for addressing, which keeps full and
 * empty distinct. Produce advances head_ and Consume advances tail_; Init and Release replace the
 * mapping, so neither side may be active then.
 */
#include "platform/byte_ring.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

ByteRing::~ByteRing() { Release(); }

bool ByteRing::Init(size_t capacity) {
  Release();
  if (capacity == 0) return false;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Keeps both the rounding up and the later 2 * size from overflowing.
  if (capacity > (SIZE_MAX / 2) - page) return false;
  // With 4096-byte pages, 1000 becomes 4096; the second mapping must start on a page boundary.
  const size_t size = (capacity + page - 1) / page * page;
  const int fd = memfd_create("byte_ring", MFD_CLOEXEC);
  if (fd < 0) return false;
  void* region = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    // Reserve both halves, then map the same pages into each.
    region = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  bool ok = region != MAP_FAILED;
  if (ok) {
    auto* low = static_cast<uint8_t*>(region);
    ok =
        mmap(low, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
        mmap(low + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    if (!ok) munmap(region, 2 * size);
  }
  // The mappings keep the memory alive without the descriptor.
  close(fd);
  if (!ok) return false;
  base_ = static_cast<uint8_t*>(region);
  capacity_ = size;
  head_ = 0;
  tail_ = 0;
  return true;
}

void ByteRing::Release() {
  if (base_ != nullptr) munmap(base_, 2 * capacity_);
  base_ = nullptr;
  capacity_ = 0;
  head_ = 0;
  tail_ = 0;
}

size_t ByteRing::fill() const {
  return static_cast<size_t>(head_.load(std::memory_order_acquire) -
                             tail_.load(std::memory_order_acquire));
}

bool ByteRing::Produce(const void* data, size_t n) {
  if (base_ == nullptr || n > free_space()) return false;
  const uint64_t head = head_.load(std::memory_order_relaxed);
  memcpy(base_ + head % capacity_, data, n);  // the mirror takes what runs past the end
  // Published after the copy, so a consumer that sees the new head also sees the bytes.
  head_.store(head + n, std::memory_order_release);
  return true;
}

const uint8_t* ByteRing::Tail(size_t* available) const {
  *available = fill();
  // Must precede the modulo, since capacity_ is 0 here.
  if (base_ == nullptr) return nullptr;
  return base_ + tail_.load(std::memory_order_relaxed) % capacity_;
}

void ByteRing::Consume(size_t n) {
  n = std::min(n, fill());
  tail_.fetch_add(n, std::memory_order_release);
}

// Moves only the tail, so it belongs to the consumer side.
void ByteRing::Clear() { tail_.store(head_.load(std::memory_order_acquire)); }

}  // namespace platform
