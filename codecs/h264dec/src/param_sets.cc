/*
 * Parses H.264 sequence and picture parameter sets through a table of bit-reader functions, checks
 * the coded values and keeps the results in a store, looked up by id. A set is first built in the
 * element just past the store's capacity and copied among the stored ones only once it has parsed
 * completely, so a rejected set leaves those intact. The SPS has to be stored before a PPS that
 * names it, because the PPS takes its fallback scaling lists from it. Templates let the decoding
 * store and the smaller-purpose probe store share this logic, each with its own capacity.
 */
#include "param_sets.h"

#include <cstring>

#include "h264d_tables.h"

namespace {

// Default scaling lists in zig-zag order.
constexpr uint8_t kDefault4x4Intra[16] = {6,  13, 13, 20, 20, 20, 28, 28,
                                          28, 28, 32, 32, 32, 37, 37, 42};
// Default for 4x4 lists 3 to 5; lists 0 to 2 use the intra one.
constexpr uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24,
                                          24, 24, 27, 27, 27, 30, 30, 34};
// Default for the first 8x8 list; the inter one below serves the second.
constexpr uint8_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr uint8_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Reads an unsigned Exp-Golomb value and accepts it up to and including max. Returns 1 on success;
// on 0 the value has been consumed but *out is left unset, so callers must not use it.
int32_t CheckedUe(void* r, const H264D_BS_OPS* ops, uint32_t max, uint32_t* out) {
  const uint32_t v = ops->read_ue(r);
  if (v > max) return 0;
  *out = v;
  return 1;
}

// One coded scaling list; `zigzag` maps list order to column-major positions.
// Returns true when the default list is to be used.
bool ReadScalingList(void* r, const H264D_BS_OPS* ops, uint8_t* list, int size,
                     const uint8_t* zigzag) {
  // Each entry is coded as a difference from the one before, starting from 8. Once next becomes 0,
  // no more differences are read and the remaining entries repeat the last value.
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int32_t delta = ops->read_se(r);
      // Adds the difference modulo 256. Masking first keeps the sum small whatever was read: from
      // 8 with delta -2, (8 + 254 + 256) % 256 = 6.
      next = (last + (delta & 0xFF) + 256) % 256;
      // A zero in the first place (delta -8) asks for the default list. Nothing has been written
      // to list yet, so the caller must fill it.
      if (j == 0 && next == 0) return true;
    }
    // Since last starts at 8 and a zero first entry has already returned, the stored values are
    // always 1 to 255.
    const int value = next == 0 ? last : next;
    list[zigzag[j]] = static_cast<uint8_t>(value);
    last = value;
  }
  return false;
}

// Applies the same reordering as ReadScalingList, so default and coded lists end up in the same
// layout.
void SetList(uint8_t* list, const uint8_t* zigzag_order_values, int size, const uint8_t* zigzag) {
  for (int j = 0; j < size; ++j) list[zigzag[j]] = zigzag_order_values[j];
}

// Reads the lists of an SPS (is_sps) or a PPS. `fallback` holds the SPS lists
// for rule B, or null for rule A.
void DecodeScalingLists(void* r, const H264D_BS_OPS* ops, uint8_t l4[6][16], uint8_t l8[2][64],
                        int count8x8, const uint8_t (*fb4)[16], const uint8_t (*fb8)[64]) {
  // Each list has its own presence bit, and the 8x8 lists follow the six 4x4 ones. With count8x8 =
  // 0, l8 is left as the caller set it up.
  for (int i = 0; i < 6 + count8x8; ++i) {
    const bool present = ops->read_bits(r, 1) != 0;
    if (i < 6) {
      uint8_t* list = l4[i];
      const uint8_t* deflt = i < 3 ? kDefault4x4Intra : kDefault4x4Inter;
      if (present) {
        // A coded request for the default list always takes the built-in values, even when
        // fallback lists were passed in.
        if (ReadScalingList(r, ops, list, 16, kZigzag4x4T)) SetList(list, deflt, 16, kZigzag4x4T);
      } else if (i == 0 || i == 3) {
        if (fb4 != nullptr) {
          std::memcpy(list, fb4[i], 16);
        } else {
          SetList(list, deflt, 16, kZigzag4x4T);
        }
      } else {
        // Absent lists 1, 2, 4 and 5 copy the one before, so the lists must be handled in order:
        // if only list 0 is coded among the first three, lists 1 and 2 equal it.
        std::memcpy(list, l4[i - 1], 16);
      }
    } else {
      uint8_t* list = l8[i - 6];
      const uint8_t* deflt = i == 6 ? kDefault8x8Intra : kDefault8x8Inter;
      if (present) {
        if (ReadScalingList(r, ops, list, 64, kZigzag8x8T)) SetList(list, deflt, 64, kZigzag8x8T);
      } else if (fb8 != nullptr) {
        std::memcpy(list, fb8[i - 6], 64);
      } else {
        SetList(list, deflt, 64, kZigzag8x8T);
      }
    }
  }
}

