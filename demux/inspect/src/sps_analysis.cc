// Sequence parameter set analysis for the session description reader: the
// H.264 picture size in macroblocks (no field doubling, no cropping) and the
// VUI timing of H.264 and H.265.
#include <string.h>

#include <algorithm>

#include "avc_profiles.h"
#include "vek_bit_vector.h"

namespace {

// Reads H.264 and H.265 sequence parameter sets bit by bit to reach a few values near their end.
// vek_analyze_seq_parameter_set_data strips the emulation prevention bytes, sets a VekBitVector on
// the result and hands it to the analyser of the codec, which finishes in analyze_vui_parameters
// if the set has VUI data. The shared state is the reader's position: most fields have variable
// length, so a field of no interest must still be read, in its order and under its condition, or
// what follows is misread.
constexpr int kBad = static_cast<int>(0x80000001);

// Limits of the standards on counts that drive loops, so that a hostile set
// cannot spin.
constexpr uint32_t kMaxPocCycle = 255;
// These two counts also size the arrays of AnalyzeH265 and ShortTermSet, so the checks against
// them keep the indexes in range.
constexpr uint32_t kMaxShortTermSets = 64;
constexpr uint32_t kMaxDeltaPocs = 16;
constexpr uint32_t kMaxLongTermPics = 32;
constexpr uint32_t kMaxSubLayers = 7;
constexpr uint32_t kRbspBytes = 1024;

// The payload without emulation prevention bytes (00 00 03 -> 00 00).
uint32_t ToRbsp(const uint8_t* nal, uint32_t length, uint8_t* out) {
  uint32_t n = 0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < length && n < kRbspBytes; ++i) {
    // The run of zeros starts afresh after a removed byte, so 00 00 03 00 00 03 becomes 00 00 00
    // 00. Output ends at 1024 bytes and the rest of the unit is ignored.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out[n++] = nal[i];
  }
  return n;
}

void SkipScalingList(VekBitVector* bits, uint32_t size) {
  int32_t last = 8;
  int32_t next = 8;
  for (uint32_t j = 0; j < size; ++j) {
    // Once next is 0 the list has no more deltas and the loop must not read any. A first delta of
    // -8 does this at once: 8 - 8 is 0, and the other entries take no bits.
    if (next != 0) {
      const int32_t delta = bits->GetSignedExpGolomb();
      // The sum is formed in 64 bits because the delta comes from the stream and could overflow
      // 32. The remainder can be negative, hence the correction below, which brings it back to 0
      // to 255.
      next = static_cast<int32_t>((static_cast<int64_t>(last) + delta + 256) % 256);
      if (next < 0) next += 256;
    }
    last = next == 0 ? last : next;
  }
}

