// Slice segment header, picture order count, picture start and the CTU loop.
#include "slice.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ctu.h"
#include "dpb.h"
#include "erc.h"
#include "inter.h"
#include "intra.h"
#include "loop_filter.h"
#include "param_sets.h"
#include "threads.h"
#include "tile_threads.h"

namespace {

// Takes a slice NAL unit from its header to reconstructed CTUs. H265D_process_slice_nalu parses
// the header, which activates the parameter sets and derives the picture order count, and on the
// first slice segment takes a picture buffer and its reference sets. It then builds the reference
// lists and either hands the data to tile workers or runs the CTU loop in ProcessSlice. The slice
// state outlives a call: dependent segments reuse the fields, CABAC contexts and QP left by the
// segment before, so segments must come in order. With concealment on, damage found after picture
// start sets erc->flagged.
constexpr int32_t kFail = H265D_ERR_STREAM;

// Bits needed to code v different values: 510 gives 9, and 0 or 1 gives 0, so a single choice
// costs no bits.
int CeilLog2(uint32_t v) { return v <= 1 ? 0 : 32 - __builtin_clz(v - 1); }

// These tests take HEVC nal_unit_type values; the IRAP range 16 to 23 includes BLA, IDR and CRA
// (21) as well as two reserved types.
bool IsIrap(int t) { return t >= 16 && t <= 23; }
bool IsIdr(int t) { return t == 19 || t == 20; }
bool IsBla(int t) { return t >= 16 && t <= 18; }
bool IsRasl(int t) { return t == 8 || t == 9; }

// Copies the active sets into the slice state when they changed.
int32_t Activate(H265D_FRAME_CTX* f, uint32_t pps_id) {
  // Follows the ids from PPS to SPS to VPS and fails if one of them is not in the store. The slice
  // state holds its own copies, so parsing later sets into the store does not alter the ones in
  // use.
  H265D_PARAM_STORE* st = f->store;
  H265D_SLICE_STATE* sh = f->sh;
  const H265D_PPS* pps = H265D_find_pps(st->pps, st->pps_count, pps_id);
  if (pps == nullptr) return kFail;
  const H265D_SPS* sps = H265D_find_sps(st->sps, st->sps_count, pps->seq_parameter_set_id);
  if (sps == nullptr) return kFail;
  const H265D_VPS* vps = H265D_find_vps(st->vps, st->vps_count, sps->video_parameter_set_id);
  if (vps == nullptr) return kFail;
  const int32_t index = static_cast<int32_t>(pps - st->pps);
  // Both must match: the generation stands for the store's contents, the index for the chosen PPS.
  // Later slices of a picture normally leave here without copying.
  if (sh->active_generation == st->generation && sh->active_pps_index == index) return H265D_OK;
  if (pps->table_ctbs != sps->ctb_count) return kFail;  // derived for another SPS
  // Tile workers read the active sets' tables.
  H265D_THREAD_WaitAllThreadsDoneTile(f);
  sh->vps = *vps;
  std::memcpy(static_cast<void*>(&sh->sps), sps, sizeof(*sps));
  H265D_memcpy_pps(&sh->pps, pps);
  // Recorded only after the copies are complete, so an earlier failure cannot make a stale set
  // look active.
  sh->active_generation = st->generation;
  sh->active_pps_index = index;
  return H265D_OK;
}

// Fills lt_poc and lt_used, first with entries picked from the SPS and then with those coded in
// the header. Expects sh->rps and the slice's POC LSB to be set already.
int32_t ParseLongTerm(H265D_SLICE_STATE* sh, const H265D_SPS* sps, H265D_Reader* r, int32_t poc) {
  sh->lt_count = 0;
  if (!sps->long_term_ref_pics_present_flag) return H265D_OK;
  const uint32_t nsps = sps->num_long_term_ref_pics_sps > 0 ? r->ue() : 0;
  const uint32_t npics = r->ue();
  const int32_t st = sh->rps ? sh->rps->num_delta_pocs : 0;
  // Summed in 64 bits so that huge coded counts cannot wrap past the limit. Short-term and
  // long-term pictures together have to fit the picture buffer size of the highest sub-layer.
  if (nsps > sps->num_long_term_ref_pics_sps ||
      uint64_t{nsps} + npics + st >
          static_cast<uint64_t>(sps->max_dec_pic_buffering[sps->max_sub_layers - 1]))
    return kFail;
  const int n = static_cast<int>(nsps + npics);
  const int32_t max_lsb = 1 << sps->log2_max_poc_lsb;
  int32_t msb_cycle = 0;
  for (int i = 0; i < n; ++i) {
    int32_t lsb;
    uint8_t used;
    if (i < static_cast<int>(nsps)) {
      const uint32_t idx =
          sps->num_long_term_ref_pics_sps > 1 ? r->u(CeilLog2(sps->num_long_term_ref_pics_sps)) : 0;
      if (idx >= sps->num_long_term_ref_pics_sps) return kFail;
      lsb = sps->lt_ref_pic_poc_lsb_sps[idx];
      used = sps->used_by_curr_pic_lt_sps_flag[idx];
    } else {
      lsb = static_cast<int32_t>(r->u(sps->log2_max_poc_lsb));
      used = static_cast<uint8_t>(r->u(1));
    }
    const bool msb_present = r->u(1);
    // The MSB cycles are coded as differences from the entry before, and the sum restarts where
    // the header-coded entries begin.
    if (i == 0 || i == static_cast<int>(nsps)) msb_cycle = 0;
    int32_t v = lsb;
    if (msb_present) {
      const uint32_t d = r->ue();
      if (d > (1u << 24)) return kFail;
      msb_cycle += static_cast<int32_t>(d);
      // Rebuilds the full order count. With poc 300, max_lsb 256, slice LSB 44, a cycle of 1 and
      // lsb 40, the result is 300 - 256 - (44 - 40) = 40.
      v = static_cast<int32_t>(int64_t{poc} - int64_t{msb_cycle} * max_lsb -
                               (sh->slice_pic_order_cnt_lsb - lsb));
    }
    sh->lt_poc[i] = v;
    sh->lt_used[i] = used;
  }
  sh->lt_count = static_cast<uint8_t>(n);
  return H265D_OK;
}

// Counts the reference pictures the current picture may use itself; entries kept only for later
// pictures have a used flag of 0. Needs the short-term and long-term sets parsed first.
int CountPicTotalCurr(const H265D_SLICE_STATE* sh) {
  if (sh->slice_type == kSliceI) return 0;
  int n = 0;
  if (sh->rps)
    for (int i = 0; i < sh->rps->num_delta_pocs; ++i) n += sh->rps->used[i];
  for (int i = 0; i < sh->lt_count; ++i) n += sh->lt_used[i];
  return n;
}

// Reads weights for list 0, and for list 1 in B slices. The caller has already limited
// num_ref_idx_active to 16, the size of the flag arrays here.
int32_t ParsePredWeights(H265D_SLICE_STATE* sh, H265D_Reader* r) {
  const uint32_t denom = r->ue();
  if (denom > 7) return kFail;
  sh->luma_log2_weight_denom = static_cast<uint8_t>(denom);
  const int32_t cd = static_cast<int32_t>(denom) + r->se();
  if (cd < 0 || cd > 7) return kFail;
  sh->chroma_log2_weight_denom = static_cast<uint8_t>(cd);
  for (int l = 0; l < (sh->slice_type == kSliceB ? 2 : 1); ++l) {
    const int n = sh->num_ref_idx_active[l];
    uint8_t lf[16] = {}, cf[16] = {};
    // The flags of all entries come before any weight, luma flags first, so they have to be
    // collected before the values are read.
    for (int i = 0; i < n; ++i) lf[i] = static_cast<uint8_t>(r->u(1));
    for (int i = 0; i < n; ++i) cf[i] = static_cast<uint8_t>(r->u(1));
    for (int i = 0; i < n; ++i) {
      // An entry without its flag gets the neutral weight, 1 << denom, and no offset.
      sh->luma_weight[l][i] = static_cast<int16_t>(1 << denom);
      sh->luma_offset[l][i] = 0;
      if (lf[i]) {
        const int32_t dw = r->se(), off = r->se();
        if (dw < -128 || dw > 127 || off < -128 || off > 127) return kFail;
        sh->luma_weight[l][i] = static_cast<int16_t>((1 << denom) + dw);
        sh->luma_offset[l][i] = static_cast<int16_t>(off);
      }
      for (int j = 0; j < 2; ++j) {
        sh->chroma_weight[l][i][j] = static_cast<int16_t>(1 << cd);
        sh->chroma_offset[l][i][j] = 0;
        if (cf[i]) {
          const int32_t dw = r->se(), doff = r->se();
          if (dw < -128 || dw > 127 || doff < -512 || doff > 511) return kFail;
          const int32_t w = (1 << cd) + dw;
          sh->chroma_weight[l][i][j] = static_cast<int16_t>(w);
          // The coded offset is relative to a prediction around mid-grey 128. With cd = 6, dw = 32
          // and doff = 5, the weight is 96 and the offset is 128 + 5 - 192 = -59.
          sh->chroma_offset[l][i][j] =
              static_cast<int16_t>(std::clamp(128 + doff - ((128 * w) >> cd), -128, 127));
        }
      }
    }
  }
  return H265D_OK;
}

}  // namespace

