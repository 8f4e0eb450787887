/* Noise reduction: removes stationary background noise from mono 16-bit PCM
 * in the frequency domain, in fixed point, inside one block of caller memory.
 * Rates 8, 16, 32 and 48 kHz; frames of 10, 16, 20, 30 or 40 ms, or of 1024
 * or 1152 samples. The core works on 32-ms blocks of the lowest 8 kHz (or
 * 4 kHz) band; 32 and 48 kHz audio is split into bands first and the upper
 * bands get one common gain. The output lags the input by about one block. */
#ifndef QV_VEK_ANR_LIB_H_
#define QV_VEK_ANR_LIB_H_

#include <stdint.h>

#include "vek_apa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of SetConfig/GetConfig type 1. */
#define VEK_ANR_LEVEL 0  /* 0..5: noise floor -7, -10, -14, -20, -26, -30 dB (default 3) */
#define VEK_ANR_ENABLE 1 /* 0: the output is a copy of the input (default 1) */
#define VEK_ANR_ADAPT 2  /* 0, 1: smoother spectrum, faster noise update in speech */
#define VEK_ANR_SMOOTH 3 /* 0, 1: strong spectrum smoothing */

#define VEK_ANR_VERSION 0x05032ED3
#define VEK_ANR_MEM_SIZE 252128

/* Process records: the input record holds the address of the frame; the output
 * record the address of the output buffer (one frame) and the sample count,
 * which Process fills. */
typedef struct VEK_ANR_PROC_IN {
  const int16_t* data;
} VEK_ANR_PROC_IN;

typedef struct VEK_ANR_PROC_OUT {
  int16_t* data;
  int16_t data_len;
  int16_t reserved[3];
} VEK_ANR_PROC_OUT;

int32_t VEK_ANR_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab);
int32_t VEK_ANR_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle);
int32_t VEK_ANR_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_ANR_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_ANR_Process(void* handle, void* in, int32_t in_size, void* out, int32_t out_size);
uint32_t ANR_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_VEK_ANR_LIB_H_ */