// Multiplies each scaling weight by the normalisation factor for each of the six QP remainders, so
// dequantisation can look the product up. Both factors are indexed by the same position p, which
// requires the column-major order the lists were stored in.
void ComputeLevelScale(H264D_PPS* pps) {
  for (int l = 0; l < 6; ++l)
    for (int m = 0; m < 6; ++m)
      for (int p = 0; p < 16; ++p)  // p = 4 * u + v
        pps->level_scale4x4[l][m][p] = pps->scaling4x4[l][p] * H264D_Norm4x4(m, p / 4, p % 4);
  // Needs the flag to be parsed already. Without 8x8 transforms the 8x8 table keeps the zeros from
  // clearing the slot.
  if (pps->transform_8x8_mode_flag) {
    for (int l = 0; l < 2; ++l)
      for (int m = 0; m < 6; ++m)
        for (int p = 0; p < 64; ++p)
          pps->level_scale8x8[l][m][p] = pps->scaling8x8[l][p] * H264D_Norm8x8(m, p / 8, p % 8);
  }
}

template <typename Store>
int32_t StoreSps(Store* store, int capacity, const H264D_SPS& parsed) {
  // A set with a known id replaces the old one in place, so ids stay unique and resending a set
  // never uses up space.
  for (int i = 0; i < store->sps_count; ++i) {
    if (store->sps[i].seq_parameter_set_id == parsed.seq_parameter_set_id) {
      store->sps[i] = parsed;
      return H264D_OK;
    }
  }
  // Only a new id needs a free place. The limit also keeps the parse slot at index capacity from
  // being handed out.
  if (store->sps_count >= capacity) return H264D_ERR_STREAM;
  store->sps[store->sps_count++] = parsed;
  return H264D_OK;
}

