#include "g7221_encoder.h"

#include <cstdlib>
#include <cstring>

#include "g7221_categorize.h"

namespace qv::acodec::g7221 {
namespace {

// Shifts right by n (rounding down), or left for negative n.
inline int64_t ShiftRight(int64_t v, int n) { return n >= 0 ? v >> n : v << -n; }

// Index i with 2^(i/2) nearest to the root mean square of a region (in the
// log domain): round(log2(sum of squares / 20)).
int RegionPowerIndex(const int32_t* coefs) {
  int64_t energy = 0;
  for (int i = 0; i < kRegionSize; ++i) energy += int64_t{coefs[i]} * coefs[i];
  const int64_t mean = energy / kRegionSize;
  if (mean == 0) return -64;
  const int floor_log2 = 63 - __builtin_clzll(static_cast<uint64_t>(mean));
  // Round up when mean >= 2^(floor + 1/2); compare mean^2 with 2^(2 floor + 1)
  // through a 128-bit square.
  const unsigned __int128 square = static_cast<unsigned __int128>(mean) * mean;
  const bool up = square >= (static_cast<unsigned __int128>(1) << (2 * floor_log2 + 1));
  return floor_log2 + (up ? 1 : 0);
}

// A quantised vector without a code word (the trees leave out a few unlikely
// ones) is brought down, largest component first, until it has one.
int CodedVector(int category, int* k) {
  const int dim = kVectorDimension[category];
  const int bits = kComponentBits[category];
  for (;;) {
    int packed = 0;
    for (int j = 0; j < dim; ++j) packed |= k[j] << (bits * j);
    if (VectorCode(category, packed).length != 0) return packed;
    int largest = 0;
    for (int j = 1; j < dim; ++j) {
      if (k[j] >= k[largest]) largest = j;
    }
    --k[largest];
  }
}

// MSB-first writer into 16-bit words.
class WordWriter {
 public:
  WordWriter(uint16_t* words, int total_bits) : words_(words), left_(total_bits) {}
  void Put(uint32_t code, int length) {
    for (int b = length - 1; b >= 0 && left_ > 0; --b) PutBit((code >> b) & 1);
  }
  void FillWithOnes() {
    while (left_ > 0) PutBit(1);
  }

