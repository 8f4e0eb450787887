// Stands in for the lock-free circular-buffer package: a single-producer single-consumer byte
// ring whose storage is mapped twice in a row, so every read is contiguous across its end.
#ifndef PLATFORM_BYTE_RING_INCLUDE_PLATFORM_BYTE_RING_H_
#define PLATFORM_BYTE_RING_INCLUDE_PLATFORM_BYTE_RING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace platform {

class ByteRing {
 public:
  ByteRing() = default;
  ~ByteRing();
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Makes storage of at least `capacity` bytes (rounded up to whole pages); false when the
  // system refused it. Releases earlier storage first.
  bool Init(size_t capacity);
  void Release();
  bool initialized() const { return base_ != nullptr; }

  size_t capacity() const { return capacity_; }
  size_t fill() const;
  size_t free_space() const { return capacity_ - fill(); }

  // Producer side: appends all `n` bytes, or nothing (false) when they do not fit.
  bool Produce(const void* data, size_t n);
  // Consumer side: the bytes waiting, as one contiguous run, and their count.
  const uint8_t* Tail(size_t* available) const;
  // Drops `n` bytes from the tail (at most what waits).
  void Consume(size_t n);
  void Clear();

 private:
  uint8_t* base_ = nullptr;
  size_t capacity_ = 0;
  // Running byte counts; their difference is the fill.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
};

}  // namespace platform

#endif  // PLATFORM_BYTE_RING_INCLUDE_PLATFORM_BYTE_RING_H_
