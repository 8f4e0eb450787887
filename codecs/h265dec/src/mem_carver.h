// Places module records in a caller block, or only measures them: GetMemSize
// and Create walk the same layout code, so the two never disagree.
#ifndef QV_CODECS_H265DEC_MEM_CARVER_H_
#define QV_CODECS_H265DEC_MEM_CARVER_H_

#include <cstdint>

class H265D_MemCarver {
 public:
  H265D_MemCarver() = default;  // measures only
  H265D_MemCarver(uint8_t* block, uint64_t bytes) : block_(block), bytes_(bytes), placing_(true) {}

  bool placing() const { return placing_; }
  bool overflowed() const { return overflowed_; }
  uint64_t total() const { return next_; }

  // 64-byte aligned pieces (the block itself is 128-aligned); null when
  // measuring or when the block is too small.
  template <typename T = uint8_t>
  T* Get(uint64_t bytes) {
    const uint64_t at = next_;
    const uint64_t size = (bytes + 63) / 64 * 64;
    if (bytes > (uint64_t{1} << 40)) {
      overflowed_ = true;
      return nullptr;
    }
    next_ += size;
    if (!placing_ || next_ > bytes_) {
      if (placing_) overflowed_ = true;
      return nullptr;
    }
    return reinterpret_cast<T*>(block_ + at);
  }

 private:
  uint8_t* block_ = nullptr;
  uint64_t bytes_ = 0;
  uint64_t next_ = 0;
  bool placing_ = false;
  bool overflowed_ = false;
};

#endif  // QV_CODECS_H265DEC_MEM_CARVER_H_
