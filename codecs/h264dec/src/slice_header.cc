/*
 * Parses one H.264 slice header, field by field in bitstream order, into a caller-owned record.
 * The single template Parse holds all the syntax, and the two public functions at the end only
 * wrap their bitstream type in a small reader and call it. Each field decides whether and how wide
 * later ones are read, so the order of reads is fixed, and the parameter sets must be looked up
 * before anything that depends on them. Parse keeps no state of its own: it changes only the
 * bitstream position and the record. On an error the record is left partly filled and should not
 * be used.
 */
#include "slice_header.h"

#include <cstring>

#include "param_sets.h"

namespace {

// Gives this bitstream type the three calls Parse needs. Parse is a template over the reader, so
// one body serves both bitstream types without virtual calls.
struct RbspReader {
  H264D_BITSTREAM* bs;
  uint32_t Bits(int n) { return H264D_UVLC_ReadBits(bs, n); }
  uint32_t Ue() { return H264D_UVLC_ReadUeGolombLong(bs); }
  int32_t Se() { return H264D_UVLC_ReadSeGolomb(bs); }
};

struct EbspReader {
  H264D_EBSP_BITSTREAM* bs;
  uint32_t Bits(int n) { return H264D_IP_BITSTREAM_ReadBits(bs, n); }
  uint32_t Ue() { return H264D_IP_BITSTREAM_ReadUeGolomb(bs); }
  int32_t Se() { return H264D_IP_BITSTREAM_ReadSeGolomb(bs); }
};

constexpr int32_t kErr = H264D_ERR_STREAM;

// Rejects values outside -128 to 127 and leaves *out untouched then, so a failed read keeps the
// default already stored there.
template <typename R>
bool ReadSigned8(R& r, int32_t* out) {
  const int32_t v = r.Se();
  if (v < -128 || v > 127) return false;
  *out = v;
  return true;
}

template <typename R>
int32_t Parse(R& r, const H264D_NAL_HEADER& nal, const H264D_SPS* spss, int32_t sps_count,
              const H264D_PPS* ppss, int32_t pps_count, H264D_SLICE_HEADER* h,
              bool stop_after_poc) {
  h->nal_ref_idc = nal.nal_ref_idc;
  h->nal_unit_type = nal.nal_unit_type;
  h->idr = nal.nal_unit_type == 5;
  const uint32_t first_mb = r.Ue();
  if (first_mb > 0x7FFFFFFF) return kErr;
  h->first_mb_in_slice = static_cast<int32_t>(first_mb);
  uint32_t type = r.Ue();
  if (type > 9) return kErr;
  if (type >= 5) type -= 5;
  if (type > 2) return kErr;  // SP and SI
  h->slice_type = static_cast<int32_t>(type);
  h->pic_parameter_set_id = static_cast<int32_t>(r.Ue());
  // The slice names only its picture parameter set, which in turn names the sequence parameter
  // set. Both must be found here, since the width of frame_num and many later conditions come from
  // them.
  h->pps = H264D_find_pps(ppss, pps_count, h->pic_parameter_set_id);
  if (h->pps == nullptr) return kErr;
  h->sps = H264D_find_sps(spss, sps_count, h->pps->seq_parameter_set_id);
  if (h->sps == nullptr) return kErr;
  const H264D_SPS& sps = *h->sps;
  const H264D_PPS& pps = *h->pps;
  // When fields are allowed, a map unit row stands for two macroblock rows of the frame, hence the
  // factor 2: 120 by 34 units give 8160 macroblocks.
  const int32_t mb_count = sps.width_mbs * sps.height_map_units * (sps.frame_mbs_only_flag ? 1 : 2);
  if (h->first_mb_in_slice >= mb_count) return kErr;
  h->frame_num = static_cast<int32_t>(r.Bits(sps.log2_max_frame_num));
  if (h->idr && h->frame_num != 0) return kErr;
  h->field_pic_flag = 0;
  h->bottom_field_flag = 0;
  // A frame, unless the field flags read next say otherwise. Streams with frame_mbs_only_flag set
  // carry no such flags.
  h->structure = 3;
  if (!sps.frame_mbs_only_flag) {
    h->field_pic_flag = static_cast<int32_t>(r.Bits(1));
    if (h->field_pic_flag) {
      h->bottom_field_flag = static_cast<int32_t>(r.Bits(1));
      h->structure = h->bottom_field_flag ? 2 : 1;
    }
  }
  // Fields are numbered in a range twice as large, odd numbers being of the current field's
  // parity. With log2_max_frame_num 4 and frame_num 5, a frame gets 16 and 5, a field 32 and 11.
  h->max_pic_num = (1 << sps.log2_max_frame_num) << h->field_pic_flag;
  h->curr_pic_num = h->field_pic_flag ? 2 * h->frame_num + 1 : h->frame_num;
  // Written for IDR slices only; otherwise the record keeps whatever value it held before.
  if (h->idr) h->idr_pic_id = static_cast<int32_t>(r.Ue());
  h->pic_order_cnt_lsb = 0;
  h->delta_pic_order_cnt_bottom = 0;
  h->delta_pic_order_cnt[0] = h->delta_pic_order_cnt[1] = 0;
  if (sps.pic_order_cnt_type == 0) {
    h->pic_order_cnt_lsb = static_cast<int32_t>(r.Bits(sps.log2_max_poc_lsb));
    // The bottom delta relates the two fields of one frame, so a single field never carries it.
    if (pps.bottom_field_pic_order_in_frame_present_flag && !h->field_pic_flag) {
      h->delta_pic_order_cnt_bottom = r.Se();
    }
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    h->delta_pic_order_cnt[0] = r.Se();
    if (pps.bottom_field_pic_order_in_frame_present_flag && !h->field_pic_flag) {
      h->delta_pic_order_cnt[1] = r.Se();
    }
  }
  // Fields past this point are not even cleared in this mode, so the caller must not read them.
  if (stop_after_poc) return H264D_OK;

  h->direct_spatial_mv_pred_flag = 0;
  if (h->slice_type == kSliceB) h->direct_spatial_mv_pred_flag = static_cast<int32_t>(r.Bits(1));
  const int32_t max_refs = h->field_pic_flag ? 32 : 16;
  h->num_ref_idx_active[0] = h->num_ref_idx_active[1] = 0;
  if (h->slice_type != kSliceI) {
    // The parameter set's defaults hold unless the slice overrides them. The limit below is
    // checked for both cases, so a default above 16 fails for a frame even without an override.
    h->num_ref_idx_active[0] = pps.num_ref_idx_default[0];
    h->num_ref_idx_active[1] = h->slice_type == kSliceB ? pps.num_ref_idx_default[1] : 0;
    if (r.Bits(1)) {
      const uint32_t l0 = r.Ue();
      if (l0 >= 32) return kErr;
      h->num_ref_idx_active[0] = static_cast<int32_t>(l0) + 1;
      if (h->slice_type == kSliceB) {
        const uint32_t l1 = r.Ue();
        if (l1 >= 32) return kErr;
        h->num_ref_idx_active[1] = static_cast<int32_t>(l1) + 1;
      }
    }
    if (h->num_ref_idx_active[0] > max_refs || h->num_ref_idx_active[1] > max_refs) return kErr;
  }
  const int lists = h->slice_type == kSliceB ? 2 : (h->slice_type == kSliceP ? 1 : 0);
  for (int l = 0; l < 2; ++l) {
    h->ref_pic_list_modification_flag[l] = 0;
    h->list_mod_count[l] = 0;
  }
  for (int l = 0; l < lists; ++l) {
    h->ref_pic_list_modification_flag[l] = static_cast<int32_t>(r.Bits(1));
    if (!h->ref_pic_list_modification_flag[l]) continue;
    // Commands run until the terminator 3, which is stored and counted but has no value. At most
    // num_ref_idx_active commands may precede it, so with 32 active references the terminator can
    // land at index 32.
    for (int n = 0;; ++n) {
      const uint32_t idc = r.Ue();
      if (idc == 3) {
        h->list_mod_cmd[l][n] = 3;
        h->list_mod_count[l] = n + 1;
        break;
      }
      if (idc > 2 || n >= h->num_ref_idx_active[l]) return kErr;
      const uint32_t v = r.Ue();
      if (v > 0x7FFFFFF) return kErr;
      h->list_mod_cmd[l][n] = static_cast<uint8_t>(idc);
      h->list_mod_value[l][n] = static_cast<int32_t>(v);
    }
  }
  h->has_weight_table = (pps.weighted_pred_flag && h->slice_type == kSliceP) ||
                        (pps.weighted_bipred_idc == 1 && h->slice_type == kSliceB);
  if (h->has_weight_table) {
    const uint32_t ld = r.Ue();
    const uint32_t cd = r.Ue();
    if (ld > 7 || cd > 7) return kErr;
    h->luma_log2_weight_denom = static_cast<int32_t>(ld);
    h->chroma_log2_weight_denom = static_cast<int32_t>(cd);
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < 32; ++i) {
        // Entries without an explicit weight must predict unchanged: weight 1 << denominator with
        // offset 0 scales by one. With a denominator of 7 this default is 128, which an explicit
        // signed 8-bit weight cannot express.
        h->weights[l][i][0] = 1 << ld;
        h->weights[l][i][1] = h->weights[l][i][2] = 1 << cd;
        h->offsets[l][i][0] = h->offsets[l][i][1] = h->offsets[l][i][2] = 0;
      }
    for (int l = 0; l < lists; ++l) {
      for (int i = 0; i < h->num_ref_idx_active[l]; ++i) {
        if (r.Bits(1)) {
          // The short-circuit keeps the stream order, weight first and then its offset.
          if (!ReadSigned8(r, &h->weights[l][i][0]) || !ReadSigned8(r, &h->offsets[l][i][0])) {
            return kErr;
          }
        }
        if (r.Bits(1)) {
          for (int c = 1; c < 3; ++c) {
            if (!ReadSigned8(r, &h->weights[l][i][c]) || !ReadSigned8(r, &h->offsets[l][i][c])) {
              return kErr;
            }
          }
        }
      }
    }
  }
  h->no_output_of_prior_pics_flag = 0;
  h->long_term_reference_flag = 0;
  h->adaptive_ref_pic_marking_mode_flag = 0;
  h->mmco_count = 0;
  h->has_mmco5 = 0;
  if (h->nal_ref_idc != 0) {
    if (h->idr) {
      h->no_output_of_prior_pics_flag = static_cast<int32_t>(r.Bits(1));
      h->long_term_reference_flag = static_cast<int32_t>(r.Bits(1));
      if (h->long_term_reference_flag) {
        // An IDR picture marked long-term is expressed as operation 6 with index 0, the same form
        // a coded command takes.
        h->mmco[0] = {6, 0, 0};
        h->mmco_count = 1;
      }
    } else {
      h->adaptive_ref_pic_marking_mode_flag = static_cast<int32_t>(r.Bits(1));
      if (h->adaptive_ref_pic_marking_mode_flag) {
        for (int n = 0;; ++n) {
          const uint32_t op = r.Ue();
          if (op == 0) break;
          // The ending 0 is tested first, so a list of exactly kMaxMmco commands is still
          // accepted; one more fails before it could be stored past the array.
          if (op > 6 || n >= kMaxMmco) return kErr;
          H264D_MMCO m{static_cast<int32_t>(op), 0, 0};
          if (op == 1 || op == 3) {
            const uint32_t diff = r.Ue();
            if (diff >= static_cast<uint32_t>(h->max_pic_num)) return kErr;
            // The coded value is the distance back from the current picture minus one, wrapped
            // into 0 to max_pic_num - 1. With curr_pic_num 2, diff 4 and max_pic_num 16, 2 - 4 - 1
            // = -3 becomes 13. The remainder of a negative number is negative in C++, hence the
            // added max_pic_num.
            m.pic_num = ((h->curr_pic_num - static_cast<int32_t>(diff) - 1) % h->max_pic_num +
                         h->max_pic_num) % h->max_pic_num;
          }
          if (op == 2) {
            const uint32_t v = r.Ue();
            if (v > (h->field_pic_flag ? 31u : 15u)) return kErr;
            m.index = static_cast<int32_t>(v);
          } else if (op == 3 || op == 6) {
            const uint32_t v = r.Ue();
            if (v > 15) return kErr;
            m.index = static_cast<int32_t>(v);
          } else if (op == 4) {
            const uint32_t v = r.Ue();
            // Here 16 is allowed because the value is a count, the highest long-term index plus
            // one, with 0 meaning none.
            if (v > 16) return kErr;
            m.index = static_cast<int32_t>(v);
          }
          if (op == 5) h->has_mmco5 = 1;
          h->mmco[h->mmco_count++] = m;
        }
      }
    }
  }
  h->cabac_init_idc = 0;
  if (pps.entropy_coding_mode_flag && h->slice_type != kSliceI) {
    const uint32_t idc = r.Ue();
    if (idc > 2) return kErr;
    h->cabac_init_idc = static_cast<int32_t>(idc);
  }
  // Added in 64 bits so that an extreme delta from the stream cannot overflow before the range
  // check.
  const int64_t qp = pps.pic_init_qp + static_cast<int64_t>(r.Se());
  if (qp < 0 || qp > 51) return kErr;
  h->slice_qp = static_cast<int32_t>(qp);
  h->disable_deblocking_filter_idc = 0;
  h->filter_offset_a = h->filter_offset_b = 0;
  if (pps.deblocking_filter_control_present_flag) {
    const uint32_t idc = r.Ue();
    // Values above 2 are taken as 0 rather than refused, and the two offsets are still read for
    // them, since only 1 omits them from the stream.
    h->disable_deblocking_filter_idc = idc > 2 ? 0 : static_cast<int32_t>(idc);
    if (idc != 1) {
      const int32_t a = r.Se(), b = r.Se();
      if (a < -6 || a > 6 || b < -6 || b > 6) return kErr;
      // The stream codes half the offset, so -6 to 6 becomes -12 to 12.
      h->filter_offset_a = 2 * a;
      h->filter_offset_b = 2 * b;
    }
  }
  return H264D_OK;
}

}  // namespace

int32_t H264D_ParseSliceHeaderRbsp(H264D_BITSTREAM* bs, const H264D_NAL_HEADER& nal,
                                   const H264D_SPS* sps, int32_t sps_count, const H264D_PPS* pps,
                                   int32_t pps_count, H264D_SLICE_HEADER* h, bool stop_after_poc) {
  RbspReader r{bs};
  return Parse(r, nal, sps, sps_count, pps, pps_count, h, stop_after_poc);
}

int32_t H264D_ParseSliceHeaderEbsp(H264D_EBSP_BITSTREAM* bs, const H264D_NAL_HEADER& nal,
                                   const H264D_SPS* sps, int32_t sps_count, const H264D_PPS* pps,
                                   int32_t pps_count, H264D_SLICE_HEADER* h, bool stop_after_poc) {
  EbspReader r{bs};
  return Parse(r, nal, sps, sps_count, pps, pps_count, h, stop_after_poc);
}
