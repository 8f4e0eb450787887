#include "stream_order.h"

#include <algorithm>
#include <vector>

#include "hevc_access_unit.h"

namespace qv::hwd {

namespace {

// The escaped payload of the first H.264 SPS after its header byte, without emulation
// prevention bytes; up to `limit` bytes (the fields read here come early).
std::vector<uint8_t> H264SpsPayload(const uint8_t* d, uint32_t n, size_t limit) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    if ((d[i + 3] & 0x1F) != 7) continue;
    uint32_t zeros = 0;
    for (uint32_t k = i + 4; k < n && out.size() < limit; ++k) {
      if (zeros >= 2 && d[k] <= 3) {
        if (d[k] != 3) break;  // the next start code
        zeros = 0;
        continue;  // an emulation prevention byte
      }
      zeros = d[k] == 0 ? zeros + 1 : 0;
      out.push_back(d[k]);
    }
    break;
  }
  return out;
}

// Exp-Golomb and fixed-width reads over a payload; reading past its end sets `over`.
struct Bits {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool over = false;
  uint32_t One() {
    if (at >= b.size() * 8) {
      over = true;
      return 0;
    }
    const uint32_t v = (b[at / 8] >> (7 - at % 8)) & 1;
    ++at;
    return v;
  }
  uint32_t Fixed(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 1 | One();
    return v;
  }
  uint32_t Ue() {
    int lead = 0;
    while (One() == 0 && !over) {
      if (++lead > 31) {
        over = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << lead) - 1 + Fixed(lead));
  }
};

bool HasChromaFields(uint32_t profile) {
  static constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                           118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

PictureOrder H264Order(const uint8_t* data, uint32_t length) {
  const std::vector<uint8_t> sps = H264SpsPayload(data, length, 1024);
  if (sps.empty()) return PictureOrder::kUnknown;
  Bits r{sps};
  const uint32_t profile = r.Fixed(8);
  // Baseline has no B slices.
  if (profile == 66) return PictureOrder::kAsDecoded;
  r.Fixed(16);  // constraint flags, level
  r.Ue();       // seq_parameter_set_id
  if (HasChromaFields(profile)) {
    const uint32_t chroma = r.Ue();
    if (chroma == 3) r.One();
    r.Ue();  // bit depths
    r.Ue();
    r.One();
    if (r.One() != 0) {  // scaling matrices: skipped list by list
      for (uint32_t list = 0; list < (chroma == 3 ? 12u : 8u) && !r.over; ++list) {
        if (r.One() == 0) continue;
        int64_t last = 8, next = 8;
        for (int j = 0; j < (list < 6 ? 16 : 64) && next != 0; ++j) {
          const uint32_t u = r.Ue();
          const int64_t delta = (u & 1) != 0 ? int64_t{u / 2} + 1 : -int64_t{u / 2};
          next = (last + delta + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.Ue();
  if (r.over) return PictureOrder::kUnknown;
  // Picture order type 2 ties output order to decode order.
  return poc_type == 2 ? PictureOrder::kAsDecoded : PictureOrder::kMayReorder;
}

PictureOrder H265Order(const uint8_t* data, uint32_t length) {
  qv::HevcAccessUnitSplitter split;
  split.Push(data, length);
  split.Finish();
  qv::HevcAccessUnit au;
  int reorder = -1;
  while (split.Next(&au)) reorder = std::max(reorder, au.max_num_reorder);
  if (reorder < 0) return PictureOrder::kUnknown;
  return reorder == 0 ? PictureOrder::kAsDecoded : PictureOrder::kMayReorder;
}

}  // namespace

PictureOrder SequencePictureOrder(bool hevc, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return PictureOrder::kUnknown;
  return hevc ? H265Order(data, length) : H264Order(data, length);
}

}  // namespace qv::hwd
