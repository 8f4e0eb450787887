// Parameter-set parsing: profile/tier/level, HRD and VUI (read and mostly
// discarded), VPS, SPS with its short-term reference picture sets and scaling
// lists, PPS with its tile and scan tables, and the stateless probes.
#include "param_sets.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Covers broken limits and also a full parameter store or a clash with the caller's limits.
// H265D_ERR_UNSUPPORTED is returned only by H265D_parse_sps, for well-formed streams that use
// tools this decoder lacks.
constexpr int32_t kFail = H265D_ERR_STREAM;

// Both default tables are listed in coding order, along the up-right diagonals, not row by row.
// They have to go through PlaceFactor to land at the right raster positions; a plain memcpy into a
// matrix would scramble them.
const uint8_t kDefault8Intra[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
const uint8_t kDefault8Inter[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18,
                                    18, 18, 18, 18, 18, 20, 20, 20, 20, 20, 20, 20, 24, 24, 24, 24,
                                    24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28, 28, 28, 28, 28,
                                    28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Table E.1.
const uint16_t kSar[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                              {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                              {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// Builds the up-right diagonal scan for an n by n block, with x in the low four bits and y in the
// high four. The result has 64 entries, so n may be at most 8.
constexpr std::array<uint8_t, 64> MakeDiag(int n) {
  std::array<uint8_t, 64> s{};
  int i = 0, x = 0, y = 0;
  while (i < n * n) {
    // Each pass walks one diagonal from its lower left end to its upper right end. Past the
    // middle, part of the diagonal lies outside the block, so the test below drops those points
    // instead of shortening the walk. For n = 8 the last pass keeps only x = 7, y = 7.
    while (y >= 0) {
      if (x < n && y < n) s[i++] = static_cast<uint8_t>(x | (y << 4));
      y--;
      x++;
    }
    // The inner loop ends with x one more than the y it started from, so this starts the next
    // diagonal one row lower. From (0,0) it goes to (0,1) and then (1,0), giving 0x00, 0x10, 0x01.
    y = x;
    x = 0;
  }
  return s;
}

}  // namespace

// Same packing and order as MakeDiag: 0x10 means x = 0, y = 1.
const uint8_t H265D_DIAG4[16] = {0x00, 0x10, 0x01, 0x20, 0x11, 0x02, 0x30, 0x21,
                                 0x12, 0x03, 0x31, 0x22, 0x13, 0x32, 0x23, 0x33};
constexpr std::array<uint8_t, 64> kDiag8 = MakeDiag(8);
// The entries are spelled out because a plain array cannot be initialised from a std::array. Both
// are constant expressions, so the table needs no start-up code and can be used from other static
// initialisers.
const uint8_t H265D_DIAG8[64] = {
#define D(i) kDiag8[i]
    D(0),  D(1),  D(2),  D(3),  D(4),  D(5),  D(6),  D(7),  D(8),  D(9),  D(10), D(11), D(12),
    D(13), D(14), D(15), D(16), D(17), D(18), D(19), D(20), D(21), D(22), D(23), D(24), D(25),
    D(26), D(27), D(28), D(29), D(30), D(31), D(32), D(33), D(34), D(35), D(36), D(37), D(38),
    D(39), D(40), D(41), D(42), D(43), D(44), D(45), D(46), D(47), D(48), D(49), D(50), D(51),
    D(52), D(53), D(54), D(55), D(56), D(57), D(58), D(59), D(60), D(61), D(62), D(63)
#undef D
};

// A linear search over the first count slots. Callers pass the live count, which keeps the scratch
// slot at index kMaxParamSets out of the search. The result points into the store itself, so its
// contents change when a set with the same id arrives later.
const H265D_VPS* H265D_find_vps(const H265D_VPS* first, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; i < count; ++i)
    if (first[i].video_parameter_set_id == id) return &first[i];
  return nullptr;
}
const H265D_SPS* H265D_find_sps(const H265D_SPS* first, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; i < count; ++i)
    if (static_cast<uint32_t>(first[i].seq_parameter_set_id) == id) return &first[i];
  return nullptr;
}
const H265D_PPS* H265D_find_pps(const H265D_PPS* first, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; i < count; ++i)
    if (first[i].pic_parameter_set_id == id) return &first[i];
  return nullptr;
}

namespace {

// Reads one profile and level record, either part of which may be absent. Fields of an absent part
// keep the value they had, which is zero when the enclosing set was cleared first.
void ParseLayer(H265D_Reader* r, H265D_PTL_LAYER* l, bool profile, bool level) {
  if (profile) {
    l->profile_space = static_cast<uint8_t>(r->u(2));
    l->tier_flag = static_cast<uint8_t>(r->u(1));
    l->profile_idc = static_cast<uint8_t>(r->u(5));
    for (int j = 0; j < 32; ++j) l->profile_compatibility_flag[j] = static_cast<uint8_t>(r->u(1));
    l->progressive_source_flag = static_cast<uint8_t>(r->u(1));
    l->interlaced_source_flag = static_cast<uint8_t>(r->u(1));
    l->non_packed_constraint_flag = static_cast<uint8_t>(r->u(1));
    l->frame_only_constraint_flag = static_cast<uint8_t>(r->u(1));
    // The profile part has a fixed size of 88 bits: 8 for space, tier and idc, 32 compatibility
    // flags, 4 source flags and these 44. The level byte follows directly, so a wrong count here
    // would shift everything after it.
    r->skip(44);
  }
  if (level) l->level_idc = static_cast<uint8_t>(r->u(8));
}

// Entry 0 holds the general record and entry i holds the sub-layer below the top one, numbered i -
// 1. The top sub-layer is described by the general record, so sub_layers entries are enough.
void InterpretPtl(H265D_PTL* ptl, H265D_Reader* r, int sub_layers) {
  H265D_PTL_LAYER* g = &ptl->layer[0];
  g->profile_present_flag = 1;
  g->level_present_flag = 1;
  ParseLayer(r, g, true, true);
  // The stream lists the presence flags of all sub-layers before the first sub-layer record, hence
  // two separate loops.
  for (int i = 1; i < sub_layers; ++i) {
    ptl->layer[i].profile_present_flag = static_cast<uint8_t>(r->u(1));
    ptl->layer[i].level_present_flag = static_cast<uint8_t>(r->u(1));
  }
  // Padding fills the flag pairs up to eight, and is there only when at least one pair was coded.
  // With 3 sub-layers, 2 pairs take 4 bits and 2 * (9 - 3) = 12 bits are skipped, 16 in all.
  if (sub_layers >= 2) r->skip(2 * (9 - sub_layers));
  for (int i = 1; i < sub_layers; ++i) {
    ParseLayer(r, &ptl->layer[i], ptl->layer[i].profile_present_flag,
               ptl->layer[i].level_present_flag);
  }
}

// The values are dropped; the calls matter because they move the reader to the next field. The
// number of codes per entry depends on sub_pic, so that flag has to come from the same HRD header.
int32_t SubLayerHrd(H265D_Reader* r, uint32_t cpb_count, bool sub_pic) {
  for (uint32_t i = 0; i < cpb_count; ++i) {
    r->ue_long();
    r->ue_long();
    if (sub_pic) {
      r->ue_long();
      r->ue_long();
    }
    r->u(1);
  }
  return H265D_OK;
}

// Nothing is stored, but the syntax has to be followed exactly because the fields after the HRD in
// the VPS and the VUI are read from wherever this stops.
int32_t Hrd(H265D_Reader* r, bool common, int max_sub_layers_minus1) {
  bool nal = false, vcl = false, sub_pic = false;
  if (common) {
    nal = r->u(1);
    vcl = r->u(1);
    if (nal || vcl) {
      sub_pic = r->u(1);
      // Four sub-picture fields of 8, 5, 1 and 5 bits, 19 in total. The later skips cover two
      // 4-bit scales, one more 4-bit scale for sub-pictures, and three 5-bit delay lengths.
      if (sub_pic) r->skip(8 + 5 + 1 + 5);
      r->skip(8);
      if (sub_pic) r->skip(4);
      r->skip(15);
    }
  }
  for (int i = 0; i <= max_sub_layers_minus1; ++i) {
    const bool fixed_general = r->u(1);
    // A rate that is fixed in general is also fixed within the sequence, so the second flag is
    // coded only when the first is 0. Reading it in both cases would put the reader one bit off.
    const bool fixed_cvs = fixed_general ? true : r->u(1) != 0;
    bool low_delay = false;
    if (fixed_cvs) {
      r->ue_long();
    } else {
      low_delay = r->u(1);
    }
    // With low delay set no count is coded, and the value 0 stands for a single buffer entry.
    uint32_t cpb_cnt_minus1 = 0;
    if (!low_delay) cpb_cnt_minus1 = r->ue();
    // Limits the loops in SubLayerHrd to 32 entries, so a corrupt count cannot make them run for
    // billions of rounds.
    if (cpb_cnt_minus1 > 31) return kFail;
    if (nal) SubLayerHrd(r, cpb_cnt_minus1 + 1, sub_pic);
    if (vcl) SubLayerHrd(r, cpb_cnt_minus1 + 1, sub_pic);
  }
  return H265D_OK;
}

// Reads the VUI into the SPS. It uses max_sub_layers to walk the HRD, so SpsStart must have run
// before. Optional fields that are not coded keep the zero from the memset in H265D_parse_sps.
int32_t Vui(H265D_Reader* r, H265D_SPS* s) {
  if (r->u(1)) {
    const uint32_t idc = r->u(8);
    // Value 255 announces an explicit width and height. Other values index kSar, and those past
    // its 17 rows fall back to row 0, which gives 0:0. For example, idc 14 gives 4:3.
    if (idc == 255) {
      s->sar_width = static_cast<int32_t>(r->u(16));
      s->sar_height = static_cast<int32_t>(r->u(16));
    } else {
      const uint32_t i = idc < 17 ? idc : 0;
      s->sar_width = kSar[i][0];
      s->sar_height = kSar[i][1];
    }
  }
  s->overscan_info_present_flag = r->u(1);
  if (s->overscan_info_present_flag) s->overscan_appropriate_flag = r->u(1);
  s->video_signal_type_present_flag = r->u(1);
  if (s->video_signal_type_present_flag) {
    s->video_format = r->u(3);
    s->video_full_range_flag = r->u(1);
    s->colour_description_present_flag = r->u(1);
    if (s->colour_description_present_flag) {
      uint32_t cp = r->u(8), tc = r->u(8), mc = r->u(8);
      // Code 2 means unspecified in all three fields, so the values filtered out here reach the
      // caller as no information. Primaries 3 become 2, while primaries 9 stay 9.
      if (cp == 0 || cp == 3 || cp > 10) cp = 2;
      if (tc == 0 || tc == 3 || tc > 17) tc = 2;
      if (mc == 0 || mc > 10) mc = 2;
      s->colour_primaries = static_cast<uint8_t>(cp);
      s->transfer_characteristics = static_cast<uint8_t>(tc);
      s->matrix_coeffs = static_cast<uint8_t>(mc);
    }
  }
  s->chroma_loc_info_present_flag = r->u(1);
  if (s->chroma_loc_info_present_flag) {
    s->chroma_sample_loc_type_top_field = r->ue();
    s->chroma_sample_loc_type_bottom_field = r->ue();
  }
  s->neutral_chroma_indication_flag = r->u(1);
  s->field_seq_flag = r->u(1);
  s->frame_field_info_present_flag = r->u(1);
  s->default_display_window_flag = r->u(1);
  if (s->default_display_window_flag) {
    s->def_disp_win_left_offset = r->ue();
    s->def_disp_win_right_offset = r->ue();
    s->def_disp_win_top_offset = r->ue();
    s->def_disp_win_bottom_offset = r->ue();
  }
  s->vui_timing_info_present_flag = r->u(1);
  if (s->vui_timing_info_present_flag) {
    s->vui_num_units_in_tick = r->u(32);
    s->vui_time_scale = r->u(32);
    s->vui_poc_proportional_to_timing_flag = r->u(1);
    if (s->vui_poc_proportional_to_timing_flag) s->vui_num_ticks_poc_diff_one_minus1 = r->ue_long();
    s->vui_hrd_parameters_present_flag = r->u(1);
    if (s->vui_hrd_parameters_present_flag && Hrd(r, true, s->max_sub_layers - 1) != H265D_OK)
      return kFail;
  }
  s->bitstream_restriction_flag = r->u(1);
  if (s->bitstream_restriction_flag) {
    s->tiles_fixed_structure_flag = r->u(1);
    s->motion_vectors_over_pic_boundaries_flag = r->u(1);
    s->restricted_ref_pic_lists_flag = r->u(1);
    s->min_spatial_segmentation_idc = r->ue();
    s->max_bytes_per_pic_denom = r->ue();
    s->max_bits_per_min_cu_denom = r->ue();
    s->log2_max_mv_length_horizontal = r->ue();
    s->log2_max_mv_length_vertical = r->ue();
  }
  return H265D_OK;
}

// Steps shared by the SPS and its probe: everything up to the coding-block
// sizes.
template <typename T>
int32_t SpsStart(H265D_Reader* r, T* s, H265D_PTL* ptl) {
  // T is either the full SPS or the probe's summary; both have the field names used here. Fields
  // are stored as they are read, so after a failure the target is partly filled and must not be
  // used.
  s->video_parameter_set_id = static_cast<uint8_t>(r->u(4));
  if (s->video_parameter_set_id > 4) return kFail;
  const uint32_t msl = r->u(3);
  // Value 7 would mean eight sub-layers, while the syntax allows seven. The test comes before
  // InterpretPtl, which uses the count as the bound for its layer entries.
  if (msl == 7) return kFail;
  s->max_sub_layers = static_cast<uint8_t>(msl + 1);
  s->temporal_id_nesting_flag = static_cast<uint8_t>(r->u(1));
  InterpretPtl(ptl, r, s->max_sub_layers);
  const uint32_t id = r->ue();
  if (id > 4) return kFail;
  s->seq_parameter_set_id = static_cast<int32_t>(id);
  const uint32_t cf = r->ue();
  if (cf > 3) return kFail;
  s->chroma_format_idc = cf;
  if (cf == 3) s->separate_colour_plane_flag = static_cast<uint8_t>(r->u(1));
  // Each declarator is a full expression, so the width is read before the height. Two reads passed
  // as arguments to one call would have no such fixed order. The same holds for the other paired
  // reads here.
  const uint32_t w = r->ue_long(), h = r->ue_long();
  if (w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension) return kFail;
  s->pic_width = static_cast<int32_t>(w);
  s->pic_height = static_cast<int32_t>(h);
  s->conformance_window_flag = static_cast<uint8_t>(r->u(1));
  if (s->conformance_window_flag) {
    // Offsets are coded in chroma samples and stored in luma samples, hence the factor 2, which
    // fits the 4:2:0 format both callers insist on. With height 1088 and a coded bottom of 4, 8
    // rows are cut and 1080 remain. The 64-bit sums keep two large codes from wrapping around.
    const uint32_t l = r->ue(), rt = r->ue(), t = r->ue(), b = r->ue();
    if (uint64_t{l} + rt >= w / 2 + 1 || uint64_t{t} + b >= h / 2 + 1) return kFail;
    s->conf_win_left = static_cast<int32_t>(2 * l);
    s->conf_win_right = static_cast<int32_t>(2 * rt);
    s->conf_win_top = static_cast<int32_t>(2 * t);
    s->conf_win_bottom = static_cast<int32_t>(2 * b);
  }
  const uint32_t bdl = r->ue(), bdc = r->ue();
  // Stored before the 8-bit test, so the depths are filled in even when that test fails: a coded 2
  // leaves 10. The clamp keeps a huge code from overflowing the signed field.
  s->bit_depth_luma = static_cast<int32_t>(std::min<uint32_t>(bdl, 64) + 8);
  s->bit_depth_chroma = static_cast<int32_t>(std::min<uint32_t>(bdc, 64) + 8);
  if (bdl != 0 || bdc != 0) return kFail;  // 8-bit streams only
  // Gives a POC LSB length of 4 to 16 bits, which is later the width passed to u() for the
  // long-term entries.
  const uint32_t lsb = r->ue();
  if (lsb > 12) return kFail;
  s->log2_max_poc_lsb = static_cast<int32_t>(lsb + 4);
  s->sub_layer_ordering_info_present_flag = static_cast<uint8_t>(r->u(1));
  const int top = s->max_sub_layers - 1;
  // Without per-layer information the stream codes one triple, for the highest sub-layer. The loop
  // then runs once at index top, and the lower entries are copied from it afterwards.
  for (int i = s->sub_layer_ordering_info_present_flag ? 0 : top; i <= top; ++i) {
    const uint32_t dpb = r->ue() + 1;
    const uint32_t reorder = r->ue();
    const uint32_t latency = r->ue_long();
    if (dpb > 16) return kFail;
    uint32_t d = dpb;
    // A buffer too small for its own reorder depth is enlarged instead of refused. With dpb 3 and
    // reorder 4 the stored size is 5. The limit of 15 keeps the enlarged size within 16; in the
    // other case reorder is below dpb and so already in range.
    if (reorder >= dpb) {
      if (reorder > 15) return kFail;
      d = reorder + 1;
    }
    s->max_dec_pic_buffering[i] = static_cast<int32_t>(d);
    s->max_num_reorder_pics[i] = static_cast<int32_t>(reorder);
    // The code is one more than the value, so a coded 0 is stored as -1.
    s->max_latency_increase[i] = static_cast<int32_t>(latency) - 1;
  }
  if (!s->sub_layer_ordering_info_present_flag) {
    for (int i = 0; i < top; ++i) {
      s->max_dec_pic_buffering[i] = s->max_dec_pic_buffering[top];
      s->max_num_reorder_pics[i] = s->max_num_reorder_pics[top];
      s->max_latency_increase[i] = s->max_latency_increase[top];
    }
  }
  return H265D_OK;
}

// Writes the factor at coding position pos into a raster matrix. The two larger sizes are coded as
// 8x8 and upsampled by repetition. Position 1 is x = 0, y = 1: it fills f8[8], or entries 32, 33,
// 48 and 49 of the 16x16 matrix, or a 4x4 block starting at row 4 of the 32x32 one.
void PlaceFactor(H265D_SCALING_LIST* sl, int size_id, int m, int pos, uint8_t v) {
  if (size_id == 0) {
    const uint8_t s = H265D_DIAG4[pos];
    sl->f4[m][(s >> 4) * 4 + (s & 15)] = v;
    return;
  }
  const uint8_t s = H265D_DIAG8[pos];
  const int x = s & 15, y = s >> 4;
  if (size_id == 1) {
    sl->f8[m][y * 8 + x] = v;
  } else if (size_id == 2) {
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) sl->f16[m][(2 * y + j) * 16 + 2 * x + k] = v;
  } else {
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) sl->f32[m][(4 * y + j) * 32 + 4 * x + k] = v;
  }
}

