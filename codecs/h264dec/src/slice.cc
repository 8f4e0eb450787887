#include "slice.h"

#include <algorithm>
#include <cstring>

#include "bitstream.h"
#include "deblock.h"
#include "dpb.h"
#include "ecd.h"
#include "erc.h"
#include "img.h"
#include "inter.h"
#include "macroblock.h"
#include "param_sets.h"
#include "residual.h"
#include "thread_pool.h"

namespace {

// Copies the parsed header into the slice context.
void TakeHeader(H264D_SLICE_CTX* s, const H264D_SLICE_HEADER& h) {
  s->first_mb_in_slice = h.first_mb_in_slice;
  s->slice_type = h.slice_type;
  s->pic_parameter_set_id = h.pic_parameter_set_id;
  s->frame_num = h.frame_num;
  s->pic_order_cnt_lsb = h.pic_order_cnt_lsb;
  s->delta_pic_order_cnt_bottom = h.delta_pic_order_cnt_bottom;
  s->delta_pic_order_cnt[0] = h.delta_pic_order_cnt[0];
  s->delta_pic_order_cnt[1] = h.delta_pic_order_cnt[1];
  s->direct_spatial_mv_pred_flag = h.direct_spatial_mv_pred_flag;
  std::memcpy(s->list_mod_value, h.list_mod_value, sizeof(s->list_mod_value));
  std::memcpy(s->list_mod_cmd, h.list_mod_cmd, sizeof(s->list_mod_cmd));
  s->list_mod_count[0] = h.list_mod_count[0];
  s->list_mod_count[1] = h.list_mod_count[1];
  s->ref_pic_list_modification_flag[0] = h.ref_pic_list_modification_flag[0];
  s->ref_pic_list_modification_flag[1] = h.ref_pic_list_modification_flag[1];
  if (h.has_weight_table) {
    s->luma_log2_weight_denom = h.luma_log2_weight_denom;
    s->chroma_log2_weight_denom = h.chroma_log2_weight_denom;
    std::memcpy(s->weights, h.weights, sizeof(s->weights));
    std::memcpy(s->offsets, h.offsets, sizeof(s->offsets));
  }
  s->cabac_init_idc = h.cabac_init_idc;
  s->slice_qp = h.slice_qp;
  s->disable_deblocking_filter_idc = h.disable_deblocking_filter_idc;
  s->filter_offset_a = h.filter_offset_a;
  s->filter_offset_b = h.filter_offset_b;
  s->adaptive_ref_pic_marking_mode_flag = h.adaptive_ref_pic_marking_mode_flag;
  s->long_term_reference = h.long_term_reference_flag - 1;
  s->nal_ref_idc = h.nal_ref_idc;
  s->idr = h.idr;
  s->not_first_slice = h.first_mb_in_slice != 0;
  s->list_count = h.slice_type == kSliceB ? 2 : (h.slice_type == kSliceP ? 1 : 0);
  s->num_ref_idx_active[0] = h.num_ref_idx_active[0];
  s->num_ref_idx_active[1] = h.num_ref_idx_active[1];
  s->curr_pic_num = h.curr_pic_num;
  s->max_pic_num = h.max_pic_num;
  s->structure = h.structure;
  s->bottom_field_flag = h.bottom_field_flag;
  s->weighting = (h.slice_type == kSliceP && h.pps->weighted_pred_flag) ||
                 (h.slice_type == kSliceB &&
                  (h.pps->weighted_bipred_idc == 1 || h.pps->weighted_bipred_idc == 2));
}

// The previous reference picture's frame_num, for gap detection.
bool IsFrameNumGap(const H264D_SLICE_CTX* s, const H264D_SLICE_HEADER& h) {
  if (h.idr || s->prev_frame_num < 0) return false;
  const int32_t max = 1 << h.sps->log2_max_frame_num;
  return h.frame_num != s->prev_frame_num && h.frame_num != (s->prev_frame_num + 1) % max;
}

// The operations of the sliding window, prepared at the picture's first slice.
void PrepareSlidingWindow(H264D_FRAME_CTX* f) {
  H264D_SLICE_CTX* s = f->slice;
  if (s->short_count + s->long_count != s->sps.max_num_ref_frames || s->short_count == 0) return;
  const int32_t fn = s->short_refs[s->short_count - 1]->pic->frame_num;
  if (f->cur->pic->structure == 3) {
    s->mmco[0] = {1, fn, 0};
    s->mmco_count = 1;
  } else {
    s->mmco[0] = {1, 2 * fn, 0};
    s->mmco[1] = {1, 2 * fn + 1, 0};
    s->mmco_count = 2;
  }
}

bool SameOps(const H264D_SLICE_CTX* s, const H264D_SLICE_HEADER& h) {
  for (int i = 0; i < h.mmco_count; ++i)
    if (s->mmco[i].op != h.mmco[i].op) return false;
  return true;
}

void NoteRefUsed(H264D_FRAME_CTX* f, H264D_PICTURE* p) {
  if (p == nullptr || (f->cur != nullptr && p == f->cur->pic)) return;  // a field of this frame
  for (int i = 0; i < f->pic_refs_used_count; ++i) {
    if (f->pic_refs_used[i] == p) return;
  }
  if (f->pic_refs_used_count < kMaxDpbFrames) f->pic_refs_used[f->pic_refs_used_count++] = p;
}

// The pictures the slice just decoded predicted from; a B slice also takes
// direct motion from the first picture of list 1.
void NoteRefsUsed(H264D_FRAME_CTX* f) {
  const H264D_SLICE_CTX* s = f->slice;
  for (int l = 0; l < s->list_count; ++l) {
    for (uint32_t bits = f->mb->refs_used[l]; bits != 0; bits &= bits - 1) {
      NoteRefUsed(f, s->ref_list[l][__builtin_ctz(bits)].pic);
    }
  }
  if (s->slice_type == kSliceB) NoteRefUsed(f, s->ref_list[1][0].pic);
}

// Whether a picture this one predicted from is damaged; with frame threads
// each is waited for until done, when its damage is known.
bool PredictedFromDamage(H264D_FRAME_CTX* f) {
  for (int i = 0; i < f->pic_refs_used_count; ++i) {
    H264D_PICTURE* p = f->pic_refs_used[i];
    if (f->thread_count > 1 && H264D_THREAD_FrameProgressWait(p, kProgressDone, 1) != H264D_OK) {
      return true;
    }
    if (p->damaged.load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}

int32_t StartPicture(H264D_FRAME_CTX* f, const H264D_SLICE_HEADER& h) {
  H264D_SLICE_CTX* s = f->slice;
  H264D_IMG_CTX* img = f->img;
  const bool second_field = f->pic_started;
  if (!second_field) {
    if (h.idr && h.first_mb_in_slice == 0) s->prev_frame_num = -1;
    H264D_PIC_REF* cur = nullptr;
    int32_t r = H264D_DPB_GetCurrFrame(f, f->frame_entries, &cur);
    if (r != H264D_OK && f->thread_count > 1) {
      // Earlier access units still hold frames their marking has freed:
      // they give them back when they end.
      H264D_THREAD_WaitPreviousIdle(f);
      r = H264D_DPB_GetCurrFrame(f, f->frame_entries, &cur);
    }
    if (r != H264D_OK) return r;
    f->cur = cur;
    f->pic_started = 1;
    f->job_pic = cur->pic;
    H264D_DPB_PlaceMotion(f, cur->pic, h);
    // Reference identities are recorded anew by this picture's slices.
    std::memset(cur->pic->ref_ids, 0, sizeof(cur->pic->ref_ids));
    std::memset(cur->pic->ref_long_term, 0, sizeof(cur->pic->ref_long_term));
    s->first_field_entered = 0;
  }
  H264D_PICTURE* pic = f->cur->pic;
  pic->structure = h.structure;
  pic->frame_num = h.frame_num;
  pic->number = h.frame_num;
  s->first_field = h.structure == 1;
  if (h.first_mb_in_slice == 0) img->first_slice_type = static_cast<uint32_t>(h.slice_type);

  std::memcpy(s->mmco, h.mmco, sizeof(H264D_MMCO) * h.mmco_count);
  s->mmco_count = h.mmco_count;
  s->mmco5_in_pic = h.has_mmco5;
  if (!second_field) {
    H264D_DPB_GetUnusedFrame(s, f->cur);
    if (h.idr) {
      s->refs_broken = 0;
    } else if (s->prev_frame_num < 0 && h.slice_type != kSliceI && h.slice_type != kSliceSI) {
      s->refs_broken = 1;  // predicted, and neither an IDR nor an I picture came before
    }
    if (IsFrameNumGap(s, h)) {
      const bool field = h.structure != 3;
      if (!h.sps->gaps_in_frame_num_allowed) s->refs_broken = 1;
      if (!h.sps->gaps_in_frame_num_allowed && (f->conceal_flags == 0 || field)) {
        return H264D_ERR_DAMAGED;
      }
      // Gap frames free references and may ask the caller for buffers:
      // every earlier access unit must be done.
      H264D_THREAD_WaitPreviousIdle(f);
      const int32_t r = H264D_DPB_FillFrameNumGap(f);
      if (r != H264D_OK) return r;
    }
  }
  if (h.nal_ref_idc != 0 && !h.idr && !h.adaptive_ref_pic_marking_mode_flag &&
      !second_field) {
    PrepareSlidingWindow(f);
  }
  H264D_decode_poc(s, h, pic);
  f->cur_poc = s->curr_poc;
  return H264D_OK;
}

// The macroblocks of one slice, in raster order (within the field), each
// parsed and reconstructed before the next; finished rows are deblocked.
int32_t SliceData(H264D_FRAME_CTX* f) {
  H264D_SLICE_CTX* s = f->slice;
  H264D_MB_CTX* mb = f->mb;
  H264D_IMG_CTX* img = f->img;
  H264D_PICTURE* pic = img->cur_pic;
  H264D_ECD_CTX* ecd = mb->ecd;
  const int32_t w = f->width_mbs;
  const int32_t field = pic->structure != 3 ? 1 : 0;
  const int32_t bottom = pic->structure == 2 ? 1 : 0;
  const int32_t rows = f->height_mbs >> field;
  const int32_t first = s->first_mb_in_slice;
  const int32_t st = s->slice_type;
  int32_t x = first % w, y = first / w;
  const ptrdiff_t ls = static_cast<ptrdiff_t>(pic->stride[0]) << field;
  const ptrdiff_t cs = static_cast<ptrdiff_t>(pic->stride[1]) << field;
  uint8_t* const base_y = pic->plane[0] + (bottom ? pic->stride[0] : 0);
  uint8_t* const base_cb = pic->plane[1] + (bottom ? pic->stride[1] : 0);
  uint8_t* const base_cr = pic->plane[2] + (bottom ? pic->stride[2] : 0);
  const int32_t stride_mbs = w << field;
  const bool cavlc = !ecd->cabac_mode;
  const uint16_t field_bit = field ? MBT_FIELD : 0;
  const bool threads = f->thread_count > 1;
  const H264D_REF_ENTRY& col = s->ref_list[1][0];

  // Direct prediction reads the co-located macroblock's motion: one wait per
  // row of the slice.
  const bool col_wait = threads && st == kSliceB && col.pic != nullptr;
  int32_t col_row = -1;
  mb->refs_complete[0] = mb->refs_complete[1] = 0;  // this slice's lists

  s->erc_error = 1;
  for (;;) {
    if (col_wait && col_row != y) {
      const int32_t w_r = H264D_THREAD_FrameProgressWait(col.pic, field ? kProgressDone : y,
                                                         col.structure == 2 ? 1 : 0);
      if (w_r != H264D_OK) return w_r;
      col_row = y;
    }
    const uint8_t avail = H264D_IMG_MbAvail(img, x, y, first);
    mb->mb_x = x;
    mb->mb_y = y;
    mb->mb_addr = ((y << field) + bottom) * w + x;
    s->erc_last_mb = mb->mb_addr;
    H264D_IMG_GetNeigberMbType(mb, pic->mb_types, avail, stride_mbs);
    H264D_MB_PLANES planes;
    planes.plane[0] = base_y + y * 16 * ls + x * 16;
    planes.plane[1] = base_cb + y * 8 * cs + x * 8;
    planes.plane[2] = base_cr + y * 8 * cs + x * 8;
    planes.stride[0] = ls;
    planes.stride[1] = planes.stride[2] = cs;
    const bool last_of_picture = y == rows - 1 && x == w - 1;
    int32_t r = H264D_OK;
    if (st != kSliceI && H264D_ECD_ParseMbSkipFlag(ecd, mb, st == kSliceB) != 0) {
      mb->types[0] = static_cast<uint16_t>((st == kSliceB ? kBSkipType : kPSkipType) | field_bit);
      H264D_IMG_GetMbInfo(img, mb, cavlc);
      mb->cbp = 0;
      mb->qp_delta = 0;
      if (st == kSliceB) {
        r = H264D_INTER_ParseBSkip(mb);
      } else {
        H264D_INTER_ParsePSkip(mb);
      }
      if (r == H264D_OK) r = H264D_process_mb(mb, planes, true);
    } else {
      int32_t kind;
      const int32_t v = H264D_ECD_ParseMbType(ecd, mb, st, &kind);
      if (kind == 0) {
        if (v < 0 || v > 25) return H264D_ERR_DAMAGED;
        r = H264D_parse_i_mb(mb, img, v);
        if (r == H264D_OK && !last_of_picture) r = H264D_ECD_BytestreamCheck(ecd);
        if (r == H264D_OK) H264D_process_i_mb(mb, planes);
      } else {
        const bool is_b = kind == 2;
        if (v < 0 || v > (is_b ? 22 : 4)) return H264D_ERR_DAMAGED;
        mb->types[0] = static_cast<uint16_t>(mb_type_table[(is_b ? 31 : 26) + v].type | field_bit);
        H264D_IMG_GetMbInfo(img, mb, cavlc);
        // B macroblocks check the data before their motion syntax.
        if (is_b && !last_of_picture) r = H264D_ECD_BytestreamCheck(ecd);
        if (r == H264D_OK) r = H264D_parse_inter_mb(mb, is_b);
        if (r == H264D_OK && !is_b && !last_of_picture) r = H264D_ECD_BytestreamCheck(ecd);
        if (r == H264D_OK) r = H264D_process_mb(mb, planes, false);
      }
    }
    if (r != H264D_OK) {
      H264D_QT_Clear(mb->qt);
      return H264D_ERR_DAMAGED;
    }
    H264D_IMG_SetMbInfo(img, mb, pic->mb_types);
    f->decoded_mbs++;
    s->erc_error = 0;
    s->end_status = last_of_picture ? 2 : 1;
    if (x == w - 1) {
      uint8_t* const row_planes[3] = {base_y + y * 16 * ls, base_cb + y * 8 * cs, base_cr + y * 8 * cs};
      const ptrdiff_t strides[2] = {ls, cs};
      H264D_LPF_Process(mb->lpf, img, row_planes, strides, y);
      if (threads && !img->pic_damaged) {
        // Row y is deblocked (so rows above it are final). With concealment
        // a later error may still take back the 49 macroblocks before the
        // next one: only rows wholly before them are published.
        int32_t row = y;
        if (f->conceal_flags != 0) row = std::min(row, ((y + 1) * w - 49) / w - 1);
        if (row >= 0) H264D_THREAD_FrameProgressBroadcast(pic, row, bottom);
      }
    }
    const int32_t more = H264D_ECD_ParseMoreDataFlag(ecd, mb);
    if (more == H264D_ERR_STREAM) {
      s->slice_data_lost = 1;
      return H264D_ERR_DAMAGED;
    }
    if (++x == w) {
      x = 0;
      ++y;
    }
    if (more == 0 || y >= rows) break;
    s->erc_error = 1;
  }
  return H264D_OK;
}

}  // namespace

namespace {

// POC arithmetic is done in 64 bits and wrapped: a hostile stream can push
// the counters anywhere, a conforming one stays far inside 32 bits.
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

void H264D_decode_poc(H264D_SLICE_CTX* s, const H264D_SLICE_HEADER& h, H264D_PICTURE* pic) {
  const H264D_SPS& sps = *h.sps;
  const int64_t max_frame_num = int64_t{1} << sps.log2_max_frame_num;
  const bool ref = h.nal_ref_idc != 0;
  int64_t top = 0, bottom = 0;
  if (sps.pic_order_cnt_type == 0) {
    const int64_t prev_msb = h.idr ? 0 : s->prev_poc_msb;
    const int64_t prev_lsb = h.idr ? 0 : s->prev_poc_lsb;
    const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
    const int64_t lsb = h.pic_order_cnt_lsb;
    int64_t msb = prev_msb;
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      msb = prev_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      msb = prev_msb - max_lsb;
    }
    top = msb + lsb;
    bottom = h.structure == 3 ? top + h.delta_pic_order_cnt_bottom : msb + lsb;
    s->poc_msb = Wrap(msb);
    if (ref) {
      s->prev_poc_msb = Wrap(msb);
      s->prev_poc_lsb = Wrap(lsb);
    }
  } else {
    int64_t offset = 0;
    if (!h.idr) {
      offset = s->prev_frame_num_offset;
      if (s->prev_frame_num > h.frame_num) offset += max_frame_num;
    }
    if (sps.pic_order_cnt_type == 1) {
      int64_t abs_frame_num = sps.num_ref_frames_in_poc_cycle != 0 ? offset + h.frame_num : 0;
      if (!ref && abs_frame_num > 0) abs_frame_num--;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        int64_t delta_cycle = 0;
        for (int i = 0; i < sps.num_ref_frames_in_poc_cycle; ++i) delta_cycle += sps.offset_for_ref_frame[i];
        const int64_t cycle = (abs_frame_num - 1) / sps.num_ref_frames_in_poc_cycle;
        const int64_t in_cycle = (abs_frame_num - 1) % sps.num_ref_frames_in_poc_cycle;
        expected = cycle * delta_cycle;
        for (int i = 0; i <= in_cycle; ++i) expected += sps.offset_for_ref_frame[i];
      }
      if (!ref) expected += sps.offset_for_non_ref_pic;
      if (h.structure == 3) {
        top = expected + h.delta_pic_order_cnt[0];
        bottom = top + sps.offset_for_top_to_bottom_field + h.delta_pic_order_cnt[1];
      } else if (h.structure == 1) {
        top = expected + h.delta_pic_order_cnt[0];
      } else {
        bottom = expected + sps.offset_for_top_to_bottom_field + h.delta_pic_order_cnt[0];
      }
    } else {
      const int64_t temp = h.idr ? 0 : (ref ? 2 * (offset + h.frame_num) : 2 * (offset + h.frame_num) - 1);
      top = bottom = temp;
    }
    if (ref) s->prev_frame_num_offset = Wrap(offset);
    s->frame_num_offset = Wrap(offset);
  }
  if (ref) s->prev_frame_num = h.frame_num;
  if (h.structure == 3) {
    pic->top_poc = Wrap(top);
    pic->bottom_poc = Wrap(bottom);
    pic->poc = std::min(pic->top_poc, pic->bottom_poc);
    s->curr_poc = pic->poc;
  } else if (h.structure == 1) {
    pic->top_poc = Wrap(top);
    pic->poc = pic->top_poc;
    s->curr_poc = pic->top_poc;
  } else {
    pic->bottom_poc = Wrap(bottom);
    // The second field of a pair takes the smaller of both.
    pic->poc = (s->fields_decoded & 1) ? std::min(pic->top_poc, pic->bottom_poc) : pic->bottom_poc;
    s->curr_poc = pic->bottom_poc;
  }
}

int32_t H264D_process_slice_nalu(H264D_FRAME_CTX* f, H264D_BITSTREAM* bs,
                                 const H264D_NAL_HEADER& nal) {
  H264D_SLICE_CTX* s = f->slice;
  H264D_PARAM_SETS* ps = f->param_sets;
  H264D_SLICE_HEADER h;
  if (H264D_ParseSliceHeaderRbsp(bs, nal, ps->sps, ps->sps_count, ps->pps, ps->pps_count, &h,
                                 false) != H264D_OK) {
    return H264D_ERR_STREAM;
  }
  const H264D_SPS& sps = *h.sps;
  // A B slice needs two references in the stream's last SPS.
  if (h.slice_type == kSliceB && s->sps.max_num_ref_frames <= 1) return H264D_ERR_STREAM;
  // The instance keeps the size it was created with.
  if (sps.width_mbs != f->width_mbs || H264D_SpsFrameHeight(sps) != f->height) return H264D_ERR_STREAM;
  if (!sps.frame_mbs_only_flag && !h.field_pic_flag && sps.mb_adaptive_frame_field_flag) {
    return H264D_ERR_STREAM;  // MBAFF
  }
  if (s->field_pic_flag != 2 && s->field_pic_flag != h.field_pic_flag) return H264D_ERR_STREAM;
  if (h.first_mb_in_slice >= f->mb_count >> h.field_pic_flag) return H264D_ERR_STREAM;
  if (f->conceal_flags != 0 && !h.field_pic_flag) {
    // Slices come in raster order: one that goes back over decoded
    // macroblocks ends the access unit, one that skips ahead leaves a hole.
    if (h.first_mb_in_slice < f->decoded_mbs) {
      s->slice_overlap = 1;
      return H264D_ERR_DAMAGED;
    }
    if (h.first_mb_in_slice > f->decoded_mbs) {
      f->img->pic_damaged = 1;
      f->decoded_mbs = h.first_mb_in_slice;
    }
  }

  bool starts = !f->pic_started;
  if (f->pic_started && h.field_pic_flag) {
    const int32_t cur_structure = f->cur->pic->structure;
    if (h.structure != cur_structure) {
      // Only top then bottom, for the same frame.
      if (cur_structure != 1 || h.structure != 2 || h.frame_num != f->cur->pic->frame_num) {
        return H264D_ERR_STREAM;
      }
      starts = true;
    }
  }
  if (!f->pic_started && h.structure == 2) return H264D_ERR_STREAM;  // bottom field first

  if (h.pps->seq_parameter_set_id != s->sps.seq_parameter_set_id) s->had_mmco5 = 0;
  s->sps = sps;
  s->pps = *h.pps;
  s->scaling_matrices = sps.seq_scaling_matrix_present_flag || h.pps->pic_scaling_matrix_present_flag;
  s->field_pic_flag = h.field_pic_flag;
  TakeHeader(s, h);

  if (starts) {
    const int32_t r = StartPicture(f, h);
    if (r != H264D_OK) return r == H264D_ERR_DAMAGED ? H264D_ERR_STREAM : r;
  } else if (h.mmco_count != 0 && h.mmco_count == s->mmco_count && !SameOps(s, h)) {
    return H264D_ERR_STREAM;
  }
  s->fields_decoded |= h.structure;
  s->slice_num = h.first_mb_in_slice == 0 ? 0 : s->slice_num + 1;
  s->deblocking_enabled = h.disable_deblocking_filter_idc != 1;
  // Non-reference B slices skip the filter while B deblocking is off.
  if (h.slice_type == kSliceB && f->b_deblock == 0 && h.nal_ref_idc == 0) s->deblocking_enabled = 0;
  s->first_mb_x = h.first_mb_in_slice % f->width_mbs;
  s->first_mb_y = h.first_mb_in_slice / f->width_mbs;

  if (H264D_DPB_GetRefPicLists(f) != H264D_OK) return H264D_ERR_STREAM;
  // Gap frames of a stream that allows gaps are the standard's; where it
  // does not, or before the first IDR, the lists miss what the encoder had.
  if (s->list_count > 0 && s->refs_broken) f->pic_refs_missing = 1;
  // Records the lists' identities in the picture, for later temporal direct.
  H264D_INTER_InitL0Map(f->img, s, f->mb->inter);
  if (f->thread_count > 1 && starts) {
    if (h.structure == 2) {
      // The top field is complete for the frames that wait on it.
      H264D_THREAD_FrameProgressBroadcast(f->cur->pic, kProgressDone, 0);
    } else if (h.structure == 3 && !h.has_mmco5) {
      // The next access unit may start: its state follows from this header.
      const int32_t r = H264D_THREAD_FrameHandoff(f);
      if (r != H264D_OK) return r;
    }
  }

  H264D_MB_CTX* mb = f->mb;
  mb->slice = s;
  mb->field = h.field_pic_flag;
  mb->skip_run = -1;
  mb->last_slice = -1;
  H264D_INTER_InitSliceCaches(mb);
  f->img->field_shift = h.field_pic_flag;
  f->img->bottom = h.structure == 2;
  H264D_IMG_InitMbAvailTable(f->img, s->first_mb_x, s->first_mb_y, f->width_mbs);
  H264D_ECD_Init(mb->ecd, bs, h.slice_type, h.slice_qp, h.cabac_init_idc,
                 h.pps->entropy_coding_mode_flag, h.field_pic_flag);
  H264D_SetQp(mb, h.slice_qp);
  mb->qp_delta = 0;

  H264D_INTER_InitMVScale(s, mb->inter);
  H264D_INTER_CalWeightPredPara(s, f->img, mb->inter);
  if (s->deblocking_enabled) H264D_LPF_InitGetBsFunc(mb->lpf, s);
  mb->refs_used[0] = mb->refs_used[1] = 0;
  const int32_t r = SliceData(f);
  NoteRefsUsed(f);
  if (r != H264D_OK && r != H264D_ERR_DAMAGED) return r;
  const H264D_PICTURE* pic = f->cur->pic;
  if (r == H264D_OK && s->end_status == 2 && pic->structure == 1) {
    // The top field is complete: it becomes a reference for the bottom field.
    if (s->first_field_entered) return H264D_ERR_STREAM;
    s->first_field_entered = 1;
    const int32_t m = H264D_DPB_UpdateRefList(f, s->nal_ref_idc);
    if (m != H264D_OK) return m;
  }
  return r;
}

int32_t H264D_process_nalus(H264D_FRAME_CTX* f, H264D_PROCESS_IN* in, H264D_PROCESS_OUT* out) {
  H264D_SLICE_CTX* s = f->slice;
  H264D_IMG_CTX* img = f->img;
  f->po = out;
  img->pic_damaged = 0;
  // Concealment of frame pictures: the caller's map starts all lost.
  const bool conceal = f->conceal_flags != 0 && out->conceal_map != nullptr;
  int32_t lost = 0;
  if (conceal) {
    img->first_slice_type = 0;
    H264D_ERC_InitMbStatus(f->mb_count, &lost, out->conceal_map);
  }
  f->pic_started = 0;
  f->pic_refs_missing = 0;
  f->pic_refs_used_count = 0;
  f->cur = nullptr;
  f->decoded_mbs = 0;
  s->fields_decoded = 0;
  s->end_status = 2;
  s->first_field_entered = 0;
  s->slice_overlap = 0;
  s->slice_data_lost = 0;
  s->wm_flags = s->wm_enable;
  s->wm_pos = 0;
  if (s->wm_buffer != nullptr) s->wm_buffer[0] = 0;

  uint8_t* buf = in->stream;
  const int32_t len = in->stream_length;
  int32_t pos = 0;
  int32_t last = H264D_OK;
  H264D_BS_OPS ops;
  H264D_PARAMSETS_InitRBSP(&ops);
  while (pos < len) {
    int32_t start, size, sc;
    if (H264D_get_nalu(buf + pos, len - pos, &start, &size, &sc) != H264D_OK) break;
    uint8_t* nal = buf + pos + start;
    pos += start + size;
    if (size <= 0) continue;
    H264D_NAL_HEADER hdr;
    H264D_process_nalu_header(nal, size, &hdr);
    int32_t kept = 0, bits = 0;
    H264D_convert_ebsp_to_rbsp(nal + 1, size - 1, &kept, &bits);
    H264D_BITSTREAM bs;
    H264D_UVLC_InitBitstream(&bs, nal + 1, kept, bits);
    int32_t r = H264D_OK;
    switch (hdr.nal_unit_type) {
      case 1:
      case 5:
        r = H264D_process_slice_nalu(f, &bs, hdr);
        if (conceal && s->field_pic_flag != 1 && r != H264D_ERR_STREAM && !s->slice_overlap) {
          H264D_ERC_SetMbStatus(f->mb_count, s->erc_last_mb, s->first_mb_in_slice, s->erc_error,
                                &img->pic_damaged, &lost, out->conceal_map);
        }
        break;
      case 7:
        r = H264D_process_sps_nalu(&bs, &ops, f->param_sets, f->width, f->height) == H264D_OK
                ? H264D_OK
                : H264D_ERR_STREAM;
        break;
      case 8:
        r = H264D_process_pps_nalu(&bs, &ops, f->param_sets) == H264D_OK ? H264D_OK
                                                                        : H264D_ERR_STREAM;
        break;
      default:
        break;
    }
    last = r;
    if (r == H264D_OK) continue;
    // With concealment a frame picture goes on past a broken slice (its
    // macroblocks stay lost); a slice that goes back ends it.
    if (!conceal || s->field_pic_flag == 1 || s->slice_overlap) break;
  }

  int32_t result = last;
  out->missing_field = 0;
  if (!f->pic_started) return H264D_ERR_STREAM;
  H264D_PICTURE* pic = f->cur->pic;
  const bool field_coded = s->field_pic_flag == 1;
  const bool threads = f->thread_count > 1;
  // After the hand-over the picture's marking stands for the next access
  // units: a failed picture keeps its frame until that marking releases it.
  auto drop = [&] {
    pic->damaged.store(1, std::memory_order_release);
    if (threads && f->handoff_done) {
      f->cur = nullptr;
    } else {
      H264D_DPB_DropCurrFrame(f);
    }
  };
  if (conceal && !field_coded) {
    if (threads) {
      // Concealment copies from list 0 whole pictures, and always looks at
      // its first entry (the co-located motion, and the picture copied from
      // when no index is active), even after a slice that uses no list.
      const int n = std::max(1, std::min<int>(s->num_ref_idx_active[0], 32));
      for (int i = 0; i < n; ++i) {
        const H264D_REF_ENTRY& e = s->ref_list[0][i];
        if (e.pic == nullptr) continue;
        const int32_t w_r = H264D_THREAD_FrameProgressWait(e.pic, kProgressDone, 0);
        if (w_r != H264D_OK) {
          drop();
          return w_r;
        }
      }
    }
    int32_t r = H264D_ERC_ErrorConcealment(f->conceal_flags, &lost, f->mb, s, img, f->mb->erc,
                                           out->conceal_map);
    out->concealed_mbs = lost;
    if (r == H264D_ERR_STREAM) {
      drop();
      return r;
    }
    result = r != H264D_OK ? r : (lost > 0 || s->slice_overlap ? H264D_ERR_DAMAGED : H264D_OK);
  }
  if (result == H264D_OK && f->decoded_mbs < f->mb_count) result = H264D_ERR_DAMAGED;
  // Whole but predicted from what was never decoded: not a good picture.
  if (result == H264D_OK && f->pic_refs_missing) result = H264D_ERR_DAMAGED;
  // Whole, but predicted from a picture that is not what the encoder had
  // (concealed, itself predicted from damage, a gap frame): damaged too,
  // until pictures predict from clean ones again.
  if (result == H264D_OK && PredictedFromDamage(f)) result = H264D_ERR_DAMAGED;
  pic->damaged.store(result != H264D_OK ? 1 : 0, std::memory_order_release);
  if (field_coded) {
    int32_t missing = 0;
    if (!(s->fields_decoded & 1)) missing |= 1;
    if (!(s->fields_decoded & 2)) missing |= 2;
    out->missing_field = missing;
    if (missing) result = H264D_ERR_STREAM;
  }
  if (result == H264D_ERR_STREAM) {
    drop();
    return result;
  }
  out->width = f->width;
  out->height = f->height;
  out->luma_stride = f->width;
  out->cb_stride = out->cr_stride = f->width / 2;
  out->poc = pic->poc;
  out->field_coded = field_coded ? 1 : 0;
  if (!f->dpb->output_in_place) {
    const size_t luma = static_cast<size_t>(f->width) * f->height;
    std::memcpy(out->luma, pic->plane[0], luma);
    std::memcpy(out->cb, pic->plane[1], luma / 4);
    std::memcpy(out->cr, pic->plane[2], luma / 4);
  }
  if (threads) {
    // Field pairs and pictures with MMCO 5 hand over when complete; the
    // frames this picture's marking frees go back at the end of the job.
    const int32_t r = H264D_THREAD_FrameHandoff(f);
    f->cur = nullptr;
    return r == H264D_OK ? result : r;
  }
  int32_t r = H264D_DPB_UpdateRefList(f, s->nal_ref_idc);
  if (field_coded) pic->structure = 3;
  if (r == H264D_OK) {
    r = H264D_DPB_ReleaseUnrefFrame(f->dpb, f->dpb->frame_count, f->thread_index,
                                    f->frame_entries, out);
  }
  f->cur = nullptr;
  return r == H264D_OK ? result : r;
}