int AnalyzeH264(VekBitVector* bits, uint32_t& num_units_in_tick, uint32_t& time_scale,
                VIDEO_INFO_V10* video) {
  bits->SkipBits(8);  // NAL header
  const uint32_t profile = bits->GetBits(8);
  bits->SkipBits(16);    // constraint flags, level
  bits->GetExpGolomb();  // seq_parameter_set_id
  // These fields exist for certain profiles only. Reading them for another profile, or missing
  // them, would shift all that follows, the picture size included.
  if (AvcSpsHasChromaFormat(profile)) {
    const uint32_t chroma_format = bits->GetExpGolomb();
    if (chroma_format == 3) bits->Get1Bit();  // separate colour planes
    bits->GetExpGolomb();                     // bit depths
    bits->GetExpGolomb();
    bits->Get1Bit();  // transform bypass
    if (bits->Get1Bit()) {
      // Format 3 has separate 8x8 lists for the chroma planes. In both cases the first six lists
      // have 16 entries and the others 64.
      const uint32_t lists = chroma_format != 3 ? 8 : 12;
      for (uint32_t i = 0; i < lists; ++i) {
        if (bits->Get1Bit()) SkipScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }
  bits->GetExpGolomb();  // log2_max_frame_num_minus4
  const uint32_t poc_type = bits->GetExpGolomb();
  if (poc_type == 0) {
    bits->GetExpGolomb();
  } else if (poc_type == 1) {
    bits->Get1Bit();
    bits->GetSignedExpGolomb();
    bits->GetSignedExpGolomb();
    const uint32_t cycle = bits->GetExpGolomb();
    if (cycle > kMaxPocCycle) return kBad;
    for (uint32_t i = 0; i < cycle; ++i) bits->GetSignedExpGolomb();
  }
  bits->GetExpGolomb();  // max_num_ref_frames
  bits->Get1Bit();       // gaps in frame_num allowed
  // Widened before the 1 is added, so a huge code cannot wrap to 0. A coded 119 gives 120
  // macroblocks and a width of 1920.
  const uint64_t width_mbs = static_cast<uint64_t>(bits->GetExpGolomb()) + 1;
  const uint64_t height_units = static_cast<uint64_t>(bits->GetExpGolomb()) + 1;
  if (video != nullptr) {
    video->width = static_cast<uint32_t>(width_mbs * 16 > UINT32_MAX ? UINT32_MAX : width_mbs * 16);
    // A coded 67 gives 1088, the uncropped height of a 1080-line picture. A field-coded stream
    // with 33 gives 544, since its units are not doubled.
    video->height =
        static_cast<uint32_t>(height_units * 16 > UINT32_MAX ? UINT32_MAX : height_units * 16);
  }
  // The second flag is present when the first is 0, so it is read in that case alone.
  if (!bits->Get1Bit()) bits->Get1Bit();  // frame_mbs_only, mb_adaptive_frame_field
  bits->Get1Bit();                        // direct_8x8_inference
  if (bits->Get1Bit()) {
    for (int i = 0; i < 4; ++i) bits->GetExpGolomb();  // cropping, not applied
  }
  if (bits->Get1Bit()) analyze_vui_parameters(bits, num_units_in_tick, time_scale, 264);
  return 0;
}

void SkipH265ScalingListData(VekBitVector* bits) {
  for (uint32_t size_id = 0; size_id < 4; ++size_id) {
    // The largest size has two matrices, 0 and 3, where the others have six.
    for (uint32_t matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
      if (!bits->Get1Bit()) {
        bits->GetExpGolomb();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      const uint32_t coefficients = size_id == 0 ? 16 : 64;
      // The two larger sizes send a DC value ahead of their 64 coefficients.
      if (size_id > 1) bits->GetSignedExpGolomb();  // DC
      for (uint32_t i = 0; i < coefficients; ++i) bits->GetSignedExpGolomb();
    }
  }
}

// The pictures of one short-term reference picture set, as deltas of
// picture order count: before (negative) and after (positive) the current
// picture, nearest first.
struct ShortTermSet {
  // These count the valid entries of the two lists. Their sum sets the number of flags that a set
  // predicted from this one reads.
  uint32_t negative;
  uint32_t positive;
  int32_t before[kMaxDeltaPocs];
  int32_t after[kMaxDeltaPocs];
};

bool Add(int32_t* list, uint32_t* count, int32_t delta) {
  if (*count >= kMaxDeltaPocs) return false;
  list[(*count)++] = delta;
  return true;
}

// st_ref_pic_set(index) of an SPS. A set predicted from the one before it
// takes that set's pictures moved by deltaRps, where flagged; how many there
// are decides how many flags the next predicted set has.
bool ReadShortTermRefPicSet(VekBitVector* bits, uint32_t index, ShortTermSet* sets) {
  ShortTermSet& set = sets[index];
  set = ShortTermSet{};
  // The first set has nothing to be predicted from, so the flag is absent there. For the others
  // the reference is the set just before, which must have been read already.
  if (index != 0 && bits->Get1Bit()) {  // inter_ref_pic_set_prediction_flag
    const ShortTermSet& ref = sets[index - 1];
    const int32_t sign = bits->Get1Bit() ? -1 : 1;
    const uint32_t magnitude = bits->GetExpGolomb();
    // Limits the shift to 32768 either way, which keeps the sums below far from overflow even
    // along a chain of 64 sets.
    if (magnitude >= 0x8000) return false;
    const int32_t delta_rps = sign * static_cast<int32_t>(magnitude + 1);
    const uint32_t count = ref.negative + ref.positive;
    bool use_delta[2 * kMaxDeltaPocs + 1];
    // One flag pair more than the reference has pictures: the last stands for the reference
    // picture itself, whose delta is delta_rps. The second bit is sent when the first is 0;
    // otherwise it counts as set.
    for (uint32_t j = 0; j <= count; ++j) {
      const uint32_t used = bits->Get1Bit();
      use_delta[j] = used ? true : bits->Get1Bit() != 0;
    }
    // The three steps keep the list nearest first, so the later pictures are taken from the
    // farthest inwards. With before {-1, -3}, after {2}, a shift of -1 and all flags set, before
    // becomes {-1, -2, -4} and after {1}. The flags index the earlier pictures first, then the
    // later ones.
    for (uint32_t j = ref.positive; j-- > 0;) {
      const int32_t d = ref.after[j] + delta_rps;
      if (d < 0 && use_delta[ref.negative + j] && !Add(set.before, &set.negative, d)) return false;
    }
    if (delta_rps < 0 && use_delta[count] && !Add(set.before, &set.negative, delta_rps)) {
      return false;
    }
    for (uint32_t j = 0; j < ref.negative; ++j) {
      const int32_t d = ref.before[j] + delta_rps;
      if (d < 0 && use_delta[j] && !Add(set.before, &set.negative, d)) return false;
    }
    // The mirror image for the later pictures: earlier ones that the shift carries past zero come
    // first, again from the far end.
    for (uint32_t j = ref.negative; j-- > 0;) {
      const int32_t d = ref.before[j] + delta_rps;
      if (d > 0 && use_delta[j] && !Add(set.after, &set.positive, d)) return false;
    }
    if (delta_rps > 0 && use_delta[count] && !Add(set.after, &set.positive, delta_rps)) {
      return false;
    }
    for (uint32_t j = 0; j < ref.positive; ++j) {
      const int32_t d = ref.after[j] + delta_rps;
      if (d > 0 && use_delta[ref.negative + j] && !Add(set.after, &set.positive, d)) return false;
    }
    return true;
  }
  const uint32_t negative = bits->GetExpGolomb();
  const uint32_t positive = bits->GetExpGolomb();
  // Checked before the loops, so the calls to Add below cannot find a full list and their result
  // needs no test.
  if (negative > kMaxDeltaPocs || positive > kMaxDeltaPocs) return false;
  int32_t poc = 0;
  for (uint32_t i = 0; i < negative; ++i) {
    // Each code is the gap to the previous picture less one: codes 0 and 1 give -1 and -3. The
    // limit keeps the running sum small whatever the stream holds.
    poc -= static_cast<int32_t>(std::min<uint32_t>(bits->GetExpGolomb(), 0x8000)) + 1;
    bits->Get1Bit();  // used_by_curr_pic_s0
    Add(set.before, &set.negative, poc);
  }
  poc = 0;
  for (uint32_t i = 0; i < positive; ++i) {
    poc += static_cast<int32_t>(std::min<uint32_t>(bits->GetExpGolomb(), 0x8000)) + 1;
    bits->Get1Bit();  // used_by_curr_pic_s1
    Add(set.after, &set.positive, poc);
  }
  return true;
}

int AnalyzeH265(VekBitVector* bits, uint32_t& num_units_in_tick, uint32_t& time_scale) {
  bits->SkipBits(16);  // NAL header
  bits->SkipBits(4);   // video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = bits->GetBits(3);
  // Seven layers at most, coded as 0 to 6.
  if (max_sub_layers_minus1 >= kMaxSubLayers) return kBad;
  bits->Get1Bit();  // temporal_id_nesting
  vek_profile_tier_level(bits, max_sub_layers_minus1);
  bits->GetExpGolomb();                            // seq_parameter_set_id
  if (bits->GetExpGolomb() == 3) bits->Get1Bit();  // chroma_format_idc, separate planes
  // The size is read to get past it; for H.265 no dimensions are handed out.
  bits->GetExpGolomb();                            // pic_width_in_luma_samples
  bits->GetExpGolomb();                            // pic_height_in_luma_samples
  if (bits->Get1Bit()) {
    for (int i = 0; i < 4; ++i) bits->GetExpGolomb();  // conformance window
  }
  bits->GetExpGolomb();  // bit depths
  bits->GetExpGolomb();
  const uint32_t log2_max_poc_lsb = bits->GetExpGolomb() + 4;
  // Kept for later as well: the long-term pictures below have fields of this many bits.
  if (log2_max_poc_lsb > 16) return kBad;
  const bool all_layers = bits->Get1Bit();
  // Without the flag a single entry is sent, that of the highest layer. With max_sub_layers_minus1
  // at 2 the loop runs three times or once.
  for (uint32_t i = all_layers ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    bits->GetExpGolomb();  // max_dec_pic_buffering_minus1
    bits->GetExpGolomb();  // max_num_reorder_pics
    bits->GetExpGolomb();  // max_latency_increase_plus1
  }
  for (int i = 0; i < 6; ++i) bits->GetExpGolomb();  // block sizes, transform depths
  // The second flag exists when the first is set, so the short circuit is part of the syntax.
  if (bits->Get1Bit() && bits->Get1Bit()) SkipH265ScalingListData(bits);
  bits->Get1Bit();        // amp
  bits->Get1Bit();        // sample_adaptive_offset
  if (bits->Get1Bit()) {  // pcm
    // Two bit depths of four bits each.
    bits->SkipBits(8);
    bits->GetExpGolomb();
    bits->GetExpGolomb();
    bits->Get1Bit();
  }
  const uint32_t sets = bits->GetExpGolomb();
  // Has to come before the loop, as the count indexes short_term. The sets are read in order
  // because each may be predicted from the one before.
  if (sets > kMaxShortTermSets) return kBad;
  ShortTermSet short_term[kMaxShortTermSets];
  for (uint32_t i = 0; i < sets; ++i) {
    if (!ReadShortTermRefPicSet(bits, i, short_term)) return kBad;
  }
  if (bits->Get1Bit()) {
    const uint32_t long_term = bits->GetExpGolomb();
    if (long_term > kMaxLongTermPics) return kBad;
    for (uint32_t i = 0; i < long_term; ++i) {
      bits->SkipBits(log2_max_poc_lsb);
      bits->Get1Bit();
    }
  }
  bits->Get1Bit();  // temporal MVP
  bits->Get1Bit();  // strong intra smoothing
  if (bits->Get1Bit()) analyze_vui_parameters(bits, num_units_in_tick, time_scale, 265);
  return 0;
}

}  // namespace

void vek_profile_tier_level(VekBitVector* bits, uint32_t max_sub_layers_minus1) {
  bits->SkipBits(96);  // general profile, tier and level
  // Keeps the index inside the two arrays of eight for callers that have not checked the value.
  if (max_sub_layers_minus1 > kMaxSubLayers) max_sub_layers_minus1 = kMaxSubLayers;
  uint32_t profile_present[8] = {};
  uint32_t level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = bits->Get1Bit();
    level_present[i] = bits->Get1Bit();
  }
  if (max_sub_layers_minus1 > 0) {
    // Pads the flag pairs to eight, so they take 16 bits in total: with two layers, two pairs are
    // read and six skipped.
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) bits->SkipBits(2);
  }
  // A second loop, because the flags of all layers come before the first layer's data.
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) bits->SkipBits(88);
    if (level_present[i]) bits->SkipBits(8);
  }
}

