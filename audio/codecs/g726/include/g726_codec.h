// G.726 ADPCM at 16, 24, 32 and 40 kbit/s for 8000 Hz mono PCM. The ADPCM
// runs on G.711 mu-law samples, as the ITU-T G.191 reference does with mu-law
// input and output. One call codes one frame (320 samples unless set
// otherwise) whose code words are packed from the most significant bit and
// start on a byte boundary.
#ifndef QV_AUDIO_CODECS_G726_CODEC_H_
#define QV_AUDIO_CODECS_G726_CODEC_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Instance block of encoder and decoder: exactly this size, 128-aligned.
#define G726_MEM_SIZE 4216
#define G726_MEM_ALIGNMENT 128
// Most samples in one frame.
#define G726_MAX_FRAME_SAMPLES 4096

// in_frame_size = 640 (320 samples).
int32_t VEK_G726ENC_GetInfoParam(_AUDIOENCInfo* info);
// Reads sample_rate (8000), num_channels (1) and bitrate.
int32_t VEK_G726ENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab);
int32_t VEK_G726ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// reserved[1]: samples in this frame (1..4096; 0 or less for 320).
// g726enc_reset: non-zero resets the ADPCM state before this frame.
int32_t VEK_G726ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);

// param[0]: bit rate; param[1]: samples per frame (0 for 320, at most 4096).
int32_t VEK_G726DEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab);
int32_t VEK_G726DEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// Decodes one frame; 2 when in_data_size is less than a frame.
int32_t VEK_G726DEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);

uint32_t G726CODEC_GetVersion(void);

// The library's own copies of the G.711 mu-law conversions.
void G726Codec_ulaw_compress(long count, const short* samples, short* codes);
void G726Codec_ulaw_expand(long count, const short* codes, short* samples);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_G726_CODEC_H_
