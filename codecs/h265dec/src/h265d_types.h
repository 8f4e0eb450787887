// Records shared by the modules of the H.265 decoder: NAL header, parameter
// sets, slice state, pictures, the CTU context with its PU and TU records,
// and the decoder and frame contexts that own them. Everything lives in the
// two caller memory blocks.
#ifndef QV_CODECS_H265DEC_H265D_TYPES_H_
#define QV_CODECS_H265DEC_H265D_TYPES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zqah265d.h"

constexpr int kSliceB = 0;
constexpr int kSliceP = 1;
constexpr int kSliceI = 2;

constexpr int kMaxParamSets = 4;  // stored sets of each kind; slot 4 is the parse area
constexpr int kMaxTileCols = 10;  // the PPS accepts up to 10 x 10 tiles
constexpr int kMaxTileRows = 10;
constexpr int kMaxDpbSlots = 26;  // 25 usable slots and the substitute
constexpr int kMaxDimension = 8192;

// ---------------------------------------------------------------------------
// NAL unit header.
struct H265D_NALU_HEADER {
  uint8_t nal_unit_type;
  uint8_t nuh_layer_id;
  uint8_t temporal_id;  // nuh_temporal_id_plus1 - 1; 255 for a zero field
};

// ---------------------------------------------------------------------------
// Parameter sets.
struct H265D_PTL_LAYER {
  uint8_t profile_compatibility_flag[32];
  uint8_t profile_space, tier_flag, profile_idc, level_idc;
  uint8_t progressive_source_flag, interlaced_source_flag, non_packed_constraint_flag,
      frame_only_constraint_flag;
  uint8_t profile_present_flag, level_present_flag;
};
struct H265D_PTL {
  H265D_PTL_LAYER layer[9];  // general, then one per sub-layer
};

struct H265D_VPS {
  H265D_PTL ptl;
  int32_t max_dec_pic_buffering[8];
  int32_t max_num_reorder_pics[8];
  int32_t max_latency_increase[8];
  int32_t max_layers;
  int32_t max_sub_layers;
  int32_t sub_layer_ordering_info_present_flag;
  int32_t num_layer_sets;
  uint32_t num_units_in_tick, time_scale;
  int32_t num_ticks_poc_diff_one;
  int32_t num_hrd_parameters;
  uint8_t video_parameter_set_id;
  uint8_t temporal_id_nesting_flag, max_layer_id, timing_info_present_flag,
      poc_proportional_to_timing_flag, extension_flag;
};

struct H265D_ST_RPS {
  int32_t num_negative;
  int32_t num_delta_pocs;
  int32_t delta_poc[32];  // negatives nearest first, then positives nearest first
  uint8_t used[32];
};

// Factors of every matrix at its full size, raster order: six 4x4, six 8x8,
// six 16x16 and two 32x32 (intra, inter); DC in entry 0 of 16x16 and 32x32.
struct H265D_SCALING_LIST {
  uint8_t f4[6][16];
  uint8_t f8[6][64];
  uint8_t f16[6][256];
  uint8_t f32[2][1024];
};

struct H265D_SPS {
  H265D_ST_RPS st_rps[64];
  H265D_PTL ptl;
  H265D_SCALING_LIST scaling;
  int32_t sar_width, sar_height;
  uint32_t overscan_info_present_flag, overscan_appropriate_flag, video_signal_type_present_flag,
      video_format, video_full_range_flag, colour_description_present_flag;
  uint8_t colour_primaries, transfer_characteristics, matrix_coeffs;
  uint32_t chroma_loc_info_present_flag, chroma_sample_loc_type_top_field,
      chroma_sample_loc_type_bottom_field, neutral_chroma_indication_flag, field_seq_flag,
      frame_field_info_present_flag, default_display_window_flag;
  uint32_t def_disp_win_left_offset, def_disp_win_right_offset, def_disp_win_top_offset,
      def_disp_win_bottom_offset;
  uint32_t vui_timing_info_present_flag, vui_num_units_in_tick, vui_time_scale,
      vui_poc_proportional_to_timing_flag, vui_num_ticks_poc_diff_one_minus1,
      vui_hrd_parameters_present_flag;
  uint32_t bitstream_restriction_flag, tiles_fixed_structure_flag,
      motion_vectors_over_pic_boundaries_flag, restricted_ref_pic_lists_flag,
      min_spatial_segmentation_idc, max_bytes_per_pic_denom, max_bits_per_min_cu_denom,
      log2_max_mv_length_horizontal, log2_max_mv_length_vertical;
  int32_t lt_ref_pic_poc_lsb_sps[32];
  int32_t max_dec_pic_buffering[7], max_num_reorder_pics[7], max_latency_increase[7];
  int32_t seq_parameter_set_id;
  uint32_t chroma_format_idc;
  int32_t pic_width, pic_height;
  int32_t conf_win_left, conf_win_right, conf_win_top, conf_win_bottom;  // luma samples
  int32_t bit_depth_luma, bit_depth_chroma;
  int32_t log2_max_poc_lsb;
  int32_t log2_min_cb;
  int32_t log2_diff_max_min_cb;
  int32_t log2_min_tb;
  int32_t log2_max_tb;
  int32_t max_transform_hierarchy_depth_inter, max_transform_hierarchy_depth_intra;
  int32_t log2_min_pcm_cb, log2_max_pcm_cb;
  int32_t num_short_term_ref_pic_sets;
  uint32_t max_delta_pocs;  // largest delta POC count of any RPS decoded against this SPS
  int32_t log2_ctb;
  int32_t log2_min_cb_minus1;
  int32_t ctb_width, ctb_height, ctb_count;
  int32_t min_cb_width, min_cb_height;
  int32_t min_tb_width, min_tb_height;
  int32_t half_min_cb_width, half_min_cb_height;
  int32_t qp_bd_offset_y;
  uint8_t video_parameter_set_id;
  uint8_t max_sub_layers;
  uint8_t temporal_id_nesting_flag, separate_colour_plane_flag, conformance_window_flag,
      sub_layer_ordering_info_present_flag, scaling_list_enabled_flag,
      sps_scaling_list_data_present_flag, amp_enabled_flag, sample_adaptive_offset_enabled_flag,
      pcm_enabled_flag;
  uint8_t pcm_bit_depth_luma, pcm_bit_depth_chroma;
  uint8_t pcm_loop_filter_disabled_flag, long_term_ref_pics_present_flag,
      num_long_term_ref_pics_sps;
  uint8_t used_by_curr_pic_lt_sps_flag[32];
  uint8_t sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag,
      vui_parameters_present_flag, sps_extension_present_flag, sps_range_extension_flag,
      sps_multilayer_extension_flag, sps_3d_extension_flag, sps_extension_5bits,
      transform_skip_rotation_enabled_flag, transform_skip_context_enabled_flag,
      implicit_rdpcm_enabled_flag;
};

