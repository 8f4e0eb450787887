// Presentation stamps of bare H.265 streams, for the tools that feed a
// decoder which orders its pictures by stamp.
#ifndef QV_TOOLS_COMMON_HEVC_STAMPS_H_
#define QV_TOOLS_COMMON_HEVC_STAMPS_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tools/h264dec/h264_syntax.h"

namespace qv::tools {

// Stamps of a bare H.265 byte stream: the picture order count of each
// access unit's first slice segment, counted on across coded video
// sequences, so that the handle puts B pictures in place.
class HevcStamps {
 public:
  int32_t Next(const uint8_t* data, size_t length) {
    namespace rw = qv::h264rw;
    for (const rw::Nal& nal : rw::SplitNals(std::vector<uint8_t>(data, data + length))) {
      if (nal.rbsp.empty()) continue;
      const int type = ((nal.ref_idc << 5) | nal.type) >> 1;
      const int tid = (nal.rbsp[0] & 7) - 1;
      rw::BitReader r(nal.rbsp, 8);
      if (type == 33) {
        ReadSps(&r);
      } else if (type == 34) {
        const uint32_t id = r.Ue(), sps = r.Ue();
        if (id < 64 && sps < 16 && !r.overrun()) {
          Pps& p = pps_[id];
          p.sps = static_cast<int>(sps);
          p.dependent = r.Bits(1);
          p.output_flag = r.Bits(1);
          p.extra_bits = static_cast<int>(r.Bits(3));
        }
      } else if (type == 36 || type == 37) {
        new_sequence_ = true;
      } else if (type <= 21 && !(type >= 10 && type <= 15)) {
        return Stamp(&r, type, tid);
      }
    }
    return static_cast<int32_t>(++last_);
  }

 private:
  struct Pps {
    int sps = -1;
    uint32_t dependent = 0, output_flag = 0;
    int extra_bits = 0;
  };
  struct Sps {
    bool valid = false;
    bool separate_planes = false;
    int log2_poc_lsb = 4;
  };

  void ReadSps(qv::h264rw::BitReader* r) {
    r->Bits(4);
    const int sub_layers = static_cast<int>(r->Bits(3));
    r->Bits(1);
    r->Bits(32);
    r->Bits(32);
    r->Bits(32);  // general profile, tier and level
    int present[8] = {};
    for (int i = 0; i < sub_layers; ++i) present[i] = static_cast<int>(r->Bits(2));
    if (sub_layers > 0) r->Bits(2 * (8 - sub_layers));
    for (int i = 0; i < sub_layers; ++i) {
      if (present[i] & 2) {
        r->Bits(32);
        r->Bits(32);
        r->Bits(24);
      }
      if (present[i] & 1) r->Bits(8);
    }
    const uint32_t id = r->Ue();
    Sps s;
    s.valid = true;
    if (r->Ue() == 3) s.separate_planes = r->Bits(1) != 0;
    r->Ue();
    r->Ue();
    if (r->Bits(1) != 0) {
      for (int i = 0; i < 4; ++i) r->Ue();
    }
    r->Ue();
    r->Ue();
    const uint32_t lsb = r->Ue();
    if (id >= 16 || lsb > 12 || r->overrun()) return;
    s.log2_poc_lsb = static_cast<int>(lsb) + 4;
    sps_[id] = s;
  }

  int32_t Stamp(qv::h264rw::BitReader* r, int type, int tid) {
    const bool first = r->Bits(1) != 0;
    if (!first) return static_cast<int32_t>(++last_);
    if (type >= 16) r->Bits(1);
    const uint32_t pps_id = r->Ue();
    if (pps_id >= 64 || pps_[pps_id].sps < 0 || !sps_[pps_[pps_id].sps].valid) {
      return static_cast<int32_t>(++last_);
    }
    const Pps& p = pps_[pps_id];
    const Sps& s = sps_[p.sps];
    r->Bits(p.extra_bits);
    r->Ue();  // slice_type
    if (p.output_flag != 0) r->Bits(1);
    if (s.separate_planes) r->Bits(2);
    const bool idr = type == 19 || type == 20;
    const int64_t lsb = idr ? 0 : r->Bits(s.log2_poc_lsb);
    if (r->overrun()) return static_cast<int32_t>(++last_);
    const int64_t max_lsb = int64_t{1} << s.log2_poc_lsb;
    // An IRAP picture that starts a coded video sequence: IDR, BLA, or a
    // CRA first in the stream or after an end of sequence.
    const bool starts = type >= 16 && type <= 23 && (type <= 20 || new_sequence_ || !seen_);
    int64_t msb = 0;
    if (!starts) {
      msb = prev_msb_;
      if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
        msb += max_lsb;
      } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
        msb -= max_lsb;
      }
    }
    const int64_t poc = msb + lsb;
    // Leading pictures of the new sequence still come after the old one.
    if (starts) base_ = last_ + 1 + max_lsb - poc;
    seen_ = true;
    new_sequence_ = false;
    const bool sub_layer_non_ref = type <= 14 && type % 2 == 0;
    if (tid == 0 && !(type >= 6 && type <= 9) && !sub_layer_non_ref) {
      prev_msb_ = msb;
      prev_lsb_ = lsb;
    }
    const int64_t stamp = base_ + poc;
    if (stamp < 0 || stamp > INT32_MAX / 2) return static_cast<int32_t>(++last_);
    if (stamp > last_) last_ = stamp;
    return static_cast<int32_t>(stamp);
  }

  Sps sps_[16];
  Pps pps_[64];
  int64_t prev_msb_ = 0, prev_lsb_ = 0;
  int64_t base_ = 0, last_ = -1;
  bool seen_ = false, new_sequence_ = false;
};

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_HEVC_STAMPS_H_
