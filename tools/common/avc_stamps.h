// Presentation stamps of bare H.264 streams, for the tools that feed a
// decoder which orders its pictures by stamp.
#ifndef QV_TOOLS_COMMON_AVC_STAMPS_H_
#define QV_TOOLS_COMMON_AVC_STAMPS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/h264dec/h264_syntax.h"

namespace qv::tools {

// Presentation stamps of a bare H.264 stream from its picture order counts:
// the demuxer numbers such frames in decoding order, which would leave B
// pictures out of place. Streams it cannot follow (order count type 1, a
// header it cannot read) keep decoding order.
class AvcStamps {
 public:
  int32_t Next(const uint8_t* data, size_t length) {
    namespace rw = qv::h264rw;
    const std::vector<rw::Nal> nals = rw::SplitNals(std::vector<uint8_t>(data, data + length));
    std::string error;
    for (const rw::Nal& nal : nals) {
      if (nal.type == 7) {
        rw::Sps sps;
        if (rw::ParseSps(nal.rbsp, &sps, &error) && sps.id >= 0 && sps.id < 32) sps_[sps.id] = sps;
      } else if (nal.type == 8) {
        rw::Pps pps;
        // The picture set's high-profile tail needs its sequence set.
        rw::BitReader r(nal.rbsp);
        const uint32_t pps_id = r.Ue(), sps_id = r.Ue();
        if (pps_id < 256 && sps_id < 32 && sps_[sps_id] &&
            ParsePps(nal.rbsp, *sps_[sps_id], &pps, &error)) {
          pps_[pps_id] = pps;
        }
      } else if (nal.type == 1 || nal.type == 5) {
        return Stamp(nal);
      }
    }
    return ++last_;
  }

 private:
  int32_t Stamp(const qv::h264rw::Nal& nal) {
    namespace rw = qv::h264rw;
    rw::BitReader r(nal.rbsp);
    r.Ue();
    r.Ue();
    const uint32_t pps_id = r.Ue();
    rw::Slice slice;
    std::string error;
    if (pps_id >= 256 || !pps_[pps_id] || !sps_[pps_[pps_id]->sps_id] ||
        !rw::ParseSlice(nal, *sps_[pps_[pps_id]->sps_id], *pps_[pps_id], &slice, &error)) {
      return ++last_;
    }
    const rw::Sps& sps = *sps_[pps_[pps_id]->sps_id];
    const rw::SliceHeader& h = slice.h;
    const bool idr = nal.type == 5;
    int64_t poc;
    if (sps.poc_type == 0) {
      const int64_t max_lsb = int64_t{1} << (sps.log2_max_poc_lsb_minus4 + 4);
      if (idr) prev_msb_ = prev_lsb_ = 0;
      int64_t msb = prev_msb_;
      if (h.poc_lsb < prev_lsb_ && prev_lsb_ - h.poc_lsb >= max_lsb / 2) {
        msb += max_lsb;
      } else if (h.poc_lsb > prev_lsb_ && h.poc_lsb - prev_lsb_ > max_lsb / 2) {
        msb -= max_lsb;
      }
      poc = msb + h.poc_lsb;
      if (nal.ref_idc != 0) {
        prev_msb_ = msb;
        prev_lsb_ = h.poc_lsb;
      }
    } else if (sps.poc_type == 2) {
      // Output order is decoding order; frame_num only grows between IDRs.
      return ++last_;
    } else {
      return ++last_;
    }
    if (idr) base_ = last_ + 1 - poc;
    const int64_t stamp = base_ + poc;
    if (stamp < 0 || stamp > INT32_MAX / 2) return ++last_;
    if (stamp > last_) last_ = stamp;
    // A memory management reset starts the count over after this picture.
    for (size_t i = 0; i < h.mmco.size(); ++i) {
      if (h.mmco[i] == 5) {
        base_ = last_ + 1;
        prev_msb_ = prev_lsb_ = 0;
      }
    }
    return static_cast<int32_t>(stamp);
  }

  std::optional<qv::h264rw::Sps> sps_[32];
  std::optional<qv::h264rw::Pps> pps_[256];
  int64_t prev_msb_ = 0, prev_lsb_ = 0;
  int64_t base_ = 0, last_ = -1;
};

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_AVC_STAMPS_H_