template <typename Store>
int32_t ParsePps(void* r, const H264D_BS_OPS* ops, Store* store, int capacity, uint32_t max_sps_id) {
  H264D_PPS* pps = &store->pps[capacity];  // the parse slot
  // Clearing the slot gives optional fields that aren't coded the value 0, and removes what the
  // previous parse left.
  std::memset(pps, 0, sizeof(*pps));
  pps->pic_parameter_set_id = static_cast<int32_t>(ops->read_ue(r));
  uint32_t sps_id;
  if (!CheckedUe(r, ops, max_sps_id, &sps_id)) return H264D_ERR_STREAM;
  // The SPS is needed now, not just at slice time: its lists and matrix flag are used below.
  const H264D_SPS* sps = H264D_find_sps(store->sps, store->sps_count, static_cast<int32_t>(sps_id));
  if (sps == nullptr) return H264D_ERR_STREAM;
  pps->seq_parameter_set_id = static_cast<int32_t>(sps_id);
  pps->entropy_coding_mode_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  pps->bottom_field_pic_order_in_frame_present_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  // Anything but a single slice group is refused, so the slice group map syntax that would follow
  // never has to be parsed.
  if (ops->read_ue(r) != 0) return H264D_ERR_STREAM;  // slice groups
  for (int l = 0; l < 2; ++l) {
    uint32_t n;
    if (!CheckedUe(r, ops, 31, &n)) return H264D_ERR_STREAM;
    // Coded minus one, so the defaults range from 1 to 32.
    pps->num_ref_idx_default[l] = static_cast<int32_t>(n) + 1;
  }
  pps->weighted_pred_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  pps->weighted_bipred_idc = static_cast<int32_t>(ops->read_bits(r, 2));
  // Widened to 64 bits so that an extreme coded value can't overflow the sum before the range
  // check. Coded values -26 to 25 give QP 0 to 51.
  const int64_t qp = 26 + static_cast<int64_t>(ops->read_se(r));
  if (qp < 0 || qp > 51) return H264D_ERR_STREAM;
  pps->pic_init_qp = static_cast<uint8_t>(qp);
  // The value isn't kept, but it has to be read to reach the next field.
  ops->read_se(r);  // pic_init_qs_minus26
  const int32_t cqp = ops->read_se(r);
  if (cqp < -51 || cqp > 51) return H264D_ERR_STREAM;
  pps->chroma_qp_index_offset = static_cast<int8_t>(cqp);
  // Both chroma planes share one offset unless the optional tail below codes a second.
  pps->second_chroma_qp_index_offset = static_cast<int8_t>(cqp);
  pps->deblocking_filter_control_present_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  pps->constrained_intra_pred_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  if (ops->read_bits(r, 1) != 0) return H264D_ERR_STREAM;  // redundant_pic_cnt_present_flag

  // Lists start from the SPS's (or flat) so a PPS without its own uses them.
  std::memcpy(pps->scaling4x4, sps->scaling4x4, sizeof(pps->scaling4x4));
  std::memcpy(pps->scaling8x8, sps->scaling8x8, sizeof(pps->scaling8x8));
  // The tail is optional: 1 means more data follows, 0 that the PPS ends here, and a negative
  // value is an error.
  const int32_t more = ops->more_rbsp_data(r);
  if (more < 0) return H264D_ERR_STREAM;
  if (more == 1) {
    pps->transform_8x8_mode_flag = static_cast<int32_t>(ops->read_bits(r, 1));
    pps->pic_scaling_matrix_present_flag = static_cast<int32_t>(ops->read_bits(r, 1));
    if (pps->pic_scaling_matrix_present_flag) {
      // If the SPS coded matrices, absent PPS lists fall back on those; otherwise on the defaults.
      const bool rule_b = sps->seq_scaling_matrix_present_flag != 0;
      DecodeScalingLists(r, ops, pps->scaling4x4, pps->scaling8x8,
                         2 * pps->transform_8x8_mode_flag, rule_b ? sps->scaling4x4 : nullptr,
                         rule_b ? sps->scaling8x8 : nullptr);
    }
    const int32_t c2 = ops->read_se(r);
    if (c2 < -51 || c2 > 51) return H264D_ERR_STREAM;
    pps->second_chroma_qp_index_offset = static_cast<int8_t>(c2);
  }
  // With flat lists on both levels the tables are not computed and stay zero, so their users have
  // to check these two flags first.
  if (sps->seq_scaling_matrix_present_flag || pps->pic_scaling_matrix_present_flag) {
    ComputeLevelScale(pps);
  }

  // Same replace-or-append rule as StoreSps. Until this point only the parse slot has been
  // written.
  for (int i = 0; i < store->pps_count; ++i) {
    if (store->pps[i].pic_parameter_set_id == pps->pic_parameter_set_id) {
      store->pps[i] = *pps;
      return H264D_OK;
    }
  }
  if (store->pps_count >= capacity) return H264D_ERR_STREAM;
  store->pps[store->pps_count++] = *pps;
  return H264D_OK;
}

// Profiles outside this list are refused before the rest of the SPS is read.
bool IsAcceptedProfile(int32_t p) {
  switch (p) {
    case 66: case 77: case 88: case 100: case 110: case 122: case 244: case 44:
      return true;
    default:
      return false;
  }
}

// These profiles code the chroma format, bit depths and scaling matrices right after the SPS id.
// Treating one wrongly would misread the fields that follow.
bool IsHighProfile(int32_t p) {
  return p == 100 || p == 110 || p == 122 || p == 244 || p == 44;
}

}  // namespace