uint8_t* Matrix(H265D_SCALING_LIST* sl, int size_id, int m) {
  switch (size_id) {
    case 0:
      return sl->f4[m];
    case 1:
      return sl->f8[m];
    case 2:
      return sl->f16[m];
    default:
      return sl->f32[m];
  }
}

// Gives 16, 64, 256 and 1024 bytes for size ids 0 to 3, matching the arrays that Matrix returns.
int MatrixBytes(int size_id) { return 16 << (2 * size_id); }

}  // namespace

// The 4x4 matrices are flat 16; the others come from the two tables, intra for the first three and
// inter for the rest. No DC step is needed, since position 0 already fills element 0.
void H265D_set_default_scaling_list_data(H265D_SCALING_LIST* sl) {
  std::memset(sl->f4, 16, sizeof(sl->f4));
  for (int m = 0; m < 6; ++m) {
    const uint8_t* d = m < 3 ? kDefault8Intra : kDefault8Inter;
    for (int i = 0; i < 64; ++i) {
      PlaceFactor(sl, 1, m, i, d[i]);
      PlaceFactor(sl, 2, m, i, d[i]);
      // There are only two 32x32 matrices, one intra and one inter, so m = 0 goes to index 0 and m
      // = 3 to index 1.
      if (m == 0 || m == 3) PlaceFactor(sl, 3, m / 3, i, d[i]);
    }
  }
}

