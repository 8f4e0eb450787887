/* Howling suppression: finds acoustic feedback in mono 16-bit PCM (narrow
 * peaks far above the rest of the spectrum and above their harmonic
 * relatives, that persist over consecutive analysis passes) and removes each
 * confirmed frequency with a second-order notch. Rates and frame lengths:
 * 8 kHz 80, 320; 16 kHz 128, 160, 320, 448, 480, 640, 896, 1024, 1152;
 * 32 kHz 256, 480, 640, 1280; 48 kHz 384, 480, 960, 1024, 1440, 1920. */
#ifndef QV_VEK_HS_LIB_H_
#define QV_VEK_HS_LIB_H_

#include <stdint.h>

#include "vek_apa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of SetConfig type 1; refused keys and values give 0x81F00003. */
#define VEK_HS_SWITCH 0x1000      /* 0, 1 (default 1): 0 copies the input */
#define VEK_HS_PERSISTENCE 0x1001 /* 12288 ~220 ms, 12289 ~340 ms, 12290 three passes */
#define VEK_HS_DEPTH 0x1002       /* 0..6 notch depth (default 2) */
#define VEK_HS_HOLD_TIME 0x1003   /* 0..2000 passes a notch lives (default 500) */
#define VEK_HS_PEAKS 0x1004       /* 1..24 peaks per pass = most notches (default 12) */
#define VEK_HS_PROGRESSIVE 0x1005 /* 1: notches deepen stage by stage (FFT 2048 only) */
#define VEK_HS_HOLD 0x1006        /* 1: notches do not age */
#define VEK_HS_CLEAR 0x1007       /* 1 with VEK_HS_HOLD set: drop every notch */

/* Keys of GetConfig type 1, in the same order. */
#define VEK_HS_GET_SWITCH 0x2000
#define VEK_HS_GET_PERSISTENCE 0x2001
#define VEK_HS_GET_PEAKS 0x2002
#define VEK_HS_GET_DEPTH 0x2003
#define VEK_HS_GET_HOLD_TIME 0x2004
#define VEK_HS_GET_PROGRESSIVE 0x2005
#define VEK_HS_GET_HOLD 0x2006
#define VEK_HS_GET_CLEAR 0x2007

#define VEK_HS_VERSION 0x0C83255F
#define VEK_HS_MEM_SIZE 94672

typedef struct VEK_HS_PROC_IN {
  const int16_t* data;
} VEK_HS_PROC_IN;

/* `counter` and `indicator` are the library's: keep them between calls
 * (both start at 0). */
typedef struct VEK_HS_PROC_OUT {
  int16_t* data;
  int32_t data_len;
  int32_t counter;
  int32_t indicator;
  int32_t reserved;
} VEK_HS_PROC_OUT;

int32_t VEK_HS_GetMemSize(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab);
int32_t VEK_HS_Create(const _APA_AUDIO_INFO_* info, _APA_MEM_TAB_* mem_tab, void** handle);
int32_t VEK_HS_SetConfig(void* handle, int32_t type, const _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_HS_GetConfig(void* handle, int32_t type, _APA_KEY_PARAM_* param, int32_t size);
int32_t VEK_HS_Process(void* handle, void* in, int32_t in_size, void* out, int32_t out_size);
uint32_t VEK_HS_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_VEK_HS_LIB_H_ */
