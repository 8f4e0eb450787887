// The arithmetic decoder of the SVAC slice data: the standard's
// logarithmic-range binary decoder on 8-bit registers, with its contexts.
// Bits past the slice data read as zeros; the macroblock layer compares the
// byte index with the slice's bit count.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_AEC_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_AEC_H_

#include <stddef.h>
#include <stdint.h>

namespace svac {

struct AecContext {
  uint8_t mps;
  uint8_t cycle;
  uint16_t lg_pmps;  // 10 bits
};

inline constexpr int kAecContexts = 332;
inline constexpr int kCtxSliceEnd = 326;
inline constexpr int kCtxBypass = 331;

class AecEngine {
 public:
  static void ResetContexts(AecContext* ctx) {
    for (int i = 0; i < kAecContexts; ++i) ctx[i] = {0, 0, 1023};
    ctx[kCtxSliceEnd].lg_pmps = 4;
  }

  void Start(const uint8_t* data, size_t bytes, size_t byte_index) {
    data_ = data;
    bytes_ = bytes;
    index_ = byte_index;
    bits_left_ = 0;
    value_t_ = 0;
    for (int i = 0; i < 9; ++i) value_t_ = (value_t_ << 1) | Bit();
    value_s_ = 0;
    while (value_t_ < 256 && Live()) {
      value_t_ = (value_t_ << 1) | Bit();
      ++value_s_;
    }
    value_t_ &= 255;
    s1_ = 0;
    t1_ = 255;
  }

  // One bin; `bypass` and `terminate` leave the context unchanged.
  int Decode(AecContext* c, bool frozen = false) { return DecodeMixed(c, nullptr, frozen); }

  int DecodeMixed(AecContext* c1, AecContext* c2, bool frozen = false) {
    uint32_t lg;
    int mps;
    if (c2 == nullptr) {
      lg = c1->lg_pmps;
      mps = c1->mps;
    } else if (c1->mps == c2->mps) {
      lg = (uint32_t(c1->lg_pmps) + c2->lg_pmps) >> 1;
      mps = c1->mps;
    } else if (c1->lg_pmps < c2->lg_pmps) {
      lg = 1023 - ((uint32_t(c2->lg_pmps) - c1->lg_pmps) >> 1);
      mps = c1->mps;
    } else {
      lg = 1023 - ((uint32_t(c1->lg_pmps) - c2->lg_pmps) >> 1);
      mps = c2->mps;
    }
    lg >>= 2;
    const uint32_t borrow = t1_ < lg ? 1 : 0;
    const uint32_t s2 = s1_ + borrow;
    const uint32_t t2 = t1_ + 256 * borrow - lg;
    int bin;
    if (value_s_ < s2 || (value_s_ == s2 && value_t_ >= t2)) {
      bin = !mps;
      if (value_s_ == s2) {
        value_t_ -= t2;
      } else {
        value_t_ = ((value_t_ << 1) | Bit()) - t2 + 256;
      }
      uint32_t range = lg + (borrow ? t1_ : 0);
      while (range < 256) {
        range <<= 1;
        value_t_ = (value_t_ << 1) | Bit();
      }
      s1_ = 0;
      t1_ = range & 255;
      value_s_ = 0;
      while (value_t_ < 256 && Live()) {
        value_t_ = (value_t_ << 1) | Bit();
        ++value_s_;
      }
      value_t_ &= 255;
    } else {
      bin = mps;
      s1_ = s2;
      t1_ = t2;
    }
    if (!frozen) {
      Update(c1, bin);
      if (c2 != nullptr) Update(c2, bin);
    }
    return bin;
  }

  static void Update(AecContext* c, int bin) {
    const int old = c->cycle;
    if (bin == c->mps) {
      c->cycle = uint8_t(old < 1 ? 1 : old);
      const int shift = old < 2 ? 3 : old == 2 ? 4 : 5;
      c->lg_pmps = uint16_t(c->lg_pmps - ((c->lg_pmps >> shift) + (c->lg_pmps >> (shift + 2))));
    } else {
      c->cycle = uint8_t(old + 1 > 3 ? 3 : old + 1);
      uint32_t lg = c->lg_pmps + (old < 2 ? 197u : old == 2 ? 95u : 46u);
      if (lg > 1023) {
        lg = 2047 - lg;
        c->mps = uint8_t(!c->mps);
      }
      c->lg_pmps = uint16_t(lg);
    }
  }

  size_t byte_index() const { return index_; }

 private:
  // Bits are available while the reader is within a few bytes past the
  // data: zeros beyond it never end a renormalisation loop.
  bool Live() const { return index_ <= bytes_ + 8; }
  uint32_t Bit() {
    if (bits_left_ == 0) {
      byte_ = index_ < bytes_ ? data_[index_] : 0;
      ++index_;
      bits_left_ = 8;
    }
    --bits_left_;
    return (byte_ >> bits_left_) & 1;
  }

  const uint8_t* data_ = nullptr;
  size_t bytes_ = 0, index_ = 0;
  uint32_t byte_ = 0;
  int bits_left_ = 0;
  uint32_t s1_ = 0, t1_ = 255, value_s_ = 0, value_t_ = 0;
};

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_AEC_H_