void analyze_vui_parameters(VekBitVector* bits, uint32_t& num_units_in_tick, uint32_t& time_scale,
                            uint32_t codec) {
  // The index is read when the flag is set, and 255 announces an explicit ratio of two 16-bit
  // numbers.
  if (bits->Get1Bit() && bits->GetBits(8) == 255) bits->SkipBits(32);  // extended SAR
  if (bits->Get1Bit()) bits->Get1Bit();                                // overscan
  if (bits->Get1Bit()) {                                               // video signal type
    bits->SkipBits(4);
    if (bits->Get1Bit()) bits->SkipBits(24);  // colour description
  }
  if (bits->Get1Bit()) {  // chroma sample location
    bits->GetExpGolomb();
    bits->GetExpGolomb();
  }
  if (codec == 265) {
    bits->SkipBits(3);  // neutral chroma, field_seq, frame_field_info
    if (bits->Get1Bit()) {
      for (int i = 0; i < 4; ++i) bits->GetExpGolomb();  // default display window
    }
  }
  // Without timing both outputs keep what the caller put there. Nothing after the timing is read,
  // so this call has to be the last use of the reader.
  if (!bits->Get1Bit()) return;
  num_units_in_tick = bits->GetBits(32);
  time_scale = bits->GetBits(32);
  if (codec == 265) {
    if (bits->Get1Bit()) bits->GetExpGolomb();  // POC proportional to timing
  } else {
    bits->Get1Bit();  // fixed_frame_rate
  }
}

int vek_analyze_seq_parameter_set_data(const uint8_t* sps, uint32_t length,
                                       uint32_t& num_units_in_tick, uint32_t& time_scale,
                                       VIDEO_INFO_V10* video, uint32_t codec) {
  // Cleared ahead of the checks, so the outputs are 0 on bad arguments and for a set without
  // timing, which still returns 0.
  num_units_in_tick = 0;
  time_scale = 0;
  if (sps == nullptr || length == 0 || (codec != 264 && codec != 265)) return kBad;
  uint8_t rbsp[kRbspBytes];
  const uint32_t n = ToRbsp(sps, length, rbsp);
  // The reader is limited to the bytes that were written, as the rest of the buffer is
  // uninitialised.
  VekBitVector bits(static_cast<const uint8_t*>(rbsp), 0, n * 8);
  return codec == 264 ? AnalyzeH264(&bits, num_units_in_tick, time_scale, video)
                      : AnalyzeH265(&bits, num_units_in_tick, time_scale);
}
