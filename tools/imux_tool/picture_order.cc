/*
 * Works out the display rank of each picture in an H.264 or H.265 elementary stream. A walker per
 * codec goes through the frames in decode order, splits them into NAL units, keeps parameter sets
 * by id and reads a slice header just far enough to get the low bits of the picture order count.
 * It yields one key per frame (reset count, full count, decode index), and sorting the keys gives
 * the ranks. Parameter sets and the previous reference count carry over between frames, so the
 * frames must arrive in decode order. A frame that cannot be read leaves the whole stream in
 * decode order.
 */
#include "imux_tool/picture_order.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace qv::tools {

namespace {

// Exp-Golomb and fixed fields of an RBSP (emulation prevention removed).
class Bits {
 public:
  // Drops the 3 of every 00 00 03 while copying, so 00 00 03 01 is stored as 00 00 01. The zero
  // count restarts after a dropped byte, which lets 00 00 03 00 00 03 lose both.
  Bits(const uint8_t* p, size_t n) {
    rbsp_.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
      if (zeros >= 2 && p[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = p[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(p[i]);
    }
  }
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros, so
  // the value is (4 - 1) + 01b = 4. Running off the end also lands in the 32-zero case, because
  // Bit() then returns only zeros.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && zeros < 32) ++zeros;
    if (zeros >= 32) {
      bad_ = true;
      return 0;
    }
    return (1u << zeros) - 1 + U(zeros);
  }
  int32_t Se() {
    const uint32_t v = Ue();
    return v & 1 ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Bit();
  }
  bool ok() const { return !bad_; }

 private:
  // Past the end this returns 0 and latches bad_, so a parser can read straight through and test
  // ok() once before it uses the values.
  uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) {
      bad_ = true;
      return 0;
    }
    const uint32_t b = rbsp_[pos_ / 8] >> (7 - pos_ % 8) & 1;
    ++pos_;
    return b;
  }
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool bad_ = false;
};

// The NAL units of one access unit (after their start codes).
template <typename F>
void ForEachNal(const uint8_t* p, size_t n, F f) {
  size_t i = 0;
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 2 < n; ++k) {
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
    }
    return n;
  };
  i = next_start(0);
  while (i < n) {
    const size_t begin = i + 3;
    size_t end = next_start(begin);
    // The next start code is remembered before the trim below, which takes trailing zeros off this
    // unit, including the extra leading zero of a four-byte start code.
    const size_t next = end;
    while (end > begin && p[end - 1] == 0) --end;
    // Empty units are passed over, so f may read p[0] unchecked. A false from f ends the walk.
    if (end > begin && !f(p + begin, end - begin)) return;
    i = next;
  }
}

// The most significant part of a picture order count from its least
// significant bits and the previous reference picture's (both codecs).
int64_t PocMsb(int64_t prev_msb, int64_t prev_lsb, int64_t lsb, uint32_t log2_max_lsb) {
  const int64_t max = int64_t{1} << log2_max_lsb;
  // With 4 bits max is 16. After a reference at msb 0, lsb 14, an lsb of 2 is 12 lower and counts
  // as a wrap: 16 + 2 = 18. After msb 16, lsb 2, an lsb of 14 lies before the wrap: 0 + 14 = 14.
  if (lsb < prev_lsb && prev_lsb - lsb >= max / 2) return prev_msb + max;
  if (lsb > prev_lsb && lsb - prev_lsb > max / 2) return prev_msb - max;
  return prev_msb;
}

struct AvcSps {
  uint32_t log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
  bool frame_mbs_only = true, separate_colour_plane = false;
};

struct AvcPps {
  uint32_t sps = 0;
};

bool ParseAvcSps(const uint8_t* p, size_t n, std::map<uint32_t, AvcSps>* out) {
  // The first byte is the NAL header. The set is stored only once everything has been read, so a
  // failed parse leaves an earlier set with the same id in place.
  Bits b(p + 1, n - 1);
  const uint32_t profile = b.U(8);
  b.Skip(16);
  const uint32_t id = b.Ue();
  AvcSps s;
  // These profiles insert chroma format, bit depths and scaling fields here. Unless they are
  // consumed, every later field is read from the wrong bit.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
      profile == 139 || profile == 134 || profile == 135) {
    const uint32_t chroma = b.Ue();
    if (chroma == 3) s.separate_colour_plane = b.U(1) != 0;
    b.Ue();
    b.Ue();
    b.Skip(1);
    if (b.U(1) != 0) return false;  // scaling matrices: not read here
  }
  s.log2_max_frame_num = b.Ue() + 4;
  s.poc_type = b.Ue();
  if (s.poc_type == 0) {
    s.log2_max_poc_lsb = b.Ue() + 4;
  } else if (s.poc_type == 1) {
    return false;
  }
  // Reference frame count, gaps flag, width and height are read only to reach frame_mbs_only.
  b.Ue();
  b.Skip(1);
  b.Ue();
  b.Ue();
  s.frame_mbs_only = b.U(1) != 0;
  // Both lengths later serve as bit counts for slice fields, where 16 is the largest the standard
  // permits.
  if (!b.ok() || s.log2_max_frame_num > 16 || s.log2_max_poc_lsb > 16) return false;
  (*out)[id] = s;
  return true;
}

