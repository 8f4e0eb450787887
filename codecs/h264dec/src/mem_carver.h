// Lays module pieces out in a caller memory block, or only measures them: the
// same layout code then serves GetMemSize and Create, so the two never differ.
#ifndef QV_CODECS_H264DEC_MEM_CARVER_H_
#define QV_CODECS_H264DEC_MEM_CARVER_H_

#include <cstdint>

class MemCarver {
 public:
  // Measuring carver: hands out no memory.
  MemCarver() = default;
  MemCarver(uint8_t* base, uint64_t size) : base_(base), size_(size), placing_(true) {}

  bool placing() const { return placing_; }
  bool failed() const { return failed_; }
  uint64_t used() const { return used_; }

  // A piece rounded up to 64 bytes, 64-byte aligned (the block is 128-aligned).
  template <typename T = uint8_t>
  T* Take(uint64_t bytes) {
    const uint64_t rounded = (bytes + 63) & ~uint64_t{63};
    const uint64_t at = used_;
    if (rounded > (uint64_t{1} << 40) || used_ + rounded < used_) {
      failed_ = true;
      return nullptr;
    }
    used_ += rounded;
    if (!placing_) return nullptr;
    if (used_ > size_) {
      failed_ = true;
      return nullptr;
    }
    return reinterpret_cast<T*>(base_ + at);
  }

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t used_ = 0;
  bool placing_ = false;
  bool failed_ = false;
};

#endif  // QV_CODECS_H264DEC_MEM_CARVER_H_
