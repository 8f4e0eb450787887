// MPEG-1 layer II encoder (MPEG-2 at the half rates): 1152 PCM samples per
// channel in, one frame out per call. The coding is libavcodec's layer II
// encoder, which keeps its state on the heap; the caller's block holds the
// handles to it, so an owner ends an instance with VEK_MPL2ENC_Release before
// freeing the block.
#ifndef QV_AUDIO_CODECS_MPL2ENC_H_
#define QV_AUDIO_CODECS_MPL2ENC_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MPL2ENC_MEM_SIZE 28008u
#define MPL2ENC_MEM_ALIGNMENT 128u
#define MPL2ENC_FRAME_SAMPLES 1152u
#define MPL2ENC_MAX_FRAME_BYTES 1792u

// The frame's bits do not even hold its header and bit allocation (free
// format, i.e. a bit rate below 1000 bit/s, always ends here).
#define MPL2ENC_E_BIT_BUDGET ((int32_t)0x83000001u)
// A coded value does not fit its field (the core refused the frame).
#define MPL2ENC_E_FIELD ((int32_t)0x83000002u)

// in_frame_size = 2304: one channel's frame; callers multiply by channels.
int32_t VEK_MPL2ENC_GetInfoParam(_AUDIOENCInfo* info);
int32_t VEK_MPL2ENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab);
// sample_rate 32000/44100/48000 (MPEG-1) or 16000/22050/24000 (MPEG-2),
// num_channels 1 or 2, bitrate in bit/s of a layer II rate of that version.
int32_t VEK_MPL2ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// 1152 x channels interleaved samples from in_buf to one frame of at most
// MPL2ENC_MAX_FRAME_BYTES in out_buf.
int32_t VEK_MPL2ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);
uint32_t VEK_MPL2ENC_GetVersion(void);

// Frees the core's heap state; the block may then be freed or re-created.
void VEK_MPL2ENC_Release(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_MPL2ENC_H_