// Decode-order keys (reset count, picture order count) of an H.264 stream.
bool AvcOrder(const std::vector<uint8_t>& es, const std::vector<VideoFrame>& frames,
              std::vector<std::tuple<uint32_t, int64_t, uint32_t>>* keys) {
  std::map<uint32_t, AvcSps> sps;
  std::map<uint32_t, AvcPps> pps;
  uint32_t resets = 0;
  int64_t prev_msb = 0, prev_lsb = 0;
  for (uint32_t i = 0; i < frames.size(); ++i) {
    bool have = false, fine = true;
    int64_t poc = 0;
    ForEachNal(es.data() + frames[i].offset, frames[i].length, [&](const uint8_t* p, size_t n) {
      const uint32_t type = p[0] & 0x1F;
      if (type == 7) {
        fine = ParseAvcSps(p, n, &sps);
      } else if (type == 8) {
        Bits b(p + 1, n - 1);
        const uint32_t id = b.Ue();
        pps[id].sps = b.Ue();
      } else if ((type == 1 || type == 5) && !have) {
        Bits b(p + 1, n - 1);
        // First macroblock and slice type come before the parameter set id.
        b.Ue();
        b.Ue();
        const auto pp = pps.find(b.Ue());
        // The assignment is also the lambda's return value: it marks the frame as failed and stops
        // the walk.
        if (pp == pps.end() || sps.count(pp->second.sps) == 0) return fine = false;
        const AvcSps& s = sps[pp->second.sps];
        if (s.poc_type != 0) return fine = false;
        if (s.separate_colour_plane) b.Skip(2);
        b.Skip(static_cast<int>(s.log2_max_frame_num));
        if (!s.frame_mbs_only && b.U(1) != 0) return fine = false;  // fields
        if (type == 5) b.Ue();
        const int64_t lsb = b.U(static_cast<int>(s.log2_max_poc_lsb));
        if (!b.ok()) return fine = false;
        if (type == 5) {
          // An IDR picture restarts the counts, so the reset number leads the key: (2, 0) sorts
          // behind (1, 60) although its count is lower.
          ++resets;
          prev_msb = prev_lsb = 0;
        }
        const int64_t msb = PocMsb(prev_msb, prev_lsb, lsb, s.log2_max_poc_lsb);
        poc = msb + lsb;
        // Only pictures with a nonzero nal_ref_idc become the base for the next wrap decision.
        if ((p[0] & 0x60) != 0) {
          prev_msb = msb;
          prev_lsb = lsb;
        }
        have = true;
      }
      return fine;
    });
    if (!fine || !have) return false;
    keys->emplace_back(resets, poc, i);
  }
  return true;
}

struct HevcSps {
  uint32_t log2_max_poc_lsb = 4;
  bool separate_colour_plane = false;
};

struct HevcPps {
  uint32_t sps = 0, extra_bits = 0;
  bool output_flag = false;
};

bool ParseHevcSps(const uint8_t* p, size_t n, std::map<uint32_t, HevcSps>* out) {
  Bits b(p + 2, n - 2);
  // The NAL header takes two bytes in H.265. The bits skipped here are the VPS id; the next three
  // give the number of sub-layers beyond the first.
  b.Skip(4);
  const int sub_layers = static_cast<int>(b.U(3));
  b.Skip(1);
  b.Skip(96);  // general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (int i = 0; i < sub_layers; ++i) {
    profile[i] = b.U(1) != 0;
    level[i] = b.U(1) != 0;
  }
  // The flag pairs are padded to eight whenever there are sub-layers: with 2 of them, 4 flag bits
  // and 12 padding bits make 16.
  if (sub_layers > 0) b.Skip(2 * (8 - sub_layers));
  for (int i = 0; i < sub_layers; ++i) {
    if (profile[i]) b.Skip(88);
    if (level[i]) b.Skip(8);
  }
  const uint32_t id = b.Ue();
  HevcSps s;
  if (b.Ue() == 3) s.separate_colour_plane = b.U(1) != 0;
  b.Ue();
  b.Ue();
  if (b.U(1) != 0) {
    for (int i = 0; i < 4; ++i) b.Ue();
  }
  b.Ue();
  b.Ue();
  s.log2_max_poc_lsb = b.Ue() + 4;
  if (!b.ok() || s.log2_max_poc_lsb > 16) return false;
  (*out)[id] = s;
  return true;
}