// Rebuilds the order count from its low bits by choosing the MSB that lands nearest to
// prev_tid0_poc. With max 256, a previous count of 250 and lsb 4, the LSB has dropped by 246, at
// least half the range, so the MSB rises to 256 and the count is 260.
int32_t H265D_derive_poc(H265D_FRAME_CTX* f, int32_t lsb, int32_t* poc) {
  const H265D_SPS* sps = &f->sh->sps;
  const int32_t max = 1 << sps->log2_max_poc_lsb;
  const int32_t prev_lsb = f->prev_tid0_poc & (max - 1);
  const int32_t prev_msb = f->prev_tid0_poc - prev_lsb;
  int32_t msb;
  if (lsb < prev_lsb && prev_lsb - lsb >= max / 2) {
    msb = prev_msb + max;
  } else if (lsb > prev_lsb && lsb - prev_lsb > max / 2) {
    msb = prev_msb - max;
  } else {
    msb = prev_msb;
  }
  const int t = f->store->nalu.nal_unit_type;
  // An IRAP that starts a coded video sequence (BLA, or a CRA first after
  // creation or an end of sequence) has PicOrderCntMsb 0.
  if (IsBla(t) || (t == 21 && f->sh->first_picture_pending)) msb = 0;
  *poc = msb + lsb;
  return H265D_OK;
}

