// Fixed-point reconstruction of parsed AAC channels: inverse quantisation
// into Q5 coefficients (1.0 = one 16-bit output step after the filter bank),
// M/S and intensity stereo, noise substitution and the TNS synthesis filter.
// Each stage lowers the channel's guard bits when its output grows.
#ifndef QV_AUDIO_CODECS_AAC_AAC_RECONSTRUCT_H_
#define QV_AUDIO_CODECS_AAC_AAC_RECONSTRUCT_H_

#include <cstdint>

#include "aac_syntax.h"

namespace qv::aac {

// Redundant sign bits of the largest magnitude whose bits are ORed in m, minus one.
inline int GuardBitsOf(uint32_t m) { return m == 0 ? 31 : __builtin_clz(m) - 1; }

// |q|^(4/3) * 2^((sf - 100) / 4) in Q5 for every band of books 1 to 11.
void Dequantize(const BandLayout& layout, const IcsInfo& ics, ChannelData* ch, int32_t* coef);

// One dequantised value; exposed for tests and for the encoder's checks.
int32_t DequantizeValue(int q, int scalefactor);

// M/S and intensity stereo of a common-window pair. ms_mask_present is
// 0 to 3 and ms_used holds one flag per group and band.
int32_t StereoProcess(const BandLayout& layout, const IcsInfo& ics, int ms_mask_present,
                      const uint8_t* ms_used, ChannelData* ch0, int32_t* coef0, ChannelData* ch1,
                      int32_t* coef1);

// Fills the noise bands of one channel from the generator state seed. For
// the second channel of a common-window pair, partner is the first: its
// noise is copied where both bands are noise and M/S marks them correlated.
void NoiseSubstitution(const BandLayout& layout, const IcsInfo& ics, int ms_mask_present,
                       const uint8_t* ms_used, const ChannelData* partner,
                       const int32_t* partner_coef, ChannelData* ch, int32_t* coef, uint32_t* seed);

// The TNS all-pole filters of one channel, in place.
void TnsSynthesis(const BandLayout& layout, const IcsInfo& ics, ChannelData* ch, int32_t* coef);

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_RECONSTRUCT_H_