// What the probe of HEVCDEC_InterpretSPS reads.
struct H265D_SPS_SUMMARY {
  H265D_PTL ptl;
  int32_t max_dec_pic_buffering[7], max_num_reorder_pics[7], max_latency_increase[7];
  int32_t seq_parameter_set_id, chroma_format_idc, pic_width, pic_height;
  int32_t conf_win_left, conf_win_right, conf_win_top, conf_win_bottom;
  int32_t bit_depth_luma, bit_depth_chroma;
  int32_t log2_max_poc_lsb;
  int32_t log2_min_cb, log2_diff_max_min_cb, log2_min_tb;
  uint8_t video_parameter_set_id, max_sub_layers, temporal_id_nesting_flag,
      separate_colour_plane_flag, conformance_window_flag, sub_layer_ordering_info_present_flag;
};

struct H265D_TILE_DESC {
  uint8_t col_start, row_start;
  uint16_t col_width, row_height;
};

struct H265D_PPS {
  H265D_SCALING_LIST scaling;
  int32_t col_width[kMaxTileCols], row_height[kMaxTileRows];
  int32_t col_bd[kMaxTileCols + 1], row_bd[kMaxTileRows + 1];
  uint32_t pic_parameter_set_id, seq_parameter_set_id;
  int32_t init_qp_minus26;
  int32_t diff_cu_qp_delta_depth;
  int32_t log2_min_cu_qp_delta_size;
  int32_t cb_qp_offset, cr_qp_offset;
  int32_t num_tile_columns, num_tile_rows;
  int32_t beta_offset, tc_offset;
  int32_t log2_parallel_merge_level;
  // Derived tables in this slot's own memory, sized for the created picture.
  int32_t* ctb_addr_rs_to_ts;  // ctb_count + 1 entries
  int32_t* ctb_addr_ts_to_rs;  // ctb_count + 1 entries
  int32_t* tile_id;            // by tile-scan address
  int32_t* tile_start;         // raster address of each tile's first CTB
  int32_t table_ctbs;          // CTBs the derived tables were computed for
  uint8_t dependent_slice_segments_enabled_flag, output_flag_present_flag,
      num_extra_slice_header_bits, sign_data_hiding_enabled_flag, cabac_init_present_flag;
  uint8_t num_ref_idx_l0_default_active, num_ref_idx_l1_default_active;
  uint8_t constrained_intra_pred_flag, transform_skip_enabled_flag, cu_qp_delta_enabled_flag,
      pps_slice_chroma_qp_offsets_present_flag, weighted_pred_flag, weighted_bipred_flag,
      transquant_bypass_enabled_flag, tiles_enabled_flag, entropy_coding_sync_enabled_flag,
      uniform_spacing_flag, loop_filter_across_tiles_enabled_flag,
      pps_loop_filter_across_slices_enabled_flag, deblocking_filter_control_present_flag,
      deblocking_filter_override_enabled_flag, pps_deblocking_filter_disabled_flag,
      pps_scaling_list_data_present_flag, lists_modification_present_flag,
      slice_segment_header_extension_present_flag, pps_extension_present_flag;
  H265D_TILE_DESC tiles[kMaxTileCols * kMaxTileRows];
};

struct H265D_PARAM_STORE {
  uint32_t vps_count, sps_count, pps_count;
  H265D_VPS vps[kMaxParamSets + 1];
  H265D_SPS sps[kMaxParamSets + 1];
  H265D_PPS pps[kMaxParamSets + 1];
  H265D_NALU_HEADER nalu;
  uint32_t generation;  // advances whenever a set is stored
};

#endif  // QV_CODECS_H265DEC_H265D_TYPES_H_
