// G.722.1 (7 kHz) transform coder for 16000 Hz mono PCM at 16, 24 or 32
// kbit/s. A call codes 40 ms (two 20 ms frames) unless switched to 20 ms.
// Each frame is bit rate / 800 16-bit words, bits from the most significant
// bit of the first word on, each word stored low byte first. Decoded samples
// have their two lowest bits cleared.
#ifndef QV_AUDIO_CODECS_G7221_CODEC_H_
#define QV_AUDIO_CODECS_G7221_CODEC_H_

#include <stdint.h>

#include "audio_codec_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define G7221_ENC_MEM_SIZE 4608
#define G7221_DEC_MEM_SIZE 4328  // the least; a larger block is accepted
#define G7221_MEM_ALIGNMENT 128

// in_frame_size = 1280 (640 samples, 40 ms).
int32_t VEK_G722ENC_GetInfoParam(_AUDIOENCInfo* info);
int32_t VEK_G722ENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab);
// Reads bitrate, num_channels (1) and sample_rate (16000).
int32_t VEK_G722ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// reserved[2] == 1: one 20 ms frame (640 bytes in); otherwise two (1280).
int32_t VEK_G722ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc);

int32_t VEK_G722DEC_GetMemSize(const _AUDIODEC_PARAM_* param, _MEM_TAB* mem_tab);
// param[0]: bit rate; param[2] == 1: 20 ms calls.
int32_t VEK_G722DEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab, void** handle);
// Decodes one call's frames; 2 when in_data_size is less than a call's bytes.
int32_t VEK_G722DEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc);

uint32_t G722CODEC_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_AUDIO_CODECS_G7221_CODEC_H_
