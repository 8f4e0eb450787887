// Residual blocks after entropy decoding: the (level, run) pairs of a block
// placed along its scan and dequantised into the coefficient block that the
// inverse transforms read.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_RESIDUAL_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_RESIDUAL_H_

#include <stdint.h>

namespace svac {

struct LevelRun {
  int32_t level;  // signed, non-zero
  int32_t run;
};

// Places `count` pairs (in decoding order; none for a block whose first
// element ends it) into `block` (64 or 16 coefficients, raster order,
// cleared first): from the last pair backwards, each pair advancing the
// scan position by run + 1. The coefficient is level x D[qp % 7][...] <<
// (qp / 7), kept in 32 bits (saturated there: only QPs the macroblock
// layer refuses can reach beyond). False, with the block cleared, when a
// position passes the block's end or the QP is outside 0..63.
bool PlaceCoefficients(const LevelRun* pairs, int count, bool four_by_four, bool field, int qp,
                       int32_t* block);

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_RESIDUAL_H_
