/* Gain control: brings speech in mono 16-bit PCM to a steady loudness with a
 * fixed-point compressor whose level follower is steered by voice detectors.
 * Frames of 10..40 ms (multiples of 10 ms) or 8..32 ms (multiples of 8 ms) at
 * 8, 16, 32 or 48 kHz; 1024 samples at 48 kHz run as 32 kHz audio, 480 or
 * 1152 samples at 32 kHz as 48 kHz audio. */
#ifndef QV_VEK_AGC_LIB_H_
#define QV_VEK_AGC_LIB_H_

#include <stdint.h>

#include "vek_apa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of SetConfig/GetConfig type 1. */
#define VEK_AGC_GAIN_LEVEL 0   /* 0..30: 0 off, else target level 33 - value dBFS */
#define VEK_AGC_MODE 1         /* 1..4 */
#define VEK_AGC_NOISE_LEVEL 2  /* -90..0 dB noise gate (limiter mode 0 only) */
#define VEK_AGC_LIMIT_FLAG 3   /* 0..2 limiter mode; 2 never amplifies */
#define VEK_AGC_MAX_GAIN 4     /* 5..90 dB */
#define VEK_AGC_QUICK_START 5  /* 0, 1 */
#define VEK_AGC_ACTIVE_LEVEL 6 /* 0..200, peak amplitude below which a block is inactive */
#define VEK_AGC_DECAY_SPEED 7  /* 1..10 */
#define VEK_AGC_RMS_LEVEL 8    /* -90..0 dB, RMS target of mode 3 */

#define VEK_AGC_VERSION 0x08812D4A

/* Process records: the input record holds the address of the input frame; the
 * output record the address of the output buffer and the output length in
 * bytes, which Process fills. */
typedef struct VEK_AGC_PROC_IN {
  const int16_t* data;
} VEK_AGC_PROC_IN;

typedef struct VEK_AGC_PROC_OUT {
  int16_t* data;
  int32_t data_len;
  int32_t reserved;
} VEK_AGC_PROC_OUT;

int32_t VEK_AGC_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab);
int32_t VEK_AGC_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle);
int32_t VEK_AGC_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_AGC_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_AGC_Process(void* handle, void* in, int32_t in_size, void* out, int32_t out_size);
uint32_t AGC_get_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_VEK_AGC_LIB_H_ */
