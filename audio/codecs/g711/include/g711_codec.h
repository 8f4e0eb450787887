// G.711 A-law and mu-law: 16-bit linear PCM at 8000 Hz, mono, to one code
// byte per sample and back. Stateless: no memory block and no handle; callers
// pass any handle (usually null) to Encode and Decode.
#ifndef QV_AUDIO_CODECS_G711_CODEC_H_
#define QV_AUDIO_CODECS_G711_CODEC_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// in_frame_size = 640 (320 samples).
int32_t VEK_G711ENC_GetInfoParam(_AUDIOENCInfo* info);
// Size and alignment 0: nothing to allocate.
int32_t VEK_G711ENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab);
// Checks the parameters only: mono, 8000 Hz.
int32_t VEK_G711ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// reserved[0] samples (1..8191, otherwise 320) from in_buf to as many code
// bytes in out_buf; g711_type 0 is mu-law, anything else A-law.
int32_t VEK_G711ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);

int32_t VEK_G711DEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab);
int32_t VEK_G711DEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// in_data_size code bytes to 2 x in_data_size bytes of PCM.
int32_t VEK_G711DEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);

uint32_t VEK_G711CODEC_GetVersion(void);

// The conversions over arrays, with the argument order of the ITU-T G.191
// reference (codes are carried in the low byte of each short).
void alaw_compress(long count, const short* samples, short* codes);
void ulaw_compress(long count, const short* samples, short* codes);
void alaw_expand(long count, const short* codes, short* samples);
void ulaw_expand(long count, const short* codes, short* samples);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_G711_CODEC_H_
