// Access units of an SVAC elementary stream, for the tools that decode or
// pack one.
#ifndef QV_TOOLS_COMMON_SVAC_ACCESS_UNITS_H_
#define QV_TOOLS_COMMON_SVAC_ACCESS_UNITS_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qv::tools {

// Access units of an elementary stream: a unit of a new picture is a
// header unit after a slice, or a base-layer slice that starts a picture
// (first macroblock 0) and is not a second field.
class SvacAccessUnits {
 public:
  explicit SvacAccessUnits(const std::vector<uint8_t>& s) : s_(s) {}
  bool Next(std::vector<uint8_t>* au) {
    au->clear();
    bool slice_seen = false;
    while (at_ < s_.size()) {
      const size_t start = NextStart(at_);
      if (start >= s_.size()) break;
      const size_t end = NextStart(start + 3);
      const size_t unit_start =
          start > 0 && s_[start - 1] == 0 && start - 1 >= at_ ? start - 1 : start;
      const int type = start + 3 < s_.size() ? (s_[start + 3] >> 2) & 15 : 0;
      const bool slice = type >= 1 && type <= 4;
      const uint8_t header = start + 3 < s_.size() ? s_[start + 3] : 0;
      if (slice_seen && (!slice || StartsPicture(start, end, type, header))) return true;
      if (type == 7 && (header & 3) == 0) ReadFrameOnly(start, end);
      au->insert(au->end(), s_.begin() + long(unit_start), s_.begin() + long(end));
      slice_seen = slice_seen || slice;
      at_ = end;
    }
    return !au->empty();
  }

 private:
  size_t NextStart(size_t from) const {
    for (size_t i = from; i + 3 <= s_.size(); ++i) {
      if (s_[i] == 0 && s_[i + 1] == 0 && s_[i + 2] == 1) return i;
    }
    return s_.size();
  }
  // Reads the slice header far enough for its first macroblock; fields of
  // sequences that are not frame-only carry their flags before it. An
  // encrypted slice, whose header cannot be read, goes with the picture
  // before it; an authenticated one has a length byte before its header.
  bool StartsPicture(size_t start, size_t end, int type, uint8_t header) const {
    if (type == 3 || type == 4 || (header & 2) != 0) return false;
    const size_t skip = (header & 1) != 0 ? 5 : 4;
    if (end < start + skip) return false;
    Bits b(s_.data() + start + skip, end - start - skip);
    b.Ue();
    b.Get(8);
    if (type == 2) b.Ue();
    if (!frame_only_) {
      if (b.Get(1) != 0 && b.Get(1) != 0) return false;  // a second field
    }
    return b.Ue() == 0;
  }
  // The frame-only flag of a sequence header, for the slices after it in
  // this same access unit too.
  void ReadFrameOnly(size_t start, size_t end) {
    Bits b(s_.data() + start + 4, end - start - 4);
    b.Get(16);  // profile and level
    b.Ue();
    b.Get(2);
    for (int i = 0; i < 4; ++i) b.Ue();  // bit depths, width, height
    if (b.pos < 8 * b.n) frame_only_ = b.Get(1) != 0;
  }
  struct Bits {
    Bits(const uint8_t* p, size_t n) : p(p), n(n) {}
    uint32_t Get(int k) {
      uint32_t v = 0;
      for (int i = 0; i < k; ++i, ++pos) {
        v = v << 1 | (pos / 8 < n ? (p[pos / 8] >> (7 - pos % 8)) & 1 : 0);
      }
      return v;
    }
    uint32_t Ue() {
      int z = 0;
      while (z < 32 && Get(1) == 0) ++z;
      return z >= 32 ? 0xFFFFFFFF : (1u << z) - 1 + Get(z);
    }
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
  };

 public:
  // Whether the sequence codes frames only (its header says; the decoder
  // reads it): second fields are then no concern.
  bool frame_only_ = true;

 private:
  const std::vector<uint8_t>& s_;
  size_t at_ = 0;
};

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_SVAC_ACCESS_UNITS_H_
