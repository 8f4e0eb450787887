// Categorisation, shared by encoder and decoder: from the region power
// indices and the bits left for the coefficients, the category of every
// region and the order in which categorisation control moves regions.
#ifndef QV_AUDIO_CODECS_G7221_CATEGORIZE_H_
#define QV_AUDIO_CODECS_G7221_CATEGORIZE_H_

#include "g7221_tables.h"

namespace qv::acodec::g7221 {

// power_categories gets the categories for control value 0 (the most bits);
// raising control to c moves regions category_balances[0..c-1] up by one.
void categorize(int available_bits, const int* rms_index, int* power_categories,
                int* category_balances);

// The offset whose raw categories expect just under available_bits - 32 bits.
int calc_offset(const int* rms_index, int available_bits);

void compute_raw_pow_categories(int* power_categories, const int* rms_index, int offset);

void comp_powercat_and_catbalance(int* power_categories, int* category_balances,
                                  const int* rms_index, int available_bits, int offset);

}  // namespace qv::acodec::g7221

#endif  // QV_AUDIO_CODECS_G7221_CATEGORIZE_H_
