// What the wrappers of the decoders with a post-decode callback (H.264 code
// 256, H.265 code 5) share: the ring of per-frame records the decoder keeps
// pointers to until its callback, and the copy of a reported picture's
// released buffers and block map into the handle's output record.
#ifndef QV_CODECS_SWD_SRC_VEK_RING_H_
#define QV_CODECS_SWD_SRC_VEK_RING_H_

#include <stdint.h>

#include "vdecode_manager.h"
#include "vek_video_decoder.h"

namespace qv::swd {

struct VekRingEntry {
  _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU rec;
  AVC_DECODE_STATUS status;
  AVC_RELEASED_BUFFERS released;
  uint8_t* block_map;
};

// Readies the entry for one frame into the pool picture of `in`; the block
// map (`map_length` bytes) goes with it when concealment is on.
void FillVekRecord(VekRingEntry* e, const _ZQ_VDEC_DECODE_PROC_INFO_STR_* in, bool conceal,
                   uint32_t map_length);

// The buffers the decoder released and, with concealment, the block map of
// `map_length` bytes and the damaged count of a reported record.
void CopyVekOutput(const _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec, bool conceal,
                   uint32_t map_length, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out);

// Thread operations 0 (wait until idle) and 1 (destroy; the handle is
// cleared) on a decoder's handle.
int32_t OperateVekThreads(void** handle, int32_t operation, int32_t (*wait)(void*),
                          int32_t (*destroy)(void*));

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_VEK_RING_H_