// Fills *sps and returns H264D_OK or an error. After an error *sps is only partly filled, which is
// why the callers in this file pass the parse slot.
int32_t H264D_parse_sps(void* r, const H264D_BS_OPS* ops, H264D_SPS* sps) {
  std::memset(sps, 0, sizeof(*sps));
  sps->profile_idc = static_cast<int32_t>(ops->read_bits(r, 8));
  if (!IsAcceptedProfile(sps->profile_idc)) return H264D_ERR_UNSUPPORTED;
  ops->read_bits(r, 8);  // constraint flags and reserved bits
  sps->level_idc = static_cast<int32_t>(ops->read_bits(r, 8));
  const uint32_t id = ops->read_ue(r);
  if (id > 16) return H264D_ERR_UNSUPPORTED;
  sps->seq_parameter_set_id = static_cast<int32_t>(id);
  // A weight of 16 everywhere is the flat matrix, used when no lists are coded. The fields are
  // bytes, so memset can set them.
  std::memset(sps->scaling4x4, 16, sizeof(sps->scaling4x4));
  std::memset(sps->scaling8x8, 16, sizeof(sps->scaling8x8));
  // Profiles that don't code the chroma format imply 4:2:0, the only format accepted below as
  // well.
  sps->chroma_format_idc = 1;
  if (IsHighProfile(sps->profile_idc)) {
    if (ops->read_ue(r) != 1) return H264D_ERR_UNSUPPORTED;    // chroma_format_idc
    if (ops->read_ue(r) != 0) return H264D_ERR_UNSUPPORTED;    // bit_depth_luma_minus8
    if (ops->read_ue(r) != 0) return H264D_ERR_UNSUPPORTED;    // bit_depth_chroma_minus8
    if (ops->read_bits(r, 1) != 0) return H264D_ERR_UNSUPPORTED;  // transform bypass
    sps->seq_scaling_matrix_present_flag = static_cast<int32_t>(ops->read_bits(r, 1));
    if (sps->seq_scaling_matrix_present_flag) {
      // Always two 8x8 lists, as the chroma format is known to be 4:2:0 here. An SPS has nothing
      // to inherit from, hence the null fallbacks.
      DecodeScalingLists(r, ops, sps->scaling4x4, sps->scaling8x8, 2, nullptr, nullptr);
    }
  }
  uint32_t v;
  if (!CheckedUe(r, ops, 12, &v)) return H264D_ERR_STREAM;
  // Gives 4 to 16 bits for frame_num.
  sps->log2_max_frame_num = static_cast<int32_t>(v) + 4;
  const uint32_t poc_type = ops->read_ue(r);
  if (poc_type > 2) return H264D_ERR_DAMAGED;
  sps->pic_order_cnt_type = static_cast<int32_t>(poc_type);
  // Type 0 codes the size of the order count's low bits and type 1 a cycle of offsets; type 2 has
  // no further fields, so those stay 0.
  if (poc_type == 0) {
    if (!CheckedUe(r, ops, 12, &v)) return H264D_ERR_UNSUPPORTED;
    sps->log2_max_poc_lsb = static_cast<int32_t>(v) + 4;
  } else if (poc_type == 1) {
    sps->delta_pic_order_always_zero_flag = static_cast<int32_t>(ops->read_bits(r, 1));
    sps->offset_for_non_ref_pic = ops->read_se(r);
    sps->offset_for_top_to_bottom_field = ops->read_se(r);
    // The limit bounds the number of offsets written by the loop below.
    if (!CheckedUe(r, ops, 255, &v)) return H264D_ERR_UNSUPPORTED;
    sps->num_ref_frames_in_poc_cycle = static_cast<int32_t>(v);
    for (uint32_t i = 0; i < v; ++i) sps->offset_for_ref_frame[i] = ops->read_se(r);
  }
  if (!CheckedUe(r, ops, 16, &v)) return H264D_ERR_UNSUPPORTED;
  sps->max_num_ref_frames = static_cast<int32_t>(v);
  sps->gaps_in_frame_num_allowed = static_cast<int32_t>(ops->read_bits(r, 1));
  // Sizes are bounded before any product is formed.
  if (!CheckedUe(r, ops, kMaxWidthMbs - 1, &v)) return H264D_ERR_STREAM;
  sps->width_mbs = static_cast<int32_t>(v) + 1;
  if (!CheckedUe(r, ops, kMaxHeightMapUnits - 1, &v)) return H264D_ERR_STREAM;
  sps->height_map_units = static_cast<int32_t>(v) + 1;
  sps->frame_mbs_only_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  // Frame-only streams don't code the adaptive frame/field flag, which then stays 0.
  if (!sps->frame_mbs_only_flag) {
    sps->mb_adaptive_frame_field_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  }
  sps->direct_8x8_inference_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  sps->frame_cropping_flag = static_cast<int32_t>(ops->read_bits(r, 1));
  if (sps->frame_cropping_flag) {
    uint32_t c[4];
    for (auto& x : c) {
      if (!CheckedUe(r, ops, 65535, &x)) return H264D_ERR_STREAM;
    }
    // Crop values count chroma-sized steps: 2 luma samples across and 2 down, or 4 down when field
    // coding is possible. A frame-only height of 1088 with a bottom crop of 4 shows 1088 - 8 =
    // 1080 rows.
    const int32_t unit_y = 2 * (2 - sps->frame_mbs_only_flag);
    const int64_t width = sps->width_mbs * 16;
    const int64_t height = H264D_SpsFrameHeight(*sps);
    if (2 * (static_cast<int64_t>(c[0]) + c[1]) >= width ||
        unit_y * (static_cast<int64_t>(c[2]) + c[3]) >= height) {
      return H264D_ERR_STREAM;  // the window would leave no picture
    }
    // Stored in the coded crop units, not in luma samples.
    sps->crop_left = static_cast<int32_t>(c[0]);
    sps->crop_right = static_cast<int32_t>(c[1]);
    sps->crop_top = static_cast<int32_t>(c[2]);
    sps->crop_bottom = static_cast<int32_t>(c[3]);
  }
  sps->vui_parameters_present_flag = static_cast<uint8_t>(ops->read_bits(r, 1));
  // Without VUI the fields below stay 0, so a reader should test the present flags rather than the
  // values.
  if (!sps->vui_parameters_present_flag) return H264D_OK;
  sps->aspect_ratio_info_present_flag = static_cast<uint8_t>(ops->read_bits(r, 1));
  if (sps->aspect_ratio_info_present_flag) {
    sps->aspect_ratio_idc = static_cast<uint8_t>(ops->read_bits(r, 8));
    // 255 means the aspect ratio is given explicitly as a width and a height instead of a table
    // index.
    if (sps->aspect_ratio_idc == 255) {
      sps->sar_width = static_cast<uint16_t>(ops->read_bits(r, 16));
      sps->sar_height = static_cast<uint16_t>(ops->read_bits(r, 16));
    }
  }
  sps->overscan_info_present_flag = static_cast<uint8_t>(ops->read_bits(r, 1));
  if (sps->overscan_info_present_flag) {
    sps->overscan_appropriate_flag = static_cast<uint8_t>(ops->read_bits(r, 1));
  }
  sps->video_signal_type_present_flag = static_cast<uint8_t>(ops->read_bits(r, 1));
  if (sps->video_signal_type_present_flag) {
    sps->video_format = static_cast<uint8_t>(ops->read_bits(r, 3));
    sps->video_full_range_flag = static_cast<uint8_t>(ops->read_bits(r, 1));
  }
  // Parsing ends here on purpose of scope: whatever follows the range flag stays unread in r.
  return H264D_OK;
}

