// Test seams of the video decode front: what its decoder holds, which the
// C interface does not report.
#ifndef QV_FC_VUDEVU_VDECODE_MEDIA_VDECODE_SEAM_H_
#define QV_FC_VUDEVU_VDECODE_MEDIA_VDECODE_SEAM_H_

#include <stdint.h>

namespace VudevU {

// The decoder's output buffer in bytes (0 without a software decoder).
uint32_t MediaVDecodeBufferCapacity(void* handle);
// The thread count the decoder was made with (0 before the first I frame).
uint32_t MediaVDecodeThreads(void* handle);

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_VDECODE_MEDIA_VDECODE_SEAM_H_