void H265D_set_next_coeff(H265D_SCALING_LIST* sl, int size_id, int m, int pos, uint8_t v) {
  PlaceFactor(sl, size_id, m, pos, v);
}

// Reads the coded lists over matrices that must already hold the defaults: a matrix coded as
// default is simply left alone. Both callers therefore run H265D_set_default_scaling_list_data
// first.
int32_t H265D_scaling_list_data(H265D_SCALING_LIST* sl, H265D_Reader* r) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    const int matrices = size_id == 3 ? 2 : 6;
    for (int m = 0; m < matrices; ++m) {
      if (!r->u(1)) {
        const uint32_t delta = r->ue();
        if (delta == 0) continue;  // the default already stands
        // The source index m - delta has to be an earlier matrix of the same size, which is
        // already final at this point. Copying the whole raster matrix also carries over its DC
        // value, because that is kept in element 0.
        if (delta > static_cast<uint32_t>(m)) return kFail;
        std::memcpy(Matrix(sl, size_id, m), Matrix(sl, size_id, m - static_cast<int>(delta)),
                    MatrixBytes(size_id));
        continue;
      }
      // The first coefficient is predicted from 8, or from the DC value for the two larger sizes.
      // The allowed range of d gives a DC of 1 to 255, so it fits a byte and is never 0.
      int next = 8;
      int dc = -1;
      if (size_id > 1) {
        const int32_t d = r->se();
        if (d < -7 || d > 247) return kFail;
        next = d + 8;
        dc = next;
      }
      const int n = size_id == 0 ? 16 : 64;
      for (int i = 0; i < n; ++i) {
        const int32_t delta = r->se();
        if (delta < -128 || delta > 127) return kFail;
        // Coefficients are coded as differences modulo 256. From 250 a delta of 10 gives 4, and
        // from 8 a delta of -10 gives 254. Adding 256 keeps the sum from going negative, as delta
        // is at least -128.
        next = (next + delta + 256) % 256;
        H265D_set_next_coeff(sl, size_id, m, i, static_cast<uint8_t>(next));
      }
      // This has to follow the loop, which also writes element 0 when it repeats the first
      // coefficient. Only this single element takes the DC value; its repeated neighbours keep the
      // coefficient.
      if (dc >= 0) Matrix(sl, size_id, m)[0] = static_cast<uint8_t>(dc);
    }
  }
  return H265D_OK;
}