 private:
  void PutBit(uint32_t bit) {
    current_ = static_cast<uint16_t>((current_ << 1) | bit);
    --left_;
    if (++filled_ == 16) {
      *words_++ = current_;
      current_ = 0;
      filled_ = 0;
    }
  }
  uint16_t* words_;
  int left_;
  uint16_t current_ = 0;
  int filled_ = 0;
};

void vector_quantize_mlts(int available_bits, int mag_shift, EncoderFrame* f) {
  // Start in the middle of the control range, then move towards more or
  // fewer bits until the coefficients fit.
  int control = kCategoryControls / 2 - 1;
  for (int i = 0; i < control; ++i) ++f->power_categories[f->category_balances[i]];
  int total = 0;
  for (int region = 0; region < kRegions; ++region) {
    f->region_bits[region] = vector_huffman(
        f->power_categories[region], f->rms_index[region] + 2 * mag_shift,
        &f->mlt_coefs[region * kRegionSize], f->vector_codes[region], f->vector_lengths[region]);
    total += f->region_bits[region];
  }
  auto recode = [&](int region) {
    total -= f->region_bits[region];
    f->region_bits[region] = vector_huffman(
        f->power_categories[region], f->rms_index[region] + 2 * mag_shift,
        &f->mlt_coefs[region * kRegionSize], f->vector_codes[region], f->vector_lengths[region]);
    total += f->region_bits[region];
  };
  while (total < available_bits && control > 0) {
    --control;
    const int region = f->category_balances[control];
    --f->power_categories[region];
    recode(region);
  }
  while (total > available_bits && control < kCategoryControls - 1) {
    const int region = f->category_balances[control];
    ++f->power_categories[region];
    recode(region);
    ++control;
  }
  f->categorization_control = control;
}

}  // namespace

void compute_region_powers(const int32_t* mlt_coefs, int mag_shift, EncoderFrame* f) {
  int* index = f->rms_index;
  for (int region = 0; region < kRegions; ++region) {
    index[region] = RegionPowerIndex(&mlt_coefs[region * kRegionSize]) - 2 * mag_shift;
  }
  // Raise the valleys so that every peak after them can still be reached by
  // the largest step up.
  for (int region = kRegions - 2; region >= 0; --region) {
    if (index[region + 1] - kDiffMax > index[region]) index[region] = index[region + 1] - kDiffMax;
  }
  // The first index is sent in 5 bits with the adjustment added (1..31).
  if (index[0] < 1 - kEsfAdjustment) index[0] = 1 - kEsfAdjustment;
  if (index[0] > 31 - kEsfAdjustment) index[0] = 31 - kEsfAdjustment;
  f->drp_num_bits[0] = 5;
  f->drp_code_bits[0] = index[0] + kEsfAdjustment;
  for (int region = 1; region < kRegions; ++region) {
    if (index[region] < -8) index[region] = -8;
    if (index[region] > 31) index[region] = 31;
  }
  for (int region = 1; region < kRegions; ++region) {
    int diff = index[region] - index[region - 1];
    if (diff < kDiffMin) diff = kDiffMin;
    if (diff > kDiffMax) diff = kDiffMax;
    index[region] = index[region - 1] + diff;
    const Code& code = DiffCode(region, diff - kDiffMin);
    f->drp_num_bits[region] = code.length;
    f->drp_code_bits[region] = code.bits;
  }
}

int vector_huffman(int category, int power_index, const int32_t* raw_mlt, uint32_t* codes,
                   uint8_t* lengths) {
  if (category >= kCodedCategories) return 0;
  // 1 / (step x standard deviation) with the deviation 2^(power_index / 2):
  // the odd half step as 1/sqrt(2), Q15.
  const int half = power_index >> 1;
  const int64_t inverse = int64_t{kInverseStepQ14[category]} * ((power_index & 1) ? 23170 : 32768);
  const int shift = 14 + 15 - 16 + half;  // to Q16
  const int dim = kVectorDimension[category];
  int bits = 0;
  for (int v = 0; v < kVectorsPerRegion[category]; ++v) {
    int k[5];
    for (int j = 0; j < dim; ++j) {
      const int64_t magnitude = std::llabs(raw_mlt[j]);
      const int64_t q16 = ShiftRight(magnitude * inverse, shift) + kDeadZoneQ16[category];
      const int64_t level = q16 >> 16;
      k[j] = level > kMaxBin[category] ? kMaxBin[category] : static_cast<int>(level);
    }
    const int packed = CodedVector(category, k);
    const Code& code = VectorCode(category, packed);
    uint32_t word = code.bits;
    int length = code.length;
    for (int j = 0; j < dim; ++j) {
      if (k[j] != 0) {
        word = (word << 1) | (raw_mlt[j] > 0 ? 1u : 0u);
        ++length;
      }
    }
    codes[v] = word;
    lengths[v] = static_cast<uint8_t>(length);
    bits += length;
    raw_mlt += dim;
  }
  return bits;
}

void encoder(int bits_per_frame, int mag_shift, EncoderFrame* f, uint16_t* out_words) {
  compute_region_powers(f->mlt_coefs, mag_shift, f);
  int envelope_bits = 0;
  for (int region = 0; region < kRegions; ++region) envelope_bits += f->drp_num_bits[region];
  const int available = bits_per_frame - envelope_bits - kCategoryControlBits;
  categorize(available, f->rms_index, f->power_categories, f->category_balances);
  vector_quantize_mlts(available, mag_shift, f);

  WordWriter out(out_words, bits_per_frame);
  for (int region = 0; region < kRegions; ++region) {
    out.Put(static_cast<uint32_t>(f->drp_code_bits[region]), f->drp_num_bits[region]);
  }
  out.Put(static_cast<uint32_t>(f->categorization_control), kCategoryControlBits);
  for (int region = 0; region < kRegions; ++region) {
    const int category = f->power_categories[region];
    if (category >= kCodedCategories) continue;
    for (int v = 0; v < kVectorsPerRegion[category]; ++v) {
      out.Put(f->vector_codes[region][v], f->vector_lengths[region][v]);
    }
  }
  out.FillWithOnes();
}

}  // namespace qv::acodec::g7221
