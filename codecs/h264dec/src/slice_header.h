// Slice header syntax (7.3.3) parsed into a record without side effects, so
// the decoder, the decoder-less probe and the access-unit splitter read it
// the same way.
#ifndef QV_CODECS_H264DEC_SLICE_HEADER_H_
#define QV_CODECS_H264DEC_SLICE_HEADER_H_

#include <cstdint>

#include "bitstream.h"
#include "h264d_types.h"

struct H264D_SLICE_HEADER {
  int32_t nal_ref_idc;
  int32_t nal_unit_type;
  int32_t idr;
  int32_t first_mb_in_slice;
  int32_t slice_type;  // 0 P, 1 B, 2 I
  int32_t pic_parameter_set_id;
  const H264D_SPS* sps;
  const H264D_PPS* pps;
  int32_t frame_num;
  int32_t field_pic_flag;
  int32_t bottom_field_flag;
  int32_t structure;  // 1 top, 2 bottom, 3 frame
  int32_t idr_pic_id;
  int32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  int32_t direct_spatial_mv_pred_flag;
  int32_t num_ref_idx_active[2];
  int32_t ref_pic_list_modification_flag[2];
  int32_t list_mod_count[2];
  uint8_t list_mod_cmd[2][kMaxListCmds];
  int32_t list_mod_value[2][kMaxListCmds];
  int32_t has_weight_table;
  int32_t luma_log2_weight_denom;
  int32_t chroma_log2_weight_denom;
  int32_t weights[2][32][3];
  int32_t offsets[2][32][3];
  int32_t no_output_of_prior_pics_flag;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_marking_mode_flag;
  int32_t mmco_count;
  H264D_MMCO mmco[kMaxMmco];
  int32_t has_mmco5;
  int32_t cabac_init_idc;
  int32_t slice_qp;
  int32_t disable_deblocking_filter_idc;
  int32_t filter_offset_a, filter_offset_b;
  int32_t max_pic_num, curr_pic_num;
};

// Reads up to the end of the header (`stop_after_poc` ends after the picture
// order count fields, enough for the probe). 1, or 0x80000004.
int32_t H264D_ParseSliceHeaderRbsp(H264D_BITSTREAM* bs, const H264D_NAL_HEADER& nal,
                                   const H264D_SPS* sps, int32_t sps_count, const H264D_PPS* pps,
                                   int32_t pps_count, H264D_SLICE_HEADER* h, bool stop_after_poc);
int32_t H264D_ParseSliceHeaderEbsp(H264D_EBSP_BITSTREAM* bs, const H264D_NAL_HEADER& nal,
                                   const H264D_SPS* sps, int32_t sps_count, const H264D_PPS* pps,
                                   int32_t pps_count, H264D_SLICE_HEADER* h, bool stop_after_poc);

#endif  // QV_CODECS_H264DEC_SLICE_HEADER_H_