// Decodes one set, either from explicit differences or by shifting an earlier set. The result is
// built in a local and copied out at the end, so on failure *out and *max_delta_pocs are
// unchanged. Negatives come first, nearest picture first, followed by the other entries.
int32_t H265D_decode_short_term_rps(const H265D_SPS* sps, uint32_t* max_delta_pocs,
                                    H265D_ST_RPS* out, int32_t idx, H265D_Reader* r,
                                    bool slice_header) {
  bool pred = false;
  // The first set has nothing to predict from, so its flag is not coded. While the SPS is parsed,
  // num_short_term_ref_pic_sets must already hold the full count, or the flag would not be read
  // for later sets.
  if (idx != 0 && sps->num_short_term_ref_pic_sets > 0) pred = r->u(1);
  H265D_ST_RPS rps{};
  if (pred) {
    int32_t ref_idx = idx - 1;
    if (slice_header) {
      const uint32_t d = r->ue();
      // A slice counts back from the end of the SPS list: with 5 sets and d = 0 the reference is
      // set 4. The SPS holds at most 64 sets, so the clamp to 64 still makes any larger d come out
      // negative and fail.
      ref_idx =
          sps->num_short_term_ref_pic_sets - static_cast<int32_t>(std::min<uint32_t>(d, 64) + 1);
      if (ref_idx < 0) return kFail;
    }
    const H265D_ST_RPS& ref = sps->st_rps[ref_idx];
    const int32_t sign = static_cast<int32_t>(r->u(1));
    const uint32_t abs_minus1 = r->ue();
    if (abs_minus1 > 32767) return kFail;
    const int32_t delta_rps = (1 - 2 * sign) * static_cast<int32_t>(abs_minus1 + 1);
    int n = 0;
    // Runs one step past the reference set's entries. The extra step, with offset 0, stands for
    // the picture that the reference set belongs to, so it contributes delta_rps itself.
    for (int j = 0; j <= ref.num_delta_pocs; ++j) {
      const bool used = r->u(1);
      const bool use_delta = used ? true : r->u(1) != 0;
      if (!use_delta) continue;
      // Tested before the write, which holds the arrays to 32 entries.
      if (n >= 32) return kFail;
      rps.delta_poc[n] = delta_rps + (j < ref.num_delta_pocs ? ref.delta_poc[j] : 0);
      rps.used[n] = used;
      n++;
    }
    // Ascending by delta POC (stable), then the negatives nearest first.
    for (int i = 1; i < n; ++i) {
      const int32_t d = rps.delta_poc[i];
      const uint8_t u = rps.used[i];
      // Insertion sort moving the POC offset and its used flag together, so that each flag stays
      // with its picture.
      int k = i - 1;
      while (k >= 0 && rps.delta_poc[k] > d) {
        rps.delta_poc[k + 1] = rps.delta_poc[k];
        rps.used[k + 1] = rps.used[k];
        k--;
      }
      rps.delta_poc[k + 1] = d;
      rps.used[k + 1] = u;
    }
    int neg = 0;
    while (neg < n && rps.delta_poc[neg] < 0) neg++;
    // Turns ascending negatives into nearest first. A reference of -1, -3, 2 with delta_rps -1 and
    // all entries kept gives -2, -4, 1 and -1; sorted that is -4, -2, -1, 1, and after the
    // reversal -1, -2, -4, 1.
    std::reverse(rps.delta_poc, rps.delta_poc + neg);
    std::reverse(rps.used, rps.used + neg);
    rps.num_negative = neg;
    rps.num_delta_pocs = n;
  } else {
    const uint32_t neg = r->ue(), pos = r->ue();
    if (uint64_t{neg} + pos >
            static_cast<uint32_t>(sps->max_dec_pic_buffering[sps->max_sub_layers - 1]) ||
        pos > 15 || neg > 16)
      return kFail;
    int32_t poc = 0;
    for (uint32_t i = 0; i < neg; ++i) {
      const uint32_t d = r->ue();
      if (d > 32767) return kFail;
      // Each code is the gap to the previous picture less one, so the offsets accumulate: codes 0
      // and 1 give -1 and -3. The positive side restarts from 0 and is stored right after the
      // negatives.
      poc -= static_cast<int32_t>(d + 1);
      rps.delta_poc[i] = poc;
      rps.used[i] = static_cast<uint8_t>(r->u(1));
    }
    poc = 0;
    for (uint32_t i = 0; i < pos; ++i) {
      const uint32_t d = r->ue();
      if (d > 32767) return kFail;
      poc += static_cast<int32_t>(d + 1);
      rps.delta_poc[neg + i] = poc;
      rps.used[neg + i] = static_cast<uint8_t>(r->u(1));
    }
    rps.num_negative = static_cast<int32_t>(neg);
    rps.num_delta_pocs = static_cast<int32_t>(neg + pos);
  }
  // A running maximum over the sets decoded through the same counter, not the size of this set.
  // H265D_parse_sps resets it before its loop.
  if (static_cast<uint32_t>(rps.num_delta_pocs) > *max_delta_pocs)
    *max_delta_pocs = static_cast<uint32_t>(rps.num_delta_pocs);
  *out = rps;
  return H265D_OK;
}