// Reads the header in bitstream order into sh. Later fields depend on earlier ones and on the
// active PPS and SPS, so a read must not be moved. A failure can leave sh partly updated.
int32_t H265D_process_slice_header(H265D_FRAME_CTX* f, H265D_Reader* r) {
  H265D_SLICE_STATE* sh = f->sh;
  H265D_IMG* img = f->img;
  const int t = f->store->nalu.nal_unit_type;
  sh->first_slice_segment_in_pic_flag = static_cast<uint8_t>(r->u(1));
  img->slices_seen++;
  if (sh->first_slice_segment_in_pic_flag) {
    // A picture has exactly one first segment: a second one, or another segment before it, is
    // rejected.
    if (img->first_slices_seen++ > 0) return kFail;
  } else if (img->first_slices_seen == 0) {
    return kFail;
  }
  // A new IDR or BLA picture starts a new sequence number, which the picture buffer receives
  // together with the order count. It wraps from 255 to 0.
  if (sh->first_slice_segment_in_pic_flag && (IsIdr(t) || IsBla(t)))
    sh->seq_counter = (sh->seq_counter + 1) & 255;
  sh->no_output_of_prior_pics_flag = IsIrap(t) ? static_cast<uint8_t>(r->u(1)) : 0;
  const uint32_t pps_id = r->ue();
  if (pps_id > 4) return kFail;
  sh->slice_pic_parameter_set_id = pps_id;
  // Has to come before the segment address, whose length depends on the CTB count of the active
  // SPS.
  if (Activate(f, pps_id) != H265D_OK) return kFail;
  const H265D_SPS* sps = &sh->sps;
  const H265D_PPS* pps = &sh->pps;
  sh->dependent_slice_segment_flag = 0;
  if (sh->first_slice_segment_in_pic_flag) {
    sh->slice_segment_address = 0;
    sh->slice_addr_rs = 0;
    sh->slice_number = 0;
  } else {
    if (pps->dependent_slice_segments_enabled_flag)
      sh->dependent_slice_segment_flag = static_cast<uint8_t>(r->u(1));
    const uint32_t addr = r->u(CeilLog2(static_cast<uint32_t>(sps->ctb_count)));
    if (addr >= static_cast<uint32_t>(sps->ctb_count)) return kFail;
    sh->slice_segment_address = static_cast<int32_t>(addr);
    // A dependent segment keeps the address and number of the slice it continues, so its CTBs
    // count as part of that slice.
    if (!sh->dependent_slice_segment_flag) {
      sh->slice_addr_rs = addr;
      sh->slice_number++;
    }
  }
  // Everything in this block is shared by the segments of a slice. A dependent segment does not
  // code it and keeps the values already in sh.
  if (!sh->dependent_slice_segment_flag) {
    r->skip(pps->num_extra_slice_header_bits);
    const uint32_t type = r->ue();
    if (type > 2) return kFail;
    sh->slice_type = static_cast<int32_t>(type);
    sh->pic_output_flag = pps->output_flag_present_flag ? static_cast<uint8_t>(r->u(1)) : 1;
    if (sps->separate_colour_plane_flag) sh->colour_plane_id = static_cast<uint8_t>(r->u(2));
    sh->slice_pic_order_cnt_lsb = 0;
    sh->short_term_ref_pic_set_sps_flag = 0;
    int32_t poc = 0;
    // An IDR picture codes no order count and no reference sets: its count is 0 and the sets are
    // empty.
    if (IsIdr(t)) {
      sh->rps = nullptr;
      sh->lt_count = 0;
    } else {
      sh->slice_pic_order_cnt_lsb = static_cast<int32_t>(r->u(sps->log2_max_poc_lsb));
      H265D_derive_poc(f, sh->slice_pic_order_cnt_lsb, &poc);
      sh->short_term_ref_pic_set_sps_flag = static_cast<uint8_t>(r->u(1));
      H265D_SPS* stored = const_cast<H265D_SPS*>(H265D_find_sps(
          f->store->sps, f->store->sps_count, static_cast<uint32_t>(sps->seq_parameter_set_id)));
      if (sh->short_term_ref_pic_set_sps_flag) {
        if (sps->num_short_term_ref_pic_sets == 0) return kFail;
        const uint32_t idx =
            r->u(CeilLog2(static_cast<uint32_t>(sps->num_short_term_ref_pic_sets)));
        if (idx >= static_cast<uint32_t>(sps->num_short_term_ref_pic_sets)) return kFail;
        sh->rps = &sh->sps.st_rps[idx];
      } else {
        // Starts from the stored SPS's running maximum, because the copy in sh is not refreshed by
        // the write-back below.
        uint32_t max_delta = stored ? stored->max_delta_pocs : sh->sps.max_delta_pocs;
        if (H265D_decode_short_term_rps(sps, &max_delta, &sh->slice_rps,
                                        sps->num_short_term_ref_pic_sets, r, true) != H265D_OK)
          return kFail;
        // Every slice of a picture has the same set: the first one stores it
        // (a frame context's store is read by the next one after set-up).
        if (stored && sh->first_slice_segment_in_pic_flag) stored->max_delta_pocs = max_delta;
        sh->rps = &sh->slice_rps;
      }
      if (ParseLongTerm(sh, sps, r, poc) != H265D_OK) return kFail;
      if (sh->lt_count + sh->rps->num_delta_pocs > 18) return kFail;
      sh->slice_temporal_mvp_enabled_flag =
          sps->sps_temporal_mvp_enabled_flag ? static_cast<uint8_t>(r->u(1)) : 0;
    }
    // All slices of a picture must yield the same order count; a different one means a slice of
    // another picture.
    if (!sh->first_slice_segment_in_pic_flag && poc != img->poc) return kFail;
    img->poc = poc;
    const uint8_t tid = f->store->nalu.temporal_id;
    // Only pictures of temporal layer 0 that are neither sub-layer non-reference pictures nor
    // leading pictures (types 6 to 9) serve as anchor for the next count. Later slices of the same
    // picture then derive from their own count and get it again.
    if (tid == 0 && !(t <= 14 && (t % 2 == 0)) && !(t >= 6 && t <= 9)) f->prev_tid0_poc = poc;
    sh->slice_sao_luma_flag = sh->slice_sao_chroma_flag = 0;
    if (sps->sample_adaptive_offset_enabled_flag) {
      sh->slice_sao_luma_flag = static_cast<uint8_t>(r->u(1));
      sh->slice_sao_chroma_flag = static_cast<uint8_t>(r->u(1));
    }
    sh->num_ref_idx_active[0] = sh->num_ref_idx_active[1] = 0;
    sh->ref_pic_list_modification_flag[0] = sh->ref_pic_list_modification_flag[1] = 0;
    sh->mvd_l1_zero_flag = sh->cabac_init_flag = 0;
    sh->collocated_ref_idx = 0;
    sh->max_num_merge_cand = 5;
    if (sh->slice_type != kSliceI) {
      sh->num_ref_idx_active[0] = pps->num_ref_idx_l0_default_active;
      sh->num_ref_idx_active[1] =
          sh->slice_type == kSliceB ? pps->num_ref_idx_l1_default_active : 0;
      if (r->u(1)) {
        // Capped before adding 1, so the largest coded value cannot wrap to 0; the check against
        // 16 below then rejects it.
        sh->num_ref_idx_active[0] = static_cast<int32_t>(std::min<uint32_t>(r->ue(), 64) + 1);
        if (sh->slice_type == kSliceB)
          sh->num_ref_idx_active[1] = static_cast<int32_t>(std::min<uint32_t>(r->ue(), 64) + 1);
      }
      if (sh->num_ref_idx_active[0] > 16 || sh->num_ref_idx_active[1] > 16) return kFail;
      const int total = CountPicTotalCurr(sh);
      // A P or B slice without a usable reference picture cannot be predicted.
      if (total == 0) return kFail;
      // Reordering needs at least two pictures. Each entry takes just enough bits for the total,
      // for example 2 bits for 3 pictures.
      if (pps->lists_modification_present_flag && total >= 2) {
        const int bits = CeilLog2(static_cast<uint32_t>(total));
        for (int l = 0; l < (sh->slice_type == kSliceB ? 2 : 1); ++l) {
          sh->ref_pic_list_modification_flag[l] = static_cast<uint8_t>(r->u(1));
          if (sh->ref_pic_list_modification_flag[l])
            for (int i = 0; i < sh->num_ref_idx_active[l]; ++i)
              sh->list_entry[l][i] = static_cast<uint8_t>(r->u(bits));
        }
      }
      if (sh->slice_type == kSliceB) sh->mvd_l1_zero_flag = static_cast<uint8_t>(r->u(1));
      if (pps->cabac_init_present_flag) sh->cabac_init_flag = static_cast<uint8_t>(r->u(1));
      if (sh->slice_temporal_mvp_enabled_flag) {
        sh->collocated_from_l0_flag = sh->slice_type == kSliceB ? static_cast<uint8_t>(r->u(1)) : 1;
        const int l = sh->collocated_from_l0_flag ? 0 : 1;
        // With a single active reference the index is not coded and stays 0.
        if (sh->num_ref_idx_active[l] > 1) {
          const uint32_t idx = r->ue();
          if (idx >= static_cast<uint32_t>(sh->num_ref_idx_active[l])) return kFail;
          sh->collocated_ref_idx = static_cast<int32_t>(idx);
        }
      }
      if ((pps->weighted_pred_flag && sh->slice_type == kSliceP) ||
          (pps->weighted_bipred_flag && sh->slice_type == kSliceB)) {
        if (ParsePredWeights(sh, r) != H265D_OK) return kFail;
      }
      const uint32_t m = r->ue();
      if (m > 4) return kFail;
      // The header codes how many candidates are missing from five, so the result lies between 1
      // and 5.
      sh->max_num_merge_cand = static_cast<int32_t>(5 - m);
    }
    sh->slice_qp_delta = r->se();
    sh->slice_cb_qp_offset = sh->slice_cr_qp_offset = 0;
    if (pps->pps_slice_chroma_qp_offsets_present_flag) {
      sh->slice_cb_qp_offset = r->se();
      sh->slice_cr_qp_offset = r->se();
      if (sh->slice_cb_qp_offset < -12 || sh->slice_cb_qp_offset > 12 ||
          sh->slice_cr_qp_offset < -12 || sh->slice_cr_qp_offset > 12)
        return kFail;
    }
    sh->slice_deblocking_filter_disabled_flag = 0;
    if (!pps->deblocking_filter_control_present_flag) {
      sh->beta_offset = sh->tc_offset = 0;
    } else {
      bool override = false;
      if (pps->deblocking_filter_override_enabled_flag) override = r->u(1);
      if (override) {
        sh->slice_deblocking_filter_disabled_flag = static_cast<uint8_t>(r->u(1));
        if (!sh->slice_deblocking_filter_disabled_flag) {
          const int32_t b = r->se(), tc = r->se();
          if (b < -6 || b > 6 || tc < -6 || tc > 6) return kFail;
          // Coded in halves: a value of 3 becomes an offset of 6, and the accepted range is -12 to
          // 12.
          sh->beta_offset = 2 * b;
          sh->tc_offset = 2 * tc;
        }
      } else {
        sh->slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
        sh->beta_offset = pps->beta_offset;
        sh->tc_offset = pps->tc_offset;
      }
    }
    // The flag is only coded when the PPS allows filtering across slices and some loop filter is
    // active in this slice; otherwise the PPS value applies.
    if (pps->pps_loop_filter_across_slices_enabled_flag &&
        (sh->slice_sao_luma_flag || sh->slice_sao_chroma_flag ||
         !sh->slice_deblocking_filter_disabled_flag)) {
      sh->slice_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(r->u(1));
    } else {
      sh->slice_loop_filter_across_slices_enabled_flag =
          pps->pps_loop_filter_across_slices_enabled_flag;
    }
  } else if (sh->slice_segment_address == 0) {
    return kFail;  // a dependent slice segment cannot start the picture
  }
  sh->num_entry_point_offsets = 0;
  if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
    const uint32_t n = r->ue();
    const uint32_t limit =
        pps->entropy_coding_sync_enabled_flag
            ? static_cast<uint32_t>(sps->ctb_height) *
                  (pps->tiles_enabled_flag ? static_cast<uint32_t>(pps->num_tile_columns) : 1)
            : static_cast<uint32_t>(pps->num_tile_columns * pps->num_tile_rows);
    // The second test protects the entry_points array, which holds entry_point_capacity values.
    if (n > limit || static_cast<int32_t>(n) > sh->entry_point_capacity) return kFail;
    sh->num_entry_point_offsets = static_cast<int32_t>(n);
    if (n > 0) {
      const uint32_t len = r->ue() + 1;
      if (len > 32) return kFail;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        uint32_t left = len;
        // Assembled from reads of at most 16 bits: a length of 20 takes 16 bits and then 4. The
        // stream codes each size minus one.
        while (left >= 16) {
          v = (v << 16) | r->u(16);
          left -= 16;
        }
        if (left) v = (v << left) | r->u(left);
        sh->entry_points[i] = v + 1;
      }
    }
  }
  if (pps->slice_segment_header_extension_present_flag) {
    const uint32_t len = r->ue();
    if (len > 256) return kFail;
    r->skip(8 * len);
  }
  sh->slice_qp = 26 + pps->init_qp_minus26 + sh->slice_qp_delta;
  // High bit depths extend the QP range below zero by qp_bd_offset_y.
  if (sh->slice_qp > 51 || sh->slice_qp < -sps->qp_bd_offset_y) return kFail;
  sh->decode_start = static_cast<uint32_t>(sh->slice_segment_address);
  return H265D_OK;
}

