// A test-only writer of H.265 headers: VPS, SPS and PPS with the fields the
// tests vary, emulation prevention and start codes.
#ifndef QV_CODECS_H265DEC_TESTS_H265_WRITER_H_
#define QV_CODECS_H265DEC_TESTS_H265_WRITER_H_

#include <cstdint>
#include <vector>

namespace qv::h265test {

// Packs syntax elements into bytes, most significant bit first. The header writers below fill one,
// close it with Trailing and hand its bytes to Nal, which adds the emulation prevention.
class Bits {
 public:
  // Writes the low n bits of v; higher bits are dropped silently, so a value too large for its
  // field changes without notice.
  void U(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  // Exp-Golomb code: v + 1 in binary after as many zeros as it has bits below its top one. For v =
  // 4, x is 101 and len is 2, giving 00101. The 64-bit sum keeps the largest v from wrapping to 0,
  // for which __builtin_clzll is undefined.
  void Ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    const int len = 63 - __builtin_clzll(x);
    U(0, len);
    U(x, len + 1);
  }
  // Positive values take the odd codes and the others the even ones: 0, 1, -1, 2 become 0, 1, 2,
  // 3.
  void Se(int32_t v) {
    Ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : static_cast<uint32_t>(-2 * int64_t{v}));
  }
  // The stop bit is written even when the position is already byte-aligned, which then adds a
  // whole byte 0x80.
  void Trailing() {
    Bit(1);
    while (count_ % 8) Bit(0);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int bits() const { return count_; }

 private:
  void Bit(int b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    count_++;
  }
  std::vector<uint8_t> bytes_;
  // Bits written so far; bytes_ holds this count divided by 8, rounded up, with the unused low
  // bits of the last byte zero.
  int count_ = 0;
};

// Start code, two header bytes and the payload with emulation prevention.
inline std::vector<uint8_t> Nal(int type, const std::vector<uint8_t>& rbsp, int tid = 0) {
  // The type sits above the lowest bit of the first header byte and the layer id stays 0. Type 32
  // with tid 0 gives 40 01.
  std::vector<uint8_t> out = {
      0, 0, 0, 1, static_cast<uint8_t>(type << 1), static_cast<uint8_t>(tid + 1)};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // After two zeros a byte of 0 to 3 would look like a start code or an escape, so a 3 goes in
    // first and the run restarts. Four zero bytes become 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Writes 96 bits for the general profile and level only. That is complete only while the callers
// announce a single sub-layer.
inline void Ptl(Bits* b) {
  b->U(0, 2);
  b->U(0, 1);
  b->U(1, 5);  // Main
  b->U(0x60000000, 32);
  b->U(0b1001, 4);
  b->U(0, 44);
  b->U(93, 8);
}

struct VpsSpec {
  int id = 0;
  int dpb_minus1 = 4, reorder = 0;
};

inline std::vector<uint8_t> Vps(const VpsSpec& v = {}) {
  Bits b;
  b.U(v.id, 4);
  b.U(3, 2);
  b.U(0, 6);
  // A single sub-layer, so the picture buffer values below are written once.
  b.U(0, 3);
  b.U(1, 1);
  b.U(0xFFFF, 16);
  Ptl(&b);
  b.U(1, 1);
  b.Ue(v.dpb_minus1);
  b.Ue(v.reorder);
  b.Ue(0);
  b.U(0, 6);
  b.Ue(0);
  b.U(0, 1);
  b.U(0, 1);
  b.Trailing();
  return Nal(32, b.bytes());
}

// Depths and log2 sizes are held as real values, and Sps subtracts the offset the syntax asks for.
// A value below its offset turns into a huge unsigned code. Nothing here checks that the fields
// agree with each other or with the VPS.
struct SpsSpec {
  int id = 0, vps_id = 0;
  int width = 208, height = 120;
  int chroma_format = 1;
  int bit_depth = 8;
  int log2_min_cb = 3, log2_diff_cb = 1;  // CTB 16
  int log2_min_tb = 2, log2_diff_tb = 2;
  int depth_intra = 1;
  int dpb_minus1 = 4, reorder = 0;
  int log2_poc_lsb = 8;
  bool conformance = false;
  // Left, right, top and bottom in chroma units, written only with conformance set. In 4:2:0 a
  // bottom offset of 4 crops 8 luma rows.
  int conf[4] = {0, 0, 0, 0};
  bool scaling = false;
  std::vector<uint8_t>
      scaling_data;  // pre-written bits appended as is (sps_scaling_list_data_present 1)
  bool pcm = false;
  int pcm_depth_luma = 8, pcm_depth_chroma = 8, log2_min_pcm = 3, log2_diff_pcm = 0;
  bool pcm_loop_filter_disabled = false;
  // Short-term RPS: each a list of (delta, used), negatives first.
  std::vector<std::vector<std::pair<int, int>>> rps;
  bool strong_smoothing = true;
  bool amp = false, sao = false, temporal_mvp = false;
  // Long-term candidates of the SPS (lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag);
  // long_term_refs also without any of them.
  bool long_term_refs = false;
  std::vector<std::pair<int, int>> lt_sps;
  bool vui = false;
  int aspect_idc = 0, colour_primaries = 1, matrix = 1;
};

inline std::vector<uint8_t> Sps(const SpsSpec& s) {
  Bits b;
  b.U(s.vps_id, 4);
  b.U(0, 3);
  b.U(1, 1);
  Ptl(&b);
  b.Ue(s.id);
  b.Ue(s.chroma_format);
  if (s.chroma_format == 3) b.U(0, 1);
  b.Ue(s.width);
  b.Ue(s.height);
  b.U(s.conformance, 1);
  if (s.conformance)
    for (int v : s.conf) b.Ue(v);
  b.Ue(s.bit_depth - 8);
  b.Ue(s.bit_depth - 8);
  b.Ue(s.log2_poc_lsb - 4);
  b.U(1, 1);
  b.Ue(s.dpb_minus1);
  b.Ue(s.reorder);
  b.Ue(0);
  b.Ue(s.log2_min_cb - 3);
  b.Ue(s.log2_diff_cb);
  b.Ue(s.log2_min_tb - 2);
  b.Ue(s.log2_diff_tb);
  b.Ue(0);
  b.Ue(s.depth_intra);
  b.U(s.scaling, 1);
  if (s.scaling) {
    // Without data the flag is 0, which selects the default lists. Each element of scaling_data
    // supplies one bit, not eight.
    b.U(!s.scaling_data.empty(), 1);
    for (uint8_t bit : s.scaling_data) b.U(bit, 1);
  }
  b.U(s.amp, 1);
  b.U(s.sao, 1);
  b.U(s.pcm, 1);
  if (s.pcm) {
    b.U(s.pcm_depth_luma - 1, 4);
    b.U(s.pcm_depth_chroma - 1, 4);
    b.Ue(s.log2_min_pcm - 3);
    b.Ue(s.log2_diff_pcm);
    b.U(s.pcm_loop_filter_disabled, 1);
  }
  b.Ue(static_cast<uint32_t>(s.rps.size()));
  for (size_t i = 0; i < s.rps.size(); ++i) {
    // The first set has no such flag, as there is no earlier set to predict from; 0 has the later
    // ones coded explicitly too.
    if (i > 0) b.U(0, 1);  // inter_ref_pic_set_prediction_flag
    int neg = 0, pos = 0;
    for (auto& e : s.rps[i]) (e.first < 0 ? neg : pos)++;
    b.Ue(neg);
    b.Ue(pos);
    int prev = 0;
    // Each delta is coded as its distance from the previous one, less 1: -1, -3 give 0 and 1. The
    // list must move away from zero without repeats, or the subtraction goes negative.
    for (auto& e : s.rps[i]) {
      if (e.first >= 0) continue;
      b.Ue(prev - e.first - 1);
      prev = e.first;
      b.U(e.second, 1);
    }
    prev = 0;
    // Positive deltas work the same way from zero again: 2, 5 give 1 and 2. A delta of 0 would be
    // counted here and has no valid code.
    for (auto& e : s.rps[i]) {
      if (e.first < 0) continue;
      b.Ue(e.first - prev - 1);
      prev = e.first;
      b.U(e.second, 1);
    }
  }
  b.U(s.long_term_refs, 1);
  if (s.long_term_refs) {
    b.Ue(static_cast<uint32_t>(s.lt_sps.size()));
    for (auto& e : s.lt_sps) {
      // The field is as wide as the picture order count LSBs, so with 8 bits an entry of 260 would
      // be written as 4.
      b.U(e.first, s.log2_poc_lsb);
      b.U(e.second, 1);
    }
  }
  b.U(s.temporal_mvp, 1);
  b.U(s.strong_smoothing, 1);
  b.U(s.vui, 1);
  if (s.vui) {
    b.U(1, 1);
    b.U(s.aspect_idc, 8);
    // Only the value 255 is followed by an explicit sample aspect ratio, here 4:3.
    if (s.aspect_idc == 255) {
      b.U(4, 16);
      b.U(3, 16);
    }
    b.U(0, 1);
    b.U(1, 1);  // video signal type
    b.U(5, 3);
    b.U(0, 1);
    b.U(1, 1);
    b.U(s.colour_primaries, 8);
    b.U(1, 8);
    b.U(s.matrix, 8);
    b.U(0, 1);
    b.U(0, 1);
    b.U(0, 1);
    b.U(0, 1);
    b.U(0, 1);
    b.U(0, 1);  // timing
    b.U(0, 1);  // restriction
  }
  b.U(0, 1);  // extension
  b.Trailing();
  return Nal(33, b.bytes());
}

struct PpsSpec {
  int id = 0, sps_id = 0;
  bool tiles = false;
  int tile_cols = 1, tile_rows = 1;
  bool uniform = true;
  std::vector<int> col_widths, row_heights;  // explicit, all but the last
  bool wpp = false;
  bool lists_modification = false;
  int extra_bits = 0;
  bool dependent_slices = false;
  bool header_extension = false;
  int init_qp_minus26 = 0;
  bool transquant_bypass = false;
  bool lf_across_tiles = true;
  bool deblocking = false;  // pps_deblocking_filter_disabled_flag 0 (offsets 0)
  int beta_offset_div2 = 0, tc_offset_div2 = 0;
  bool deblocking_override = false;
  bool cabac_init_present = false;
  bool weighted_pred = false, weighted_bipred = false;
  bool lf_across_slices = true;
  int log2_parallel_merge_level = 2;
};

inline std::vector<uint8_t> Pps(const PpsSpec& p) {
  Bits b;
  b.Ue(p.id);
  b.Ue(p.sps_id);
  b.U(p.dependent_slices, 1);
  b.U(0, 1);
  b.U(p.extra_bits, 3);
  b.U(0, 1);  // sign_data_hiding_enabled_flag
  b.U(p.cabac_init_present, 1);
  // Both default reference counts are coded less 1, so a slice without an override has one entry
  // per list.
  b.Ue(0);
  b.Ue(0);
  b.Se(p.init_qp_minus26);
  b.U(0, 1);
  b.U(0, 1);
  b.U(0, 1);  // cu_qp_delta
  b.Se(0);
  b.Se(0);
  b.U(0, 1);  // pps_slice_chroma_qp_offsets_present_flag
  b.U(p.weighted_pred, 1);
  b.U(p.weighted_bipred, 1);
  b.U(p.transquant_bypass, 1);
  b.U(p.tiles, 1);
  b.U(p.wpp, 1);
  if (p.tiles) {
    b.Ue(p.tile_cols - 1);
    b.Ue(p.tile_rows - 1);
    b.U(p.uniform, 1);
    // The last column and row are not sent; the decoder gives them what remains. With 13 CTBs
    // across and widths 4, 4, the codes are 3, 3 and the last column gets 5. The lists must be one
    // shorter than the tile counts.
    if (!p.uniform) {
      for (int w : p.col_widths) b.Ue(w - 1);
      for (int h : p.row_heights) b.Ue(h - 1);
    }
    b.U(p.lf_across_tiles, 1);
  }
  b.U(p.lf_across_slices, 1);
  b.U(1, 1);  // deblocking control
  b.U(p.deblocking_override, 1);
  // The syntax flag means disabled, hence the negation. A default PpsSpec turns the filter off,
  // and the two offsets may follow only when it is on.
  b.U(!p.deblocking, 1);  // pps_deblocking_filter_disabled_flag
  if (p.deblocking) {
    b.Se(p.beta_offset_div2);
    b.Se(p.tc_offset_div2);
  }
  b.U(0, 1);  // scaling
  b.U(p.lists_modification, 1);
  b.Ue(p.log2_parallel_merge_level - 2);
  b.U(p.header_extension, 1);
  b.U(0, 1);
  b.Trailing();
  return Nal(34, b.bytes());
}

// The source must not be the destination vector itself, since insert does not allow a range from
// its own container.
inline void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& b) {
  to->insert(to->end(), b.begin(), b.end());
}

}  // namespace qv::h265test

#endif  // QV_CODECS_H265DEC_TESTS_H265_WRITER_H_