// Clears the target first, because optional fields are written only when coded and the store
// reuses one scratch slot for each SPS. On failure the target holds a partial parse.
int32_t H265D_parse_sps(H265D_Reader* r, H265D_SPS* s) {
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  int32_t res = SpsStart(r, s, &s->ptl);
  if (res != H265D_OK) return res;
  if (s->chroma_format_idc != 1 || s->separate_colour_plane_flag) return H265D_ERR_UNSUPPORTED;
  const uint32_t min_cb = r->ue() + 3, diff_cb = r->ue();
  const uint32_t min_tb = r->ue() + 2, diff_tb = r->ue();
  const uint32_t depth_inter = r->ue(), depth_intra = r->ue();
  // Keeps the CTB at no more than 64 and transform blocks at no more than 32, with the smallest
  // transform block smaller than the smallest coding block. The shifts in the derived values rely
  // on these limits.
  if (min_tb >= min_cb || min_cb > 6 || min_tb > 5 || min_cb + diff_cb > 6 || min_tb + diff_tb > 5)
    return kFail;
  s->log2_min_cb = static_cast<int32_t>(min_cb);
  s->log2_diff_max_min_cb = static_cast<int32_t>(diff_cb);
  s->log2_min_tb = static_cast<int32_t>(min_tb);
  s->log2_max_tb = static_cast<int32_t>(min_tb + diff_tb);
  // The clamp only makes the cast harmless. The real limit depends on the CTB and transform sizes
  // and is applied near the end.
  s->max_transform_hierarchy_depth_inter =
      static_cast<int32_t>(std::min<uint32_t>(depth_inter, 64));
  s->max_transform_hierarchy_depth_intra =
      static_cast<int32_t>(std::min<uint32_t>(depth_intra, 64));
  s->scaling_list_enabled_flag = static_cast<uint8_t>(r->u(1));
  if (s->scaling_list_enabled_flag) {
    // Needed even when no list data follows, because an enabled scaling list without data means
    // the defaults.
    H265D_set_default_scaling_list_data(&s->scaling);
    s->sps_scaling_list_data_present_flag = static_cast<uint8_t>(r->u(1));
    if (s->sps_scaling_list_data_present_flag) {
      res = H265D_scaling_list_data(&s->scaling, r);
      if (res != H265D_OK) return res;
    }
  }
  s->amp_enabled_flag = static_cast<uint8_t>(r->u(1));
  s->sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(r->u(1));
  s->pcm_enabled_flag = static_cast<uint8_t>(r->u(1));
  if (s->pcm_enabled_flag) {
    s->pcm_bit_depth_luma = static_cast<uint8_t>(r->u(4) + 1);
    s->pcm_bit_depth_chroma = static_cast<uint8_t>(r->u(4) + 1);
    if (s->pcm_bit_depth_luma > s->bit_depth_luma || s->pcm_bit_depth_chroma > s->bit_depth_chroma)
      return kFail;
    const uint32_t lo = r->ue() + 3, diff = r->ue();
    if (lo < 3 || lo > 5 || lo + diff > 5) return kFail;
    s->log2_min_pcm_cb = static_cast<int32_t>(lo);
    s->log2_max_pcm_cb = static_cast<int32_t>(lo + diff);
    s->pcm_loop_filter_disabled_flag = static_cast<uint8_t>(r->u(1));
  }
  const uint32_t nsets = r->ue();
  if (nsets > 64) return kFail;
  s->num_short_term_ref_pic_sets = static_cast<int32_t>(nsets);
  s->max_delta_pocs = 0;
  // The sets go in by rising index, since each one may be predicted from the one just before it.
  for (uint32_t i = 0; i < nsets; ++i) {
    res = H265D_decode_short_term_rps(s, &s->max_delta_pocs, &s->st_rps[i], static_cast<int32_t>(i),
                                      r, false);
    if (res != H265D_OK) return res;
  }
  s->long_term_ref_pics_present_flag = static_cast<uint8_t>(r->u(1));
  if (s->long_term_ref_pics_present_flag) {
    const uint32_t n = r->ue();
    if (n > 32) return kFail;
    s->num_long_term_ref_pics_sps = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
      s->lt_ref_pic_poc_lsb_sps[i] = static_cast<int32_t>(r->u(s->log2_max_poc_lsb));
      s->used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(r->u(1));
    }
    if (n + s->max_delta_pocs > 18) return kFail;
  }
  s->sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(r->u(1));
  s->strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(r->u(1));
  s->vui_parameters_present_flag = static_cast<uint8_t>(r->u(1));
  if (s->vui_parameters_present_flag && Vui(r, s) != H265D_OK) return kFail;
  s->sps_extension_present_flag = static_cast<uint8_t>(r->u(1));
  if (s->sps_extension_present_flag) {
    s->sps_range_extension_flag = static_cast<uint8_t>(r->u(1));
    s->sps_multilayer_extension_flag = static_cast<uint8_t>(r->u(1));
    s->sps_3d_extension_flag = static_cast<uint8_t>(r->u(1));
    s->sps_extension_5bits = static_cast<uint8_t>(r->u(5));
    // The range extension has nine flags: three with their own fields and six read together. The
    // other extension flags are stored but their payload is not read, so parsing ends here for
    // them.
    if (s->sps_range_extension_flag) {
      s->transform_skip_rotation_enabled_flag = static_cast<uint8_t>(r->u(1));
      s->transform_skip_context_enabled_flag = static_cast<uint8_t>(r->u(1));
      s->implicit_rdpcm_enabled_flag = static_cast<uint8_t>(r->u(1));
      // The other range-extension tools change decoding as much: none is
      // implemented, so a stream that turns any on is refused.
      const uint32_t rest = r->u(6);
      if (s->transform_skip_rotation_enabled_flag || s->transform_skip_context_enabled_flag ||
          s->implicit_rdpcm_enabled_flag || rest != 0)
        return H265D_ERR_UNSUPPORTED;
    }
  }
  // Derived values.
  s->log2_ctb = s->log2_min_cb + s->log2_diff_max_min_cb;
  s->log2_min_cb_minus1 = s->log2_min_cb - 1;
  const int32_t ctb = 1 << s->log2_ctb;
  // Rounded up, so a partly covered CTB at the right or bottom edge counts as a whole one. A
  // height of 1088 with 64x64 CTBs gives (1088 + 63) >> 6 = 17 rows. The smaller block counts use
  // a plain shift, which is exact once the multiple-of-minimum-block test below has passed.
  s->ctb_width = (s->pic_width + ctb - 1) >> s->log2_ctb;
  s->ctb_height = (s->pic_height + ctb - 1) >> s->log2_ctb;
  s->ctb_count = s->ctb_width * s->ctb_height;
  s->min_cb_width = s->pic_width >> s->log2_min_cb;
  s->min_cb_height = s->pic_height >> s->log2_min_cb;
  s->min_tb_width = s->pic_width >> s->log2_min_tb;
  s->min_tb_height = s->pic_height >> s->log2_min_tb;
  s->half_min_cb_width = s->pic_width >> (s->log2_min_cb - 1);
  s->half_min_cb_height = s->pic_height >> (s->log2_min_cb - 1);
  s->qp_bd_offset_y = 6 * s->bit_depth_luma - 48;
  // An 8x8 CTB passes the earlier size test with a minimum coding block of 8 and no difference,
  // and is refused here.
  if (s->log2_ctb > 6 || s->log2_ctb < 4) return kFail;
  if ((s->pic_width & ((1 << s->log2_min_cb) - 1)) || (s->pic_height & ((1 << s->log2_min_cb) - 1)))
    return kFail;
  // A transform tree cannot be split more often than the steps from CTB to smallest transform
  // block. With log2 sizes 6 and 2 the depth may be at most 4.
  if (static_cast<uint32_t>(s->max_transform_hierarchy_depth_inter) >
          static_cast<uint32_t>(s->log2_ctb - s->log2_min_tb) ||
      static_cast<uint32_t>(s->max_transform_hierarchy_depth_intra) >
          static_cast<uint32_t>(s->log2_ctb - s->log2_min_tb))
    return kFail;
  if (s->log2_max_tb > std::min(s->log2_ctb, 5)) return kFail;
  return H265D_OK;
}

