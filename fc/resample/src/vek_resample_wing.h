// Test seam: the filter table the resampler reads, so that a test can work
// out the gain it must have from the table itself.
#ifndef QV_FC_RESAMPLE_SRC_VEK_RESAMPLE_WING_H_
#define QV_FC_RESAMPLE_SRC_VEK_RESAMPLE_WING_H_

#include <stdint.h>

constexpr int kVekResampleWingLength = 1536;  // 256 entries per input sample

const int16_t* VekResampleWing();

// Test seam: enlargements walk the wings tap by tap, as at the history's
// edges, instead of reading the per-phase kernels, to compare both.
void VekResampleForceWings(bool walk);

#endif  // QV_FC_RESAMPLE_SRC_VEK_RESAMPLE_WING_H_
