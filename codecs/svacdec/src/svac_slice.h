// One SVAC slice: its header, the parameter sets it selects, and its
// macroblocks.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_SLICE_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_SLICE_H_

#include "svac_internal.h"

namespace svac {

enum SliceResult : int { kSliceFailed = 0, kSlicePart = 1, kSlicePictureDone = 2 };

// The reader stands after the unit header of a slice unit of `type`.
int DecodeSlice(Context* c, int type);

// The region maps of a sequence with regions of interest from a picture
// parameter set; false for an invalid region list.
bool BuildRegionMaps(Context* c, const SequenceHeader* s, const PictureParameterSet* p);

// Selects the picture parameter set and its sequence; false when either is
// missing, the sequence is 4:2:2 or the region list is invalid.
bool SelectParameterSets(Context* c, uint32_t pps_id);

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_SLICE_H_