// Reads only as far as the smallest transform size. The summary is not cleared here, and
// separate_colour_plane_flag is written only for format 3 but tested for every format, so the
// caller has to pass it initialised. Block sizes are clamped, not checked against limits.
int32_t H265D_parse_sps_pre(H265D_Reader* r, H265D_SPS_SUMMARY* sum) {
  const int32_t res = SpsStart(r, sum, &sum->ptl);
  if (res != H265D_OK) return res;
  if (sum->chroma_format_idc != 1 || sum->separate_colour_plane_flag) return kFail;
  sum->log2_min_cb = static_cast<int32_t>(std::min<uint32_t>(r->ue(), 64) + 3);
  sum->log2_diff_max_min_cb = static_cast<int32_t>(std::min<uint32_t>(r->ue(), 64));
  sum->log2_min_tb = static_cast<int32_t>(std::min<uint32_t>(r->ue(), 64) + 2);
  return H265D_OK;
}

int32_t H265D_process_vps_nalu(H265D_Reader* r, H265D_PARAM_STORE* store) {
  // The set is parsed into the spare slot behind the live ones, so a broken VPS cannot damage a
  // stored one. It is copied into a live slot only after the parse has succeeded.
  H265D_VPS* v = &store->vps[kMaxParamSets];
  std::memset(static_cast<void*>(v), 0, sizeof(*v));
  v->video_parameter_set_id = static_cast<uint8_t>(r->u(4));
  if (v->video_parameter_set_id > 4) return kFail;
  r->skip(2);
  const uint32_t layers = r->u(6);
  if (layers == 63) return kFail;
  v->max_layers = static_cast<int32_t>(layers + 1);
  v->max_sub_layers = static_cast<int32_t>(r->u(3) + 1);
  if (v->max_sub_layers > 7) return kFail;
  v->temporal_id_nesting_flag = static_cast<uint8_t>(r->u(1));
  r->skip(16);
  InterpretPtl(&v->ptl, r, v->max_sub_layers);
  v->sub_layer_ordering_info_present_flag = static_cast<int32_t>(r->u(1));
  const int top = v->max_sub_layers - 1;
  for (int i = v->sub_layer_ordering_info_present_flag ? 0 : top; i <= top; ++i) {
    v->max_dec_pic_buffering[i] = static_cast<int32_t>(r->ue() + 1);
    v->max_num_reorder_pics[i] = static_cast<int32_t>(r->ue());
    v->max_latency_increase[i] = static_cast<int32_t>(r->ue_long()) - 1;
  }
  if (!v->sub_layer_ordering_info_present_flag) {
    for (int i = 0; i < top; ++i) {
      v->max_dec_pic_buffering[i] = v->max_dec_pic_buffering[top];
      v->max_num_reorder_pics[i] = v->max_num_reorder_pics[top];
      v->max_latency_increase[i] = v->max_latency_increase[top];
    }
  }
  v->max_layer_id = static_cast<uint8_t>(r->u(6));
  const uint32_t sets = r->ue();
  if (sets > 1023) return kFail;
  v->num_layer_sets = static_cast<int32_t>(sets + 1);
  // Layer set 0 is implied and not coded, so the count starts at 1. Each coded set has one flag
  // per layer id from 0 to max_layer_id.
  for (uint32_t i = 1; i <= sets; ++i) r->skip(v->max_layer_id + 1u);
  v->timing_info_present_flag = static_cast<uint8_t>(r->u(1));
  if (v->timing_info_present_flag) {
    v->num_units_in_tick = r->u(32);
    v->time_scale = r->u(32);
    v->poc_proportional_to_timing_flag = static_cast<uint8_t>(r->u(1));
    if (v->poc_proportional_to_timing_flag)
      v->num_ticks_poc_diff_one = static_cast<int32_t>(r->ue_long() + 1);
    const uint32_t n = r->ue();
    if (n > static_cast<uint32_t>(v->num_layer_sets)) return kFail;
    v->num_hrd_parameters = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
      r->ue();
      const bool cprms = i == 0 ? true : r->u(1) != 0;
      if (Hrd(r, cprms, top) != H265D_OK) return kFail;
    }
  }
  v->extension_flag = static_cast<uint8_t>(r->u(1));
  // A known id is overwritten in its slot, which keeps ids unique and the count unchanged. A new
  // id is appended, and fails when the store is full. Either way generation goes up, marking that
  // the stored sets changed.
  for (uint32_t i = 0; i < store->vps_count; ++i) {
    if (store->vps[i].video_parameter_set_id == v->video_parameter_set_id) {
      store->vps[i] = *v;
      store->generation++;
      return H265D_OK;
    }
  }
  if (store->vps_count >= kMaxParamSets) return kFail;
  store->vps[store->vps_count++] = *v;
  store->generation++;
  return H265D_OK;
}

// Parses into the spare slot like the VPS, then applies two further gates. An SPS whose VPS is
// missing is ignored with H265D_OK, so that return does not prove it was stored. A null limits
// pointer accepts any size.
int32_t H265D_process_sps_nalu(H265D_Reader* r, H265D_PARAM_STORE* store,
                               const H265D_PIC_LIMITS* limits) {
  H265D_SPS* s = &store->sps[kMaxParamSets];
  const int32_t res = H265D_parse_sps(r, s);
  if (res != H265D_OK) return res;
  if (H265D_find_vps(store->vps, store->vps_count, s->video_parameter_set_id) == nullptr)
    return H265D_OK;  // dropped: its VPS is not known
  if (limits != nullptr) {
    // Once limits are given, picture and CTB size must match them exactly; a smaller picture is
    // refused too.
    if (s->pic_width != limits->width || s->pic_height != limits->height) return kFail;
    if (s->log2_ctb != limits->log2_ctb) return kFail;
  }
  for (uint32_t i = 0; i < store->sps_count; ++i) {
    if (store->sps[i].seq_parameter_set_id == s->seq_parameter_set_id) {
      std::memcpy(static_cast<void*>(&store->sps[i]), s, sizeof(*s));
      store->generation++;
      return H265D_OK;
    }
  }
  if (store->sps_count >= kMaxParamSets) return kFail;
  std::memcpy(static_cast<void*>(&store->sps[store->sps_count++]), s, sizeof(*s));
  store->generation++;
  return H265D_OK;
}

// Room for three tables of max_ctbs + 1 entries, the extra one being the end marker, and one entry
// per tile. With 510 CTBs and 20 tiles this is (3 * 511 + 20) * 4 = 6212 bytes. The layout has to
// agree with H265D_PPS_PlaceTables.
uint64_t H265D_PPS_TableBytes(const H265D_PIC_LIMITS& l) {
  const uint64_t n = static_cast<uint64_t>(l.max_ctbs) + 1;
  return (3 * n + static_cast<uint64_t>(l.max_tiles)) * sizeof(int32_t);
}

// Only sets pointers into mem, so the block must be aligned for int32_t, hold
// H265D_PPS_TableBytes(l) bytes and outlive the PPS. Each PPS needs its own block, since the
// tables are copied between slots by content.
void H265D_PPS_PlaceTables(H265D_PPS* pps, uint8_t* mem, const H265D_PIC_LIMITS& l) {
  auto* p = reinterpret_cast<int32_t*>(mem);
  const int32_t n = l.max_ctbs + 1;
  pps->ctb_addr_rs_to_ts = p;
  pps->ctb_addr_ts_to_rs = p + n;
  pps->tile_id = p + 2 * n;
  pps->tile_start = p + 3 * n;
}

