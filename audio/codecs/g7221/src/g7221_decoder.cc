#include "g7221_decoder.h"

#include <cstring>

#include "g7221_categorize.h"
#include "g7221_trees.h"

namespace qv::acodec::g7221 {
namespace {

// Reads bits from the most significant bit of the first word on. Past the
// end of the frame it reads ones, the encoder's fill, and counts the
// shortfall.
class BitReader {
 public:
  BitReader(const uint16_t* words, int total_bits) : words_(words), left_(total_bits) {}
  int get_next_bit() {
    if (left_ <= 0) {
      --left_;
      return 1;
    }
    const int bit = (words_[position_ >> 4] >> (15 - (position_ & 15))) & 1;
    ++position_;
    --left_;
    return bit;
  }
  int Get(int bits) {
    int v = 0;
    for (int i = 0; i < bits; ++i) v = (v << 1) | get_next_bit();
    return v;
  }
  // Bits not yet read; negative after reading past the end.
  int left() const { return left_; }

 private:
  const uint16_t* words_;
  int left_;
  int position_ = 0;
};

inline int ClampPowerIndex(int i) {
  return i < kMinPowerIndex ? kMinPowerIndex : i > kMaxPowerIndex ? kMaxPowerIndex : i;
}

void decode_envelope(BitReader& in, int* rms_index) {
  rms_index[0] = ClampPowerIndex(in.Get(5) - kEsfAdjustment);
  for (int region = 1; region < kRegions; ++region) {
    const auto& tree = kDiffTree[region - 1];
    int node = 0;
    do {
      node = tree[node][in.get_next_bit()];
    } while (node > 0);
    rms_index[region] = ClampPowerIndex(rms_index[region - 1] - node + kDiffMin);
  }
}

void rate_adjust_categories(int control, int* power_categories, const int* category_balances) {
  for (int i = 0; i < control; ++i) {
    int& category = power_categories[category_balances[i]];
    if (category < kCategories - 1) ++category;
  }
}

// The vector of a tree leaf, one component per field, first lowest.
void index_to_array(int category, int leaf, int* k) {
  const int bits = kComponentBits[category];
  for (int j = 0; j < kVectorDimension[category]; ++j) {
    k[j] = (leaf >> (bits * j)) & ((1 << bits) - 1);
    if (k[j] > kMaxBin[category]) k[j] = kMaxBin[category];
  }
}

// value x 2^(e / 2) >> q, e the region power index plus twice the shift.
inline int32_t ScaleByPower(int32_t value, int e, int q) {
  const int64_t v = int64_t{value} * ((e & 1) ? 46341 : 32768);
  const int down = q + 15 - (e >> 1);
  return static_cast<int32_t>(down >= 0 ? (v + (int64_t{1} << down >> 1)) >> down : v << -down);
}

// Reads a region's vectors; false when the frame ran out of bits first.
bool DecodeRegion(BitReader& in, int category, int e, int32_t* out) {
  const uint16_t* tree = kVqTrees[category];
  const int size = kVqTreeSizes[category];
  for (int v = 0; v < kVectorsPerRegion[category]; ++v) {
    int value = 0;
    do {
      if (in.left() <= 0) return false;
      const int at = value + in.get_next_bit();
      if (at >= size) return false;
      value = tree[at];
    } while ((value & 1) == 0);
    int k[5];
    index_to_array(category, value >> 1, k);
    for (int j = 0; j < kVectorDimension[category]; ++j) {
      int32_t c = 0;
      if (k[j] != 0) {
        if (in.left() <= 0) return false;
        c = ScaleByPower(kCentroidQ12[category][k[j]], e, 12);
        if (in.get_next_bit() == 0) c = -c;
      }
      *out++ = c;
    }
  }
  return true;
}

// Fills a region's zero coefficients (all of them in category 7) with noise
// of the category's level: signs from two noise words, ten coefficients each.
void FillNoise(Rand* rand, int category, int e, int32_t* region) {
  const int32_t level = ScaleByPower(kNoiseFillQ15[category - 5], e, 15);
  for (int half = 0; half < 2; ++half) {
    int word = static_cast<uint16_t>(get_rand(rand));
    for (int j = 0; j < kRegionSize / 2; ++j) {
      int32_t& c = region[half * (kRegionSize / 2) + j];
      if (category == kCategories - 1 || c == 0) c = (word & 1) ? level : -level;
      word >>= 1;
    }
  }
}

void decode_vector_quantized_mlt_indices(BitReader& in, const int* rms_index, int shift,
                                         int* power_categories, Rand* rand, int32_t* coefs) {
  for (int region = 0; region < kRegions; ++region) {
    int32_t* out = &coefs[region * kRegionSize];
    std::memset(out, 0, kRegionSize * sizeof(int32_t));
    const int e = rms_index[region] + 2 * shift;
    int category = power_categories[region];
    if (category < kCodedCategories && !DecodeRegion(in, category, e, out)) {
      // Out of bits: this region and the rest are noise.
      std::memset(out, 0, kRegionSize * sizeof(int32_t));
      for (int r = region; r < kRegions; ++r) power_categories[r] = kCategories - 1;
      category = kCategories - 1;
    }
    if (category >= 5) FillNoise(rand, category, e, out);
  }
}

// The checks of a received frame: leftover bits that are not all ones, a
// shortfall while the control could still have saved bits, or a region
// power out of the coder's range.
bool test_4_frame_errors(BitReader& in, int control, const int* rms_index) {
  bool error = false;
  if (in.left() > 0) {
    while (in.left() > 0) error |= in.get_next_bit() == 0;
  } else if (in.left() < 0 && control < kCategoryControls - 1) {
    error = true;
  }
  for (int region = 0; region < kRegions; ++region) {
    if (rms_index[region] > 33 || rms_index[region] < -31) error = true;
  }
  return error;
}

// A frame that fails its checks is replaced by the last good one, once.
void error_handling(bool frame_error, DecoderHistory* h, int32_t* coefs, int* shift) {
  if (frame_error) {
    std::memcpy(coefs, h->previous_coefs, sizeof h->previous_coefs);
    *shift = h->previous_shift;
    std::memset(h->previous_coefs, 0, sizeof h->previous_coefs);
  } else {
    std::memcpy(h->previous_coefs, coefs, sizeof h->previous_coefs);
    h->previous_shift = *shift;
  }
}

}  // namespace

int16_t get_rand(Rand* rand) {
  int word = static_cast<uint16_t>(rand->seed[0] + rand->seed[3]);
  if (word & 0x8000) ++word;
  rand->seed[3] = rand->seed[2];
  rand->seed[2] = rand->seed[1];
  rand->seed[1] = rand->seed[0];
  rand->seed[0] = static_cast<int16_t>(word);
  return static_cast<int16_t>(word);
}

void decoder(const uint16_t* words, int bits_per_frame, DecoderHistory* history, int32_t* coefs,
             int* shift) {
  BitReader in(words, bits_per_frame);
  int rms_index[kRegions];
  decode_envelope(in, rms_index);
  const int control = in.Get(kCategoryControlBits);
  const int available = in.left();
  int power_categories[kRegions];
  int category_balances[kCategoryControls - 1];
  categorize(available, rms_index, power_categories, category_balances);
  rate_adjust_categories(control, power_categories, category_balances);

  // Scale so that the largest coefficient the frame can hold stays near 2^21.
  int peak = rms_index[0];
  for (int region = 1; region < kRegions; ++region) {
    if (rms_index[region] > peak) peak = rms_index[region];
  }
  *shift = (37 - peak) >> 1;
  decode_vector_quantized_mlt_indices(in, rms_index, *shift, power_categories, &history->rand,
                                      coefs);
  std::memset(coefs + kCodedCoefs, 0, (kFrameSize - kCodedCoefs) * sizeof(int32_t));
  error_handling(test_4_frame_errors(in, control, rms_index), history, coefs, shift);
}

}  // namespace qv::acodec::g7221
