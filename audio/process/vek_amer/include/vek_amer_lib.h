/* Audio mixer: adds the mono 16-bit frames of up to 32 participants into one
 * frame. Channels take part by a fixed rule (mode 1: the first channels, mode
 * 4: a mask) or by a selection of the loudest voice-active channels with
 * hysteresis (mode 2, and mode 3 beside a fixed mask). Channels that join or
 * leave fade within the frame; the sum is soft-limited to 16 bits; on request
 * every channel also gets the mix without its own voice. */
#ifndef QV_VEK_AMER_LIB_H_
#define QV_VEK_AMER_LIB_H_

#include <stdint.h>

#include "vek_apa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_AMER_MAX_CHANNELS 32

/* Keys of SetConfig/GetConfig type 1. */
#define VEK_AMER_MIX_NUM 1     /* 1..12 channels mixed at most */
#define VEK_AMER_MODE 2        /* 1..4 */
#define VEK_AMER_FIXED_MASK 3  /* mode 3: channels always mixed */
#define VEK_AMER_ONLY_MASK 4   /* mode 4: exactly these channels */
#define VEK_AMER_VAD_FLAG 5    /* 0, 1: per-channel voice detection */
#define VEK_AMER_SPLIT_OUT 6   /* 0, 1: also one output per channel without itself */
#define VEK_AMER_RELEASE 7     /* 85..99 percent energy release per block */
#define VEK_AMER_JOIN_MASK 8   /* read only: channels joined after the last frame */
#define VEK_AMER_MIN_LEVEL 9   /* >= 0: smallest RMS amplitude that is added */

#define VEK_AMER_VERSION 0x0825258A

/* Output record: addresses 0..N-1 receive the per-channel outputs, address N
 * the mix; the three results follow. */
typedef struct VEK_AMER_PROC_OUT {
  int16_t* data[VEK_AMER_MAX_CHANNELS + 1];
  int32_t frame_len;       /* samples */
  int32_t loudest_channel; /* 255 until a selection has run */
  int32_t loudest_level;   /* dB of the loudest smoothed energy; 255 until then */
} VEK_AMER_PROC_OUT;

int32_t VEK_AMER_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab);
int32_t VEK_AMER_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle);
int32_t VEK_AMER_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_AMER_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size);
/* in: 32 input addresses (in_size 256), channel i at position i. */
int32_t VEK_AMER_Process(void* handle, const int16_t* const* in, int32_t in_size,
                         VEK_AMER_PROC_OUT* out, int32_t out_size);
uint32_t VEK_AMER_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_VEK_AMER_LIB_H_ */