// The struct copy would replace the target's table pointers with the source's and leave two slots
// sharing one block. They are therefore saved first and put back, and the contents are copied
// separately. The target's tables must be at least as large as the source's used part.
void H265D_memcpy_pps(H265D_PPS* dst, const H265D_PPS* src) {
  int32_t* t[4] = {dst->ctb_addr_rs_to_ts, dst->ctb_addr_ts_to_rs, dst->tile_id, dst->tile_start};
  const int32_t ctbs = src->table_ctbs;
  std::memcpy(static_cast<void*>(dst), src, sizeof(*dst));
  dst->ctb_addr_rs_to_ts = t[0];
  dst->ctb_addr_ts_to_rs = t[1];
  dst->tile_id = t[2];
  dst->tile_start = t[3];
  // When either side has no tables, the plain fields alone are copied.
  if (src->ctb_addr_rs_to_ts == nullptr || t[0] == nullptr) return;
  std::memcpy(t[0], src->ctb_addr_rs_to_ts, (ctbs + 1) * sizeof(int32_t));
  std::memcpy(t[1], src->ctb_addr_ts_to_rs, (ctbs + 1) * sizeof(int32_t));
  std::memcpy(t[2], src->tile_id, (ctbs + 1) * sizeof(int32_t));
  std::memcpy(t[3], src->tile_start, src->num_tile_columns * src->num_tile_rows * sizeof(int32_t));
}

namespace {

// The PPS from dependent_slice_segments_enabled_flag to the tile counts,
// shared with the probe (sps null: no SPS to check against).
int32_t PpsFirstPart(H265D_Reader* r, H265D_PPS* p, const H265D_SPS* sps) {
  p->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->output_flag_present_flag = static_cast<uint8_t>(r->u(1));
  p->num_extra_slice_header_bits = static_cast<uint8_t>(r->u(3));
  p->sign_data_hiding_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->cabac_init_present_flag = static_cast<uint8_t>(r->u(1));
  const uint32_t l0 = r->ue(), l1 = r->ue();
  if (l0 > 14 || l1 > 14) return kFail;
  p->num_ref_idx_l0_default_active = static_cast<uint8_t>(l0 + 1);
  p->num_ref_idx_l1_default_active = static_cast<uint8_t>(l1 + 1);
  p->init_qp_minus26 = r->se();
  // The lower end, -26, gives a start QP of 0, which is right for the 8-bit streams accepted here.
  if (p->init_qp_minus26 < -26 || p->init_qp_minus26 > 25) return kFail;
  p->constrained_intra_pred_flag = static_cast<uint8_t>(r->u(1));
  p->transform_skip_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->cu_qp_delta_enabled_flag = static_cast<uint8_t>(r->u(1));
  if (p->cu_qp_delta_enabled_flag) {
    const uint32_t d = r->ue();
    // Without an SPS the limit is 3, the largest step possible between a 64x64 CTB and an 8x8
    // coding block.
    if (d > (sps ? static_cast<uint32_t>(sps->log2_diff_max_min_cb) : 3u)) return kFail;
    p->diff_cu_qp_delta_depth = static_cast<int32_t>(d);
  }
  // With log2_ctb 6 and depth 2 the QP group is 16x16, stored as 4. When QP deltas are off the
  // depth is still 0 from the cleared struct, so the group is a whole CTB.
  if (sps) p->log2_min_cu_qp_delta_size = sps->log2_ctb - p->diff_cu_qp_delta_depth;
  p->cb_qp_offset = r->se();
  p->cr_qp_offset = r->se();
  if (p->cb_qp_offset < -12 || p->cb_qp_offset > 12 || p->cr_qp_offset < -12 ||
      p->cr_qp_offset > 12)
    return kFail;
  p->pps_slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(r->u(1));
  p->weighted_pred_flag = static_cast<uint8_t>(r->u(1));
  p->weighted_bipred_flag = static_cast<uint8_t>(r->u(1));
  p->transquant_bypass_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->tiles_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->entropy_coding_sync_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->num_tile_columns = p->num_tile_rows = 1;
  if (p->tiles_enabled_flag) {
    const uint32_t c = r->ue() + 1, rows = r->ue() + 1;
    // The tests against 1 catch a code so large that adding one wraps to 0. The SPS test then
    // makes sure there is at least one CTB column and row for each tile.
    if (c < 1 || c > kMaxTileCols || rows < 1 || rows > kMaxTileRows) return kFail;
    if (sps &&
        (static_cast<int32_t>(c) > sps->ctb_width || static_cast<int32_t>(rows) > sps->ctb_height))
      return kFail;
    p->num_tile_columns = static_cast<int32_t>(c);
    p->num_tile_rows = static_cast<int32_t>(rows);
  }
  return H265D_OK;
}

}  // namespace

// Probe for the tile column count that needs no SPS. The two ids are read to move the reader
// forward and are not range checked. *tile_columns is written only on success.
int32_t H265D_IP_ParsePPS(H265D_Reader* r, int32_t* tile_columns) {
  H265D_PPS p{};
  p.pic_parameter_set_id = r->ue();
  p.seq_parameter_set_id = r->ue();
  const int32_t res = PpsFirstPart(r, &p, nullptr);
  if (res != H265D_OK) return res;
  *tile_columns = p.num_tile_columns;
  return H265D_OK;
}