// Probes a slice for its type without touching decoder state. Any segment but the first of a
// picture returns at once with *slice_type unset. A first segment codes neither a dependent flag
// nor an address, so the extra bits follow the PPS id directly; if that PPS is not stored, the
// caller's count is used for them.
int32_t H265D_IP_ParseSliceHeader(const H265D_PARAM_STORE* store, H265D_Reader* r, int nal_type,
                                  int fallback_extra_bits, int32_t* slice_type) {
  if (!r->u(1)) return 0;
  if (IsIrap(nal_type)) r->u(1);
  const uint32_t pps_id = r->ue();
  if (pps_id > 3) return kFail;
  const H265D_PPS* pps = H265D_find_pps(store->pps, store->pps_count, pps_id);
  r->skip(pps ? pps->num_extra_slice_header_bits : static_cast<uint32_t>(fallback_extra_bits));
  const uint32_t type = r->ue();
  if (type > 2) return kFail;
  *slice_type = static_cast<int32_t>(type);
  return H265D_OK;
}

namespace {

// Engine and context state before the CTU at tile-scan address ts.
int32_t PrepareCabac(H265D_CTU_CTX* c, H265D_RBSP_READER* rbsp, int32_t ts) {
  const H265D_SLICE_STATE* sh = c->sh;
  const H265D_PPS* pps = c->pps;
  const int W = c->sps->ctb_width;
  const bool new_tile =
      pps->tiles_enabled_flag && ts > 0 && pps->tile_id[ts] != pps->tile_id[ts - 1];
  if (ts == pps->ctb_addr_rs_to_ts[sh->slice_segment_address]) {
    // alignment_bit_equal_to_one, byte_alignment(), then the slice data.
    H265D_UVLC_SkipBits(rbsp, 1);
    H265D_UVLC_StreamByteAlign(rbsp);
    // Clamped to the buffer, so a header that used up the data leaves an empty range rather than a
    // negative length.
    const uint32_t at = std::min(rbsp->bit_pos >> 3, rbsp->byte_len);
    H265D_CABAC_init_decoder_engine(&c->cabac, rbsp->data + at,
                                    static_cast<int32_t>(rbsp->byte_len - at));
    // A dependent segment inside a tile goes on with the contexts left by the segment before, so
    // they are not initialised here.
    if (!sh->dependent_slice_segment_flag || new_tile)
      H265D_CABAC_init_context(&c->cabac, sh->slice_type, sh->slice_qp, sh->cabac_init_flag);
    if (!sh->first_slice_segment_in_pic_flag && pps->entropy_coding_sync_enabled_flag &&
        ts % W == 0) {
      // A picture one CTB wide has no second CTB to take contexts from, so each row starts from
      // the initial ones. For wider pictures the saved states replace those carried over from the
      // previous segment.
      if (W == 1) {
        H265D_CABAC_init_context(&c->cabac, sh->slice_type, sh->slice_qp, sh->cabac_init_flag);
      } else if (sh->dependent_slice_segment_flag) {
        H265D_CABAC_load_context(&c->cabac, c->wpp_states);
      }
    }
    return H265D_OK;
  }
  if (new_tile) {
    if (H265D_CABAC_skip_bytes_init_engine(&c->cabac, 0) == nullptr) return H265D_ERR_DAMAGED;
    H265D_CABAC_init_context(&c->cabac, sh->slice_type, sh->slice_qp, sh->cabac_init_flag);
  }
  if (pps->entropy_coding_sync_enabled_flag && ts % W == 0) {
    // Each wavefront row ends with a terminating bit that must be 1; anything else means parsing
    // has lost its place.
    if (!H265D_CABAC_decode_terminate(&c->cabac)) return H265D_ERR_STREAM;
    if (H265D_CABAC_skip_bytes_init_engine(&c->cabac, 0) == nullptr) return H265D_ERR_DAMAGED;
    if (W == 1) {
      H265D_CABAC_init_context(&c->cabac, sh->slice_type, sh->slice_qp, sh->cabac_init_flag);
    } else {
      H265D_CABAC_load_context(&c->cabac, c->wpp_states);
    }
  }
  return H265D_OK;
}

// Decodes CTUs in tile-scan order until the end-of-segment flag. For each one, neighbours and
// CABAC state are prepared before parsing, and reconstruction is complete before boundary
// strengths and loop filtering. CTUs finished before an error stay in the picture and in
// ctus_decoded.
int32_t ProcessSlice(H265D_FRAME_CTX* f, H265D_RBSP_READER* rbsp) {
  H265D_CTU_CTX* c = f->ctu;
  H265D_SLICE_STATE* sh = f->sh;
  H265D_IMG* img = f->img;
  c->sps = &sh->sps;
  c->pps = &sh->pps;
  c->sh = sh;
  c->img = img;
  const H265D_PPS* pps = c->pps;
  const int W = c->sps->ctb_width;
  const int n = c->sps->ctb_count;
  const int C = 1 << c->sps->log2_ctb, pw = c->sps->pic_width, ph = c->sps->pic_height;
  const bool frame_threads = f->worker != nullptr;
  int32_t ts = pps->ctb_addr_rs_to_ts[sh->decode_start];
  // A new slice restarts QP prediction from the slice QP, while a dependent segment goes on from
  // the last QP of the segment before.
  if (!sh->dependent_slice_segment_flag) {
    c->qp_y = sh->slice_qp;
    c->first_qg = 1;
  }
  if (!pps->cu_qp_delta_enabled_flag) c->qp_y = sh->slice_qp;
  H265D_QT_ChromaQp(c);
  c->is_cu_qp_delta_coded = 0;
  c->cu_qp_delta = 0;
  for (;;) {
    c->ctb_addr_ts = ts;
    c->ctb_addr_rs = pps->ctb_addr_ts_to_rs[ts];
    int32_t r = H265D_prepare_ctu_neighbor(c);
    if (r != H265D_OK) return r;
    r = PrepareCabac(c, rbsp, ts);
    if (r != H265D_OK) return r;
    H265D_INTRA_InitCtuAvail(c);
    if (frame_threads && sh->slice_type != kSliceI && sh->col_pic != nullptr &&
        sh->slice_temporal_mvp_enabled_flag) {
      // Temporal candidates read the collocated motion of this CTB row.
      r = H265D_THREAD_FrameProgressWait(sh->col_pic, std::min(c->y_ctb + C, ph));
      if (r != H265D_OK) return r;
    }
    // Parsing must finish first because reconstruction works on what it leaves in the CTU context.
    r = H265D_ctu_parse(c);
    if (r != H265D_OK) return r;
    r = H265D_ctu_process(c);
    if (r != H265D_OK) return r;
    H265D_DBK_CalcBs(c);
    H265D_LF_Process(c, c->x_ctb, c->y_ctb);
    // At the end of a CTB row the rows above it are final (its own wait
    // for the next row's deblocking and SAO).
    // Rows of a picture with damage wait for its concealment.
    if (frame_threads && !pps->tiles_enabled_flag && c->x_ctb + C >= pw && c->y_ctb > 0 &&
        !(f->erc != nullptr && f->erc->flagged))
      H265D_THREAD_FrameProgressBroadcast(img->cur, c->y_ctb);
    img->ctus_decoded++;
    const int end = H265D_CABAC_decode_terminate(&c->cabac);
    ts++;
    // ts is already advanced, so the states are saved once the second CTB of a row is done: with W
    // = 30, ts = 32 means column 1 of row 1. When W is 2, the second CTB is also the last and the
    // remainder is 0.
    if (pps->entropy_coding_sync_enabled_flag && (ts % W == 2 || (W == 2 && ts % W == 0)))
      std::memcpy(c->wpp_states, c->cabac.states, kCabacContexts);
    if (end) break;
    // Data that goes on after the last CTB is damaged; stopping here keeps the address tables from
    // being read past their end.
    if (ts >= n || img->ctus_decoded >= n) return H265D_ERR_DAMAGED;
  }
  return H265D_OK;
}

}  // namespace

