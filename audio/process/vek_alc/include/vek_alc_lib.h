/* Level control: a click-free volume control for mono 16-bit PCM. A volume
 * index 1..100 maps to -20..+20 dB; the applied gain walks towards it by 3
 * percent points per 128-sample block and never lets a block clip. */
#ifndef QV_VEK_ALC_LIB_H_
#define QV_VEK_ALC_LIB_H_

#include <stdint.h>

#include "vek_apa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of SetConfig/GetConfig type 1. Refused keys and values give 0x81F00003. */
#define VEK_ALC_VOLUME 1      /* volume index 1..100; the gain walks there */
#define VEK_ALC_JUMP_ARM 2    /* value 1: lets the next key 3 set the gain at once */
#define VEK_ALC_VOLUME_JUMP 3 /* volume index 1..100, applied at once while armed */

#define VEK_ALC_VERSION 0x044428ED

int32_t VEK_ALC_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab);
int32_t VEK_ALC_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle);
int32_t VEK_ALC_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_ALC_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size);
/* Plain buffers: in_bytes 128..8193 (odd byte counts drop the last byte),
 * out_bytes >= in_bytes; the whole output buffer is cleared first. */
int32_t VEK_ALC_Process(void* handle, const int16_t* in, int32_t in_bytes, int16_t* out,
                        int32_t out_bytes);
uint32_t VEKALC_get_vision(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_VEK_ALC_LIB_H_ */
