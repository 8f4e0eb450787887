// The standard slice header of syntax 90 and the coded-block-pattern code.
#include <cstdlib>

#include "legacy_decoder.h"
#include "legacy_tables.h"

namespace h264legacy {

int32_t H264_read_linfo_cbp(BitReader* br, int32_t inter) {
  const uint32_t code = H264_read_linfo(br);
  if (code > 47) return -1;
  return inter ? H264_CBP_INTER[code] : H264_CBP_INTRA[code];
}

int H264_JM90_SliceHeader(Decoder* d) {
  BitReader* br = &d->br;
  skip_n_bits(br, 1);  // first_mb_in_slice: always 0
  uint32_t slice_type = H264_read_linfo(br);
  if (slice_type >= 5) slice_type -= 5;
  if (slice_type > 2) return 0;
  d->pic_type = static_cast<int32_t>(slice_type);  // 0 P, 1 B, 2 I
  skip_n_bits(br, 1);                              // pic_parameter_set_id 0
  const uint32_t frame_num = read_n_bits(br, 11);
  const bool idr = d->pic_type == kPicI && frame_num == 0;
  d->field_index = 0;
  bool bottom = false;
  if (d->field_mode && read_n_bits(br, 1)) {
    bottom = read_n_bits(br, 1) != 0;
    d->field_index = bottom ? 1 : 0;
  }
  if (idr) H264_read_linfo(br);  // idr_pic_id
  d->frame_num = static_cast<int32_t>(read_n_bits(br, 14) >> 1);
  if (!bottom && d->pic_type != kPicB) {
    if (d->pic_type == kPicP && d->frame_num < d->last_ref_frame_num) return 0;
    d->ref_distance = d->frame_num - d->last_ref_frame_num;
    d->last_ref_frame_num = d->frame_num;
  }
  if (d->pic_type == kPicI) {
    d->ref_distance = 1;
    d->flags |= H264_FLAG_SIX_TAP | H264_FLAG_STD_DEQUANT;
    d->deblock_mode = 2;
  }
  d->chroma_offset = 0;
  if (d->field_mode && d->pic_type == kPicP && d->frame_type == H264_FRAME_I) d->chroma_offset = 2;
  if (d->pic_type == kPicB) {
    skip_n_bits(br, 1);  // direct_spatial_mv_pred_flag
    if (d->ref_distance == 0) return 0;
    const int td = d->ref_distance;
    const int tb = d->frame_num + d->ref_distance - d->last_ref_frame_num;
    const int tx = (16384 + std::abs(td / 2)) / td;
    d->direct_scale = Clip3(-1024, 1023, (tb * tx + 32) >> 6);
  }
  if (d->pic_type != kPicI) {
    skip_n_bits(br, 1);  // num_ref_idx_active_override_flag
    skip_n_bits(br, 1);  // ref_pic_list_reordering_flag_l0
  }
  if (d->pic_type == kPicB) {
    skip_n_bits(br, 1);  // ref_pic_list_reordering_flag_l1; B pictures are not marked
  } else {
    skip_n_bits(br, idr ? 2 : 1);  // the reference-marking flags
  }
  d->qp = 26 + H264_read_linfo_signed(br);
  return !br->damaged;
}

int H264DEC_slice_header(Decoder* d) {
  return d->syntax == kStandard ? H264_JM90_SliceHeader(d) : 1;
}

}  // namespace h264legacy