int32_t H264D_process_sps_nalu(void* r, const H264D_BS_OPS* ops, H264D_PARAM_SETS* store,
                               int32_t width, int32_t height) {
  // The element past the stored sets, which the lookups never reach because they stop at the
  // count.
  H264D_SPS* slot = &store->sps[kMaxStoredSets];
  const int32_t ret = H264D_parse_sps(r, ops, slot);
  if (ret != H264D_OK) return ret;
  // Checks the size in whole macroblocks, with no cropping taken off: a width_mbs of 120 needs
  // width 1920. An SPS of another size is refused and any stored one with its id stays.
  if (slot->width_mbs * 16 != width || H264D_SpsFrameHeight(*slot) != height) {
    return H264D_ERR_STREAM;
  }
  return StoreSps(store, kMaxStoredSets, *slot);
}

// Stores an SPS of any accepted size, unlike H264D_process_sps_nalu, which demands a given one.
int32_t H264D_IP_ParseSPSNalu(void* r, const H264D_BS_OPS* ops, H264D_PARAM_SETS* store) {
  H264D_SPS* slot = &store->sps[kMaxStoredSets];
  const int32_t ret = H264D_parse_sps(r, ops, slot);
  if (ret != H264D_OK) return ret;
  return StoreSps(store, kMaxStoredSets, *slot);
}

// The same steps for the probe store, with its own capacity and parse slot.
int32_t H264D_IP_ParseSPSNaluPre(void* r, const H264D_BS_OPS* ops, H264D_PROBE_SETS* store) {
  H264D_SPS* slot = &store->sps[kMaxProbeSets];
  const int32_t ret = H264D_parse_sps(r, ops, slot);
  if (ret != H264D_OK) return ret;
  return StoreSps(store, kMaxProbeSets, *slot);
}

int32_t H264D_process_pps_nalu(void* r, const H264D_BS_OPS* ops, H264D_PARAM_SETS* store) {
  // The last argument is the highest SPS id a PPS may name, matching the limit in H264D_parse_sps.
  return ParsePps(r, ops, store, kMaxStoredSets, 16);
}

int32_t H264D_process_pps_nalu_pre(void* r, const H264D_BS_OPS* ops, H264D_PROBE_SETS* store) {
  return ParsePps(r, ops, store, kMaxProbeSets, 8);
}

// Returns a pointer into the array, not a copy, so storing another set with this id changes what
// it points to. Null when the id is absent or count is 0.
const H264D_SPS* H264D_find_sps(const H264D_SPS* array, int32_t count, int32_t id) {
  for (int32_t i = 0; i < count; ++i) {
    if (array[i].seq_parameter_set_id == id) return &array[i];
  }
  return nullptr;
}

// Same lookup and pointer lifetime for picture parameter sets.
const H264D_PPS* H264D_find_pps(const H264D_PPS* array, int32_t count, int32_t id) {
  for (int32_t i = 0; i < count; ++i) {
    if (array[i].pic_parameter_set_id == id) return &array[i];
  }
  return nullptr;
}
