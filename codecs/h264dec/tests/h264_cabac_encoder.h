// The H.264 CABAC arithmetic encoder (clause 9.3.4.2), for tests that write
// bins and check what the decoder reads.
#ifndef QV_CODECS_H264DEC_TESTS_H264_CABAC_ENCODER_H_
#define QV_CODECS_H264DEC_TESTS_H264_CABAC_ENCODER_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "cabac_tables.h"
#include "ecd.h"
#include "h264_stream_builder.h"

namespace qv::h264test {

// Starts from the decoder's initial states of a slice, or from given ones.
class CabacEncoder {
 public:
  CabacEncoder(int slice_type, int qp) {
    H264D_CABAC_CTX* c = new H264D_CABAC_CTX();
    H264D_CABAC_init_states(c, slice_type, qp, 0);
    std::memcpy(states_, c->states, sizeof(states_));
    delete c;
  }
  explicit CabacEncoder(const uint8_t* states) { std::memcpy(states_, states, sizeof(states_)); }
  void Decision(int ctx, int bin) {
    const int s = states_[ctx], p = s >> 1, mps = s & 1;
    const int lps = kCabacRangeLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      states_[ctx] = static_cast<uint8_t>(p == 0 ? 1 - mps : 2 * kCabacTransLps[p] + mps);
    } else {
      states_[ctx] = static_cast<uint8_t>(2 * (p < 62 ? p + 1 : p) + mps);
    }
    Renorm();
  }
  void Bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      PutBit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      PutBit(0);
    } else {
      low_ -= 512;
      outstanding_++;
    }
  }
  // A k-th order Exp-Golomb code in bypass bins.
  void ExpGolombBypass(int value, int k) {
    while (value >= (1 << k)) {
      Bypass(1);
      value -= 1 << k;
      ++k;
    }
    Bypass(0);
    while (k-- > 0) Bypass((value >> k) & 1);
  }
  void Terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      Renorm();
      PutBit((low_ >> 9) & 1);
      out_.Put(((low_ >> 7) & 3) | 1, 2);
    } else {
      Renorm();
    }
  }
  // The bytes so far, the last byte padded with zeros.
  std::vector<uint8_t> Bytes() const { return out_.bytes; }
  BitWriter& writer() { return out_; }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        PutBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        PutBit(1);
      } else {
        low_ -= 256;
        outstanding_++;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void PutBit(int b) {
    if (first_) {
      first_ = false;
    } else {
      out_.Put(b, 1);
    }
    while (outstanding_ > 0) {
      out_.Put(1 - b, 1);
      outstanding_--;
    }
  }
  uint8_t states_[1024];
  uint32_t low_ = 0, range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
  BitWriter out_;
};

}  // namespace qv::h264test

#endif  // QV_CODECS_H264DEC_TESTS_H264_CABAC_ENCODER_H_
