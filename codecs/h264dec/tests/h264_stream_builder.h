// Hand-built H.264 streams for the unit tests: parameter sets with chosen
// fields and intra slices of I_PCM macroblocks, whose samples the test picks.
#ifndef QV_CODECS_H264DEC_TESTS_H264_STREAM_BUILDER_H_
#define QV_CODECS_H264DEC_TESTS_H264_STREAM_BUILDER_H_

#include <cstdint>
#include <vector>

#include "h264_test_util.h"

namespace qv::h264test {

struct SpsFields {
  int profile_idc = 66;
  int level_idc = 30;
  int sps_id = 0;
  int chroma_format_idc = 1;  // written for high profiles
  int bit_depth_luma_minus8 = 0;
  bool scaling_matrix = false;
  std::vector<int> scaling_first_deltas;  // per list present: first delta (list of 8 entries,
                                          // -1000 = list absent)
  int log2_max_frame_num_minus4 = 0;
  int poc_type = 2;
  int log2_max_poc_lsb_minus4 = 0;
  int max_num_ref_frames = 1;
  bool gaps_allowed = false;
  int width_mbs = 4;
  int height_map_units = 4;
  bool frame_mbs_only = true;
  bool mbaff = false;
  bool crop = false;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

inline std::vector<uint8_t> BuildSps(const SpsFields& f) {
  BitWriter w;
  w.Put(f.profile_idc, 8);
  w.Put(0, 8);
  w.Put(f.level_idc, 8);
  w.Ue(f.sps_id);
  const bool high = f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 ||
                    f.profile_idc == 244 || f.profile_idc == 44;
  if (high) {
    w.Ue(f.chroma_format_idc);
    w.Ue(f.bit_depth_luma_minus8);
    w.Ue(0);
    w.Put(0, 1);
    w.Put(f.scaling_matrix ? 1 : 0, 1);
    if (f.scaling_matrix) {
      for (int i = 0; i < 8; ++i) {
        const int d = i < static_cast<int>(f.scaling_first_deltas.size()) ? f.scaling_first_deltas[i]
                                                                          : -1000;
        if (d == -1000) {
          w.Put(0, 1);
          continue;
        }
        w.Put(1, 1);
        // First delta, then zeros so every later entry repeats; a first
        // delta that makes nextScale 0 selects the default list and ends it.
        const int n = i < 6 ? 16 : 64;
        w.Se(d);
        if ((8 + d + 256) % 256 != 0) {
          for (int j = 1; j < n; ++j) w.Se(0);
        }
      }
    }
  }
  w.Ue(f.log2_max_frame_num_minus4);
  w.Ue(f.poc_type);
  if (f.poc_type == 0) w.Ue(f.log2_max_poc_lsb_minus4);
  w.Ue(f.max_num_ref_frames);
  w.Put(f.gaps_allowed ? 1 : 0, 1);
  w.Ue(f.width_mbs - 1);
  w.Ue(f.height_map_units - 1);
  w.Put(f.frame_mbs_only ? 1 : 0, 1);
  if (!f.frame_mbs_only) w.Put(f.mbaff ? 1 : 0, 1);
  w.Put(1, 1);  // direct_8x8_inference_flag
  w.Put(f.crop ? 1 : 0, 1);
  if (f.crop) {
    w.Ue(f.crop_left);
    w.Ue(f.crop_right);
    w.Ue(f.crop_top);
    w.Ue(f.crop_bottom);
  }
  w.Put(0, 1);  // vui
  w.Trailing();
  return Nal(3, 7, w.bytes);
}

struct PpsFields {
  int pps_id = 0;
  int sps_id = 0;
  bool cabac = false;
  int slice_groups_minus1 = 0;
  int init_qp_minus26 = 0;
  int chroma_qp_index_offset = 0;
  bool deblocking_control = true;
  bool redundant_pic_cnt = false;
  bool extension = false;  // transform_8x8_mode_flag and second offset follow
  bool transform_8x8 = false;
  int second_chroma_qp_index_offset = 0;
  bool weighted_pred = false;
  int weighted_bipred_idc = 0;
};

inline std::vector<uint8_t> BuildPps(const PpsFields& f) {
  BitWriter w;
  w.Ue(f.pps_id);
  w.Ue(f.sps_id);
  w.Put(f.cabac ? 1 : 0, 1);
  w.Put(0, 1);
  w.Ue(f.slice_groups_minus1);
  if (f.slice_groups_minus1 > 0) w.Ue(0);  // slice_group_map_type 0 ...
  w.Ue(0);
  w.Ue(0);
  w.Put(f.weighted_pred ? 1 : 0, 1);
  w.Put(f.weighted_bipred_idc, 2);
  w.Se(f.init_qp_minus26);
  w.Se(0);
  w.Se(f.chroma_qp_index_offset);
  w.Put(f.deblocking_control ? 1 : 0, 1);
  w.Put(0, 1);
  w.Put(f.redundant_pic_cnt ? 1 : 0, 1);
  if (f.extension) {
    w.Put(f.transform_8x8 ? 1 : 0, 1);
    w.Put(0, 1);
    w.Se(f.second_chroma_qp_index_offset);
  }
  w.Trailing();
  return Nal(3, 8, w.bytes);
}

struct SliceFields {
  bool idr = true;
  int nal_ref_idc = 3;
  int first_mb = 0;
  int slice_type = 7;  // I, all slices of the picture I
  int pps_id = 0;
  int frame_num = 0;
  int frame_num_bits = 4;
  int idr_pic_id = 0;
  bool long_term_reference = false;
  std::vector<std::vector<int>> mmco;  // {operation, its values}
  int mb_count = 16;                      // I_PCM macroblocks that follow
  uint8_t sample = 128;                   // their sample value
};

// An I slice of I_PCM macroblocks (CAVLC), POC type 2 stream.
inline std::vector<uint8_t> BuildPcmSlice(const SliceFields& f) {
  BitWriter w;
  w.Ue(f.first_mb);
  w.Ue(f.slice_type);
  w.Ue(f.pps_id);
  w.Put(f.frame_num, f.frame_num_bits);
  if (f.idr) w.Ue(f.idr_pic_id);
  if (f.nal_ref_idc != 0) {
    if (f.idr) {
      w.Put(0, 1);
      w.Put(f.long_term_reference ? 1 : 0, 1);
    } else {
      w.Put(f.mmco.empty() ? 0 : 1, 1);
      if (!f.mmco.empty()) {
        for (const auto& m : f.mmco) {
          for (int v : m) w.Ue(v);
        }
        w.Ue(0);
      }
    }
  }
  w.Se(0);  // slice_qp_delta
  w.Ue(1);  // disable_deblocking_filter_idc
  for (int i = 0; i < f.mb_count; ++i) {
    w.Ue(25);
    while (w.bits % 8) w.Put(0, 1);
    for (int k = 0; k < 384; ++k) w.Put(f.sample, 8);
  }
  w.Trailing();
  return Nal(f.nal_ref_idc, f.idr ? 5 : 1, w.bytes);
}

}  // namespace qv::h264test

#endif  // QV_CODECS_H264DEC_TESTS_H264_STREAM_BUILDER_H_