int32_t H265D_process_pps_nalu(H265D_Reader* r, H265D_PARAM_STORE* store,
                               const H265D_PIC_LIMITS* limits) {
  H265D_PPS* p = &store->pps[kMaxParamSets];
  // The spare slot keeps its table memory between calls, so the pointers are saved across the
  // memset. Without this the tables would be lost after the first PPS.
  int32_t* tables[4] = {p->ctb_addr_rs_to_ts, p->ctb_addr_ts_to_rs, p->tile_id, p->tile_start};
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  p->ctb_addr_rs_to_ts = tables[0];
  p->ctb_addr_ts_to_rs = tables[1];
  p->tile_id = tables[2];
  p->tile_start = tables[3];
  const uint32_t id = r->ue(), sps_id = r->ue();
  if (id > 4 || sps_id > 4) return kFail;
  const H265D_SPS* sps = H265D_find_sps(store->sps, store->sps_count, sps_id);
  // The tile layout, QP group size and several limits come from the SPS, so a PPS cannot be parsed
  // before it. Such a PPS is ignored with H265D_OK and has to be sent again after its SPS.
  if (sps == nullptr) return H265D_OK;  // dropped: its SPS is not known
  p->pic_parameter_set_id = id;
  p->seq_parameter_set_id = sps_id;
  const int32_t first = PpsFirstPart(r, p, sps);
  if (first != H265D_OK) return first;
  const int32_t W = sps->ctb_width, H = sps->ctb_height;
  // These values stand when tiles are off. The uniform branch below then yields one column and one
  // row covering the whole picture.
  p->uniform_spacing_flag = 1;
  p->loop_filter_across_tiles_enabled_flag = 1;
  if (p->tiles_enabled_flag) {
    p->uniform_spacing_flag = static_cast<uint8_t>(r->u(1));
    if (!p->uniform_spacing_flag) {
      int32_t sum = 0;
      for (int i = 0; i + 1 < p->num_tile_columns; ++i) {
        const uint32_t w = r->ue() + 1;
        // Using >= leaves at least one CTB for the last column, whose width is not coded but is
        // the remainder. With W = 30 and coded widths 10 and 12, the last column gets 8. The first
        // test comes before the cast, so the signed sum cannot overflow.
        if (w > static_cast<uint32_t>(W) || sum + static_cast<int32_t>(w) >= W) return kFail;
        p->col_width[i] = static_cast<int32_t>(w);
        sum += p->col_width[i];
      }
      p->col_width[p->num_tile_columns - 1] = W - sum;
      sum = 0;
      for (int i = 0; i + 1 < p->num_tile_rows; ++i) {
        const uint32_t h = r->ue() + 1;
        if (h > static_cast<uint32_t>(H) || sum + static_cast<int32_t>(h) >= H) return kFail;
        p->row_height[i] = static_cast<int32_t>(h);
        sum += p->row_height[i];
      }
      p->row_height[p->num_tile_rows - 1] = H - sum;
    }
    p->loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(r->u(1));
  }
  if (p->uniform_spacing_flag) {
    // Taking differences of rounded-down boundaries makes the widths add up to W exactly. For W =
    // 17 and 3 columns the boundaries are 5, 11 and 17, so the widths are 5, 6 and 6.
    for (int i = 0; i < p->num_tile_columns; ++i)
      p->col_width[i] = ((i + 1) * W) / p->num_tile_columns - (i * W) / p->num_tile_columns;
    for (int i = 0; i < p->num_tile_rows; ++i)
      p->row_height[i] = ((i + 1) * H) / p->num_tile_rows - (i * H) / p->num_tile_rows;
  }
  p->pps_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(r->u(1));
  p->deblocking_filter_control_present_flag = static_cast<uint8_t>(r->u(1));
  if (p->deblocking_filter_control_present_flag) {
    p->deblocking_filter_override_enabled_flag = static_cast<uint8_t>(r->u(1));
    p->pps_deblocking_filter_disabled_flag = static_cast<uint8_t>(r->u(1));
    if (!p->pps_deblocking_filter_disabled_flag) {
      const int32_t beta = r->se(), tc = r->se();
      if (beta < -6 || beta > 6 || tc < -6 || tc > 6) return kFail;
      // Coded in half units, so the stored offsets run from -12 to 12 in even steps.
      p->beta_offset = 2 * beta;
      p->tc_offset = 2 * tc;
    }
  }
  p->pps_scaling_list_data_present_flag = static_cast<uint8_t>(r->u(1));
  if (p->pps_scaling_list_data_present_flag) {
    // A PPS may replace the SPS lists but cannot switch scaling on by itself.
    if (!sps->scaling_list_enabled_flag) return kFail;
    H265D_set_default_scaling_list_data(&p->scaling);
    const int32_t res = H265D_scaling_list_data(&p->scaling, r);
    if (res != H265D_OK) return res;
  }
  p->lists_modification_present_flag = static_cast<uint8_t>(r->u(1));
  const uint32_t pml = r->ue() + 2;
  if (pml > static_cast<uint32_t>(sps->log2_ctb)) return kFail;
  p->log2_parallel_merge_level = static_cast<int32_t>(pml);
  p->slice_segment_header_extension_present_flag = static_cast<uint8_t>(r->u(1));
  p->pps_extension_present_flag = static_cast<uint8_t>(r->u(1));

  // Tile descriptors and the scan tables of the picture.
  p->col_bd[0] = p->row_bd[0] = 0;
  // Boundaries have one entry more than there are tiles in that direction. The last equals W or H,
  // which lets the loops below use entry i + 1 as an end.
  for (int i = 0; i < p->num_tile_columns; ++i) p->col_bd[i + 1] = p->col_bd[i] + p->col_width[i];
  for (int i = 0; i < p->num_tile_rows; ++i) p->row_bd[i + 1] = p->row_bd[i] + p->row_height[i];
  for (int j = 0; j < p->num_tile_rows; ++j) {
    for (int i = 0; i < p->num_tile_columns; ++i) {
      H265D_TILE_DESC& d = p->tiles[j * p->num_tile_columns + i];
      d.col_start = static_cast<uint8_t>(std::min(p->col_bd[i], 255));
      d.row_start = static_cast<uint8_t>(std::min(p->row_bd[j], 255));
      d.col_width = static_cast<uint16_t>(p->col_width[i]);
      d.row_height = static_cast<uint16_t>(p->row_height[j]);
    }
  }
  const int32_t n = W * H;
  // The tables are built only when the slot has memory and the picture fits it. Otherwise
  // table_ctbs stays 0 from the memset.
  if (p->ctb_addr_rs_to_ts != nullptr && limits != nullptr && n <= limits->max_ctbs) {
    p->table_ctbs = n;
    for (int32_t rs = 0; rs < n; ++rs) {
      const int32_t x = rs % W, y = rs / W;
      int tx = 0, ty = 0;
      while (tx + 1 < p->num_tile_columns && x >= p->col_bd[tx + 1]) tx++;
      while (ty + 1 < p->num_tile_rows && y >= p->row_bd[ty + 1]) ty++;
      int32_t v = 0;
      // The tile-scan address is the CTBs in tiles to the left in this tile row, plus all full
      // tile rows above, plus the raster position inside the tile. In a 4x2 picture with two
      // columns of width 2, raster 2 maps to 4 and raster 4 to 2.
      for (int i = 0; i < tx; ++i) v += p->row_height[ty] * p->col_width[i];
      for (int j = 0; j < ty; ++j) v += W * p->row_height[j];
      v += (y - p->row_bd[ty]) * p->col_width[tx] + x - p->col_bd[tx];
      p->ctb_addr_rs_to_ts[rs] = v;
      p->ctb_addr_ts_to_rs[v] = rs;
    }
    // The entry past the end maps to itself, so looking up the address after the last CTB stays
    // within the table.
    p->ctb_addr_rs_to_ts[n] = n;
    p->ctb_addr_ts_to_rs[n] = n;
    int tile = 0;
    for (int j = 0; j < p->num_tile_rows; ++j) {
      for (int i = 0; i < p->num_tile_columns; ++i, ++tile) {
        // tile_id is indexed by tile-scan address, so rs_to_ts must be complete before this loop.
        // tile_start instead holds the raster address of the tile's first CTB.
        for (int y = p->row_bd[j]; y < p->row_bd[j + 1]; ++y)
          for (int x = p->col_bd[i]; x < p->col_bd[i + 1]; ++x)
            p->tile_id[p->ctb_addr_rs_to_ts[y * W + x]] = tile;
        p->tile_start[tile] = p->col_bd[i] + p->row_bd[j] * W;
      }
    }
    // No real tile has this id, so comparing the last CTB with the one after it shows a tile
    // change.
    p->tile_id[n] = -1;
  }
  // Store through the copy that keeps each slot's own tables.
  for (uint32_t i = 0; i < store->pps_count; ++i) {
    if (store->pps[i].pic_parameter_set_id == id) {
      H265D_memcpy_pps(&store->pps[i], p);
      store->generation++;
      return H265D_OK;
    }
  }
  // Reached only for a new id; replacing a known one works even when the store is full.
  if (store->pps_count >= kMaxParamSets) return kFail;
  H265D_memcpy_pps(&store->pps[store->pps_count++], p);
  store->generation++;
  return H265D_OK;
}
