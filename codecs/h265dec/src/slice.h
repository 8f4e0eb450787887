// Slice segment headers, picture order count, picture start and the CTU loop
// of a slice segment.
#ifndef QV_CODECS_H265DEC_SLICE_H_
#define QV_CODECS_H265DEC_SLICE_H_

#include <cstdint>

#include "decoder.h"

// Status of a RASL picture skipped after an IRAP that starts the decoding.
constexpr int32_t kSkipped = H265D_SKIPPED_RASL;

// Parses the header of a slice segment NAL unit (after its NAL header) into
// the frame context's slice state; 1 or 0x80000004.
int32_t H265D_process_slice_header(H265D_FRAME_CTX* f, H265D_Reader* r);
int32_t H265D_derive_poc(H265D_FRAME_CTX* f, int32_t lsb, int32_t* poc);
// Decodes a slice segment NAL unit: header, picture start, CTUs.
int32_t H265D_process_slice_nalu(H265D_FRAME_CTX* f, H265D_RBSP_READER* rbsp,
                                 const H265D_READER_OPS* ops);
// The slice type of the first slice segment (GetFrameType): 1, 0 (not the
// first segment of a picture) or 0x80000004.
int32_t H265D_IP_ParseSliceHeader(const H265D_PARAM_STORE* store, H265D_Reader* r, int nal_type,
                                  int fallback_extra_bits, int32_t* slice_type);

#endif  // QV_CODECS_H265DEC_SLICE_H_
