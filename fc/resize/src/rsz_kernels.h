// Inner loops of the plane resizer, plain and vectorised. Both evaluate each
// sample as the same chain of fused multiply-adds over the taps in order, so
// the vector loops give exactly the plain result.
#ifndef QV_FC_RESIZE_RSZ_KERNELS_H_
#define QV_FC_RESIZE_RSZ_KERNELS_H_

#include <stdint.h>

namespace rsz {

struct Kernels {
  // One intermediate row: out[x] = sum over k of w[k] * source row idx[k].
  void (*vertical)(const uint8_t* source, int source_stride, const int32_t* idx, const float* w,
                   int taps, uint8_t* out, int width);
  // Target columns [from, to) of one row whose taps are the consecutive
  // samples in[start[x] + k] with weights w[k * plane + x]; taps <= 4 and
  // start[x] + 4 <= the row length. `plan` is what plan() wrote for the same
  // starts, range and row length: 4 bytes per target column.
  void (*plan)(const int32_t* start, int from, int to, int length, uint8_t* plan);
  void (*horizontal)(const uint8_t* in, const int32_t* start, const float* w, int plane, int taps,
                     const uint8_t* plan, uint8_t* out, int from, int to);
};

// The vector loops, or nullptr when the processor lacks them.
const Kernels* Vector();
// Test seam: the plain loops only, to compare both.
void ForcePlain(bool plain);

}  // namespace rsz

#endif  // QV_FC_RESIZE_RSZ_KERNELS_H_