// Returns kSkipped for a RASL picture left out on purpose, H265D_ERR_DAMAGED when concealment is
// to repair the picture, and other errors as they come. The order matters: picture start needs the
// parsed header, and the lists need the reference sets made at picture start.
int32_t H265D_process_slice_nalu(H265D_FRAME_CTX* f, H265D_RBSP_READER* rbsp,
                                 const H265D_READER_OPS* ops) {
  H265D_SLICE_STATE* sh = f->sh;
  H265D_IMG* img = f->img;
  const int t = f->store->nalu.nal_unit_type;
  H265D_Reader r{ops, rbsp};
  int32_t res = H265D_process_slice_header(f, &r);
  if (res != H265D_OK) return res;
  if (sh->first_slice_segment_in_pic_flag) {
    // RASL pictures of an IRAP that starts the decoding are skipped.
    if (IsIrap(t)) {
      // RASL pictures may refer to pictures before their IRAP, which are not available when
      // decoding starts there. The decision holds until the next IRAP.
      const bool no_rasl = IsIdr(t) || IsBla(t) || sh->first_picture_pending;
      sh->skip_rasl = no_rasl;
    }
    if (IsRasl(t) && sh->skip_rasl) {
      // Left out on purpose: the next picture goes on from this state.
      f->setup_finished = 1;
      H265D_THREAD_FrameSetupFinish(f);
      return kSkipped;
    }
    if (!IsIrap(t) && sh->first_picture_pending) {
      // Nothing decodable before the first IRAP.
      return kFail;
    }
  } else if (img->cur == nullptr) {
    // Later segments of a picture that was never started get the same answer as its first one.
    return IsRasl(t) && sh->skip_rasl ? kSkipped : kFail;
  }
  if (sh->first_slice_segment_in_pic_flag) {
    if (sh->sps.pic_width != f->limits.width || sh->sps.pic_height != f->limits.height)
      return kFail;
    img->ctus_decoded = 0;
    H265D_PIC* pic = nullptr;
    // Frame workers share the picture buffer: slots are taken, reference
    // sets found and pictures released under its lock.
    std::unique_lock<std::mutex> dpb_lock;
    // The lock pointer is null when no locking is needed; otherwise the guard also releases the
    // lock on the early return below.
    if (std::mutex* mu = H265D_THREAD_DpbLock(f->dec); mu != nullptr)
      dpb_lock = std::unique_lock<std::mutex>(*mu);
    res = H265D_DPB_GetCurrFrame(f->dpb, img->poc, sh->seq_counter, sh->pic_output_flag, &pic);
    if (res != H265D_OK) return res;
    if (f->dpb->external) {
      // In external mode the picture is decoded straight into the caller's output planes.
      pic->planes[0] = f->out.luma;
      pic->planes[1] = f->out.cb;
      pic->planes[2] = f->out.cr;
    }
    pic->progress.owner = f;
    // No row is ready yet, so another frame worker that refers to this picture waits for real
    // progress.
    pic->progress.row.store(-1);
    pic->is_irap = IsIrap(t);
    img->cur = pic;
    res = H265D_DPB_RefPicSetsInit(f->dpb, sh, pic, img->poc);
    if (dpb_lock.owns_lock()) dpb_lock.unlock();
    if (res != H265D_OK) return res;
    // Cleared only once the picture has its buffer and reference sets, so a failed IRAP does not
    // count as the start of decoding.
    if (IsIrap(t)) sh->first_picture_pending = 0;
    img->ctus_in_pic = sh->sps.ctb_count;
    std::memset(img->tile_decoded, 0, static_cast<size_t>(sh->sps.ctb_count));
    f->ctu->sps = &sh->sps;
    f->ctu->pps = &sh->pps;
    H265D_LF_StartPicture(f->ctu);
    // By now the header, picture buffer and reference sets are in place, which is what the next
    // frame worker relies on.
    f->setup_finished = 1;
    H265D_THREAD_FrameSetupFinish(f);
  }
  // Stays null when concealment is off, and errors then go back to the caller unchanged.
  H265D_ERC* erc = f->conceal_level != 0 ? f->erc : nullptr;
  const bool tiles = H265D_TILE_Parallel(f);
  if (erc != nullptr && erc->map != nullptr) {
    // Taken in tile-scan order so it can be compared with ctus_decoded: if 60 CTUs are decoded and
    // this segment starts at 90, those from 60 up to 90 are lost.
    const int32_t t = sh->pps.ctb_addr_rs_to_ts[sh->slice_segment_address];
    // Tile workers: what no item decoded is found at the end.
    if (!sh->first_slice_segment_in_pic_flag && !tiles) {
      if (t < img->ctus_decoded) {
        // Overlaps what is decoded already: left out.
        erc->flagged = 1;
        return H265D_ERR_DAMAGED;
      }
      if (t > img->ctus_decoded) {
        // The CTUs between the last slice and this one are lost.
        H265D_ERC_SetCtbStatus(erc, img->ctus_decoded, t, sh->slice_type, f->ctu);
        // Moves the count over the gap, so it keeps matching the tile-scan position for the next
        // segment and for the end check in ProcessSlice.
        img->ctus_decoded = t;
      }
    }
    if (!sh->dependent_slice_segment_flag) {
      if (sh->slice_segment_address == 0) erc->first_slice_type = sh->slice_type;
      erc->map[sh->slice_segment_address] |= kErcSliceStart;
    }
  }
  if (!sh->dependent_slice_segment_flag && sh->slice_type != kSliceI) {
    if (tiles) {
      // Items of earlier slices may be reading the lists: they change only
      // when all are done.
      H265D_REF_LIST lists[2];
      res = H265D_DPB_BuildRefLists(sh, lists);
      // Built aside and compared first, so slices with identical lists do not make the tile
      // workers stop.
      if (res == H265D_OK && std::memcmp(lists, img->cur->lists, sizeof(lists)) != 0) {
        H265D_THREAD_WaitAllThreadsDoneTile(f);
        std::memcpy(static_cast<void*>(img->cur->lists), lists, sizeof(lists));
      }
    } else {
      res = H265D_DPB_GetRefPicSets(f->dpb, sh, img->cur);
    }
    if (res == H265D_OK) res = H265D_INTER_SliceInit(f);
    if (res != H265D_OK) {
      if (erc == nullptr) return res;
      // Without valid lists nothing of this slice can be decoded, so all of it is left to
      // concealment.
      erc->flagged = 1;
      return H265D_ERR_DAMAGED;
    }
  }
  if (tiles) {
    H265D_TILE_Submission(f, rbsp);
    // Success here only means the work was queued; the workers may still be decoding it.
    return H265D_OK;
  }
  res = ProcessSlice(f, rbsp);
  if (res != H265D_OK && erc != nullptr) {
    // What the slice decoded stays; the rest of it is concealed.
    erc->flagged = 1;
    return H265D_ERR_DAMAGED;
  }
  return res;
}