bool HevcOrder(const std::vector<uint8_t>& es, const std::vector<VideoFrame>& frames,
               std::vector<std::tuple<uint32_t, int64_t, uint32_t>>* keys) {
  std::map<uint32_t, HevcSps> sps;
  std::map<uint32_t, HevcPps> pps;
  uint32_t resets = 0;
  int64_t prev_msb = 0, prev_lsb = 0;
  bool first = true;
  for (uint32_t i = 0; i < frames.size(); ++i) {
    bool have = false, fine = true;
    int64_t poc = 0;
    ForEachNal(es.data() + frames[i].offset, frames[i].length, [&](const uint8_t* p, size_t n) {
      if (n < 3) return true;
      const uint32_t type = (p[0] >> 1) & 0x3F;
      // The stored temporal id is one higher than the real one, so base-layer pictures give 0.
      const uint32_t tid = (p[1] & 7) - 1u;
      if (type == 33) {
        fine = ParseHevcSps(p, n, &sps);
      } else if (type == 34) {
        Bits b(p + 2, n - 2);
        const uint32_t id = b.Ue();
        HevcPps& q = pps[id];
        q.sps = b.Ue();
        b.Skip(1);
        q.output_flag = b.U(1) != 0;
        q.extra_bits = b.U(3);
      } else if (type <= 21 && !have) {
        Bits b(p + 2, n - 2);
        if (b.U(1) == 0) return true;  // not the picture's first slice
        // Types 16 and up carry one more flag before the parameter set id.
        if (type >= 16) b.Skip(1);
        const auto pp = pps.find(b.Ue());
        if (pp == pps.end() || sps.count(pp->second.sps) == 0) return fine = false;
        const HevcSps& s = sps[pp->second.sps];
        b.Skip(static_cast<int>(pp->second.extra_bits));
        b.Ue();
        if (pp->second.output_flag) b.Skip(1);
        if (s.separate_colour_plane) b.Skip(2);
        int64_t lsb = 0;
        // IDR slices (19 and 20) carry no count bits, so theirs stays 0.
        if (type != 19 && type != 20) lsb = b.U(static_cast<int>(s.log2_max_poc_lsb));
        if (!b.ok()) return fine = false;
        const bool idr_or_bla = type >= 16 && type <= 20;
        // A CRA picture (21) starts a new count only at the head of the stream; later ones
        // continue from the previous reference.
        const bool no_rasl = idr_or_bla || (type == 21 && first);
        int64_t msb = 0;
        if (no_rasl) {
          ++resets;
        } else {
          msb = PocMsb(prev_msb, prev_lsb, lsb, s.log2_max_poc_lsb);
        }
        poc = msb + lsb;
        const bool sub_layer_non_ref = type <= 14 && type % 2 == 0;
        // The base for the next picture must be in the lowest temporal layer and be neither a
        // leading picture (6 to 9) nor an even type up to 14. Type 1 qualifies, type 0 does not.
        if (tid == 0 && !(type >= 6 && type <= 9) && !sub_layer_non_ref) {
          prev_msb = msb;
          prev_lsb = lsb;
        }
        first = false;
        have = true;
      }
      return fine;
    });
    if (!fine || !have) return false;
    keys->emplace_back(resets, poc, i);
  }
  return true;
}

}  // namespace

void PresentationOrder(uint32_t codec, const std::vector<uint8_t>& es,
                       const std::vector<VideoFrame>& frames, std::vector<uint32_t>* display) {
  display->resize(frames.size());
  // Decode order is filled in first and stays as the result if the codec is another one or the
  // headers cannot be read.
  for (uint32_t i = 0; i < frames.size(); ++i) (*display)[i] = i;
  std::vector<std::tuple<uint32_t, int64_t, uint32_t>> keys;
  const bool read = codec == 0x100 ? AvcOrder(es, frames, &keys)
                    : codec == 5   ? HevcOrder(es, frames, &keys)
                                   : false;
  if (!read) return;
  // The decode index comes last in the key, so pictures with equal counts stay in decode order.
  std::sort(keys.begin(), keys.end());
  // Counts 0, 8, 4 in decode order sort as pictures 0, 2, 1, which makes display 0, 2, 1.
  for (uint32_t rank = 0; rank < keys.size(); ++rank) (*display)[std::get<2>(keys[rank])] = rank;
}

}  // namespace qv::tools
