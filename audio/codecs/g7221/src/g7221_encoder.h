// One G.722.1 frame from its transform coefficients to 16-bit words.
#ifndef QV_AUDIO_CODECS_G7221_ENCODER_H_
#define QV_AUDIO_CODECS_G7221_ENCODER_H_

#include <cstdint>

#include "g7221_tables.h"

namespace qv::acodec::g7221 {

// Working arrays of one frame.
struct EncoderFrame {
  int32_t mlt_coefs[kFrameSize];
  int rms_index[kRegions];  // quantised region powers, reference scale
  int drp_num_bits[kRegions];
  int drp_code_bits[kRegions];
  int power_categories[kRegions];
  int category_balances[kCategoryControls - 1];
  int categorization_control;
  // Code words of each region's vectors, signs appended.
  uint32_t vector_codes[kRegions][kRegionSize];
  uint8_t vector_lengths[kRegions][kRegionSize];
  int region_bits[kRegions];
};

// Codes mlt_coefs (of the reference scale times 2^mag_shift) into
// bits_per_frame bits, written from the most significant bit of
// out_words[0] on; unused bits are ones.
void encoder(int bits_per_frame, int mag_shift, EncoderFrame* frame, uint16_t* out_words);

// The region power indices and their differential codes.
void compute_region_powers(const int32_t* mlt_coefs, int mag_shift, EncoderFrame* frame);

// Quantises and codes one region's coefficients at a category; returns the
// bits used.
int vector_huffman(int category, int power_index, const int32_t* raw_mlt, uint32_t* codes,
                   uint8_t* lengths);

}  // namespace qv::acodec::g7221

#endif  // QV_AUDIO_CODECS_G7221_ENCODER_H_
