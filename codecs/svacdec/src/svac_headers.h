// Parsers of the SVAC header units: sequence header, picture parameter
// set, security header and surveillance extension.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_HEADERS_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_HEADERS_H_

#include "svac_internal.h"

namespace svac {

struct SequenceTiming {
  int32_t timing = 0;
  uint32_t num_units_in_tick = 0, time_scale = 0;
  int32_t second_flag = 0;  // the second usability flag: not interpretable
};

// The fields alone, without checks or storage; false when the reader ran
// past the end.
bool ReadSequenceFields(BitReader* r, SequenceHeader* s, SequenceTiming* t);

// Parsed, checked against the instance and stored; the stored entry becomes
// the active sequence. False refuses it.
bool ParseSequenceHeader(Context* c, BitReader* r);
bool ParsePps(Context* c, BitReader* r);
bool ParseSecurityHeader(BitReader* r);
// True when the extension ended with its end item; what was filled stays.
bool ParseExtension(BitReader* r, SVAC_DECODE_EXT_INFO* ext);

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_HEADERS_H_
