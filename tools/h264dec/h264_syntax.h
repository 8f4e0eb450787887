// H.264 header syntax for the stream rewriter: NAL units, sequence and
// picture parameter sets and slice headers parsed into fields and written
// back, with the slice data carried over bit for bit.
#ifndef QV_TOOLS_H264DEC_H264_SYNTAX_H_
#define QV_TOOLS_H264DEC_H264_SYNTAX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::h264rw {

// MSB-first reader over an RBSP (emulation prevention already removed).
// Reads past the end yield zero bits and set `overrun`.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& rbsp, size_t bit_pos = 0)
      : b_(rbsp), pos_(bit_pos) {}
  uint32_t Bits(int n);
  uint32_t Ue();
  int32_t Se();
  size_t pos() const { return pos_; }
  size_t size_bits() const { return b_.size() * 8; }
  bool overrun() const { return overrun_; }
  // Bit position of the rbsp_stop_one_bit (the last 1), or size_bits().
  size_t StopBit() const;

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_;
  bool overrun_ = false;
};

class BitWriter {
 public:
  void Put(uint32_t v, int n);
  void Ue(uint32_t v);
  void Se(int32_t v);
  // Copies bits [from, to) of another RBSP.
  void Copy(const std::vector<uint8_t>& rbsp, size_t from, size_t to);
  bool aligned() const { return bits_ % 8 == 0; }
  // rbsp_trailing_bits
  void Trailing();
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

struct Nal {
  int ref_idc = 0;
  int type = 0;
  std::vector<uint8_t> rbsp;  // without the header byte
};

// Annex B byte stream to NAL units (emulation prevention removed) and back.
std::vector<Nal> SplitNals(const std::vector<uint8_t>& stream);
void AppendNal(const Nal& nal, std::vector<uint8_t>* stream);

struct Sps {
  int profile_idc = 0, constraint_flags = 0, level_idc = 0, id = 0;
  int chroma_format_idc = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  int qpprime_y_zero_transform_bypass = 0;
  std::vector<uint8_t> scaling_bits;  // seq_scaling_matrix_present_flag and lists, one bit each
  int log2_max_frame_num_minus4 = 0, poc_type = 0, log2_max_poc_lsb_minus4 = 0;
  int delta_pic_order_always_zero = 0, offset_for_non_ref_pic = 0;
  int offset_for_top_to_bottom_field = 0;
  std::vector<int> offset_for_ref_frame;
  int max_num_ref_frames = 0, gaps_allowed = 0;
  int width_mbs_minus1 = 0, height_map_units_minus1 = 0;
  int frame_mbs_only = 1, mbaff = 0, direct_8x8_inference = 1;
  int crop = 0, crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  std::vector<uint8_t> vui_bits;  // vui_parameters_present_flag onwards, before the stop bit

  bool High() const;
};

struct Pps {
  int id = 0, sps_id = 0, entropy_coding_mode = 0, bottom_field_pic_order_present = 0;
  int num_ref_idx_default_minus1[2] = {};
  int weighted_pred = 0, weighted_bipred_idc = 0;
  int pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0;
  int deblocking_filter_control_present = 0, constrained_intra_pred = 0;
  int redundant_pic_cnt_present = 0;
  std::vector<uint8_t> tail_bits;  // transform_8x8_mode_flag onwards, before the stop bit
};

struct WeightEntry {
  int luma_flag = 0, luma_weight = 0, luma_offset = 0;
  int chroma_flag = 0, chroma_weight[2] = {}, chroma_offset[2] = {};
};

struct SliceHeader {
  int first_mb = 0, slice_type = 0, pps_id = 0, frame_num = 0;
  int field_pic = 0, bottom_field = 0, idr_pic_id = 0;
  int poc_lsb = 0, delta_poc_bottom = 0, delta_poc[2] = {};
  int redundant_pic_cnt = 0, direct_spatial = 0;
  int num_ref_idx_override = 0, num_ref_idx_active_minus1[2] = {};
  // modification_of_pic_nums_idc and its value, pairs, per list; 3 ends
  // the loop (the flag is 1 when the list is not empty).
  std::vector<int> list_mod[2];
  int luma_log2_denom = 0, chroma_log2_denom = 0;
  std::vector<WeightEntry> weights[2];
  // IDR: no_output_of_prior_pics, long_term_reference; otherwise
  // memory_management_control_operation with its values (0 ends them).
  int no_output_of_prior_pics = 0, long_term_reference = 0;
  int adaptive_marking = 0;
  std::vector<int> mmco;  // operation, then its arguments, per operation
  int cabac_init_idc = 0, slice_qp_delta = 0;
  int disable_deblocking = 0, alpha_offset_div2 = 0, beta_offset_div2 = 0;

  int Kind() const { return slice_type % 5; }  // 0 P, 1 B, 2 I
};

bool ParseSps(const std::vector<uint8_t>& rbsp, Sps* sps, std::string* error);
bool ParsePps(const std::vector<uint8_t>& rbsp, const Sps& sps, Pps* pps, std::string* error);
std::vector<uint8_t> WriteSps(const Sps& sps);
std::vector<uint8_t> WritePps(const Pps& pps);
// Moves the picture's scaling lists into the sequence; the picture then
// says none (`pps_lists_absent` false) or gives every list as absent, each
// falling back to the sequence's (true).
bool MoveScalingListsToSps(Sps* sps, Pps* pps, bool pps_lists_absent, std::string* error);
// Gives Cr its own QP offset (second_chroma_qp_index_offset, -12 to 12),
// writing the picture's high-profile fields when it had none.
bool SetSecondChromaQpOffset(const Sps& sps, Pps* pps, int offset, std::string* error);

// A slice: its header and where its data starts in the RBSP.
struct Slice {
  Nal nal;
  SliceHeader h;
  size_t data_bit = 0;
};

bool ParseSlice(const Nal& nal, const Sps& sps, const Pps& pps, Slice* slice, std::string* error);
// The slice's NAL unit with the header written for `sps`/`pps` (the data
// moved by bits for CAVLC, re-aligned for CABAC) under `ref_idc`/`type`.
Nal WriteSlice(const Slice& slice, const Sps& sps, const Pps& pps);

}  // namespace qv::h264rw

#endif  // QV_TOOLS_H264DEC_H264_SYNTAX_H_
