/* Records and return codes shared by the audio-processing libraries (gain,
 * level, mixer, noise, howling). Every library works inside one block of
 * caller memory: GetMemSize reports size and alignment, the caller allocates,
 * Create builds the instance in place, nothing is allocated afterwards. */
#ifndef QV_VEK_APA_H_
#define QV_VEK_APA_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _APA_AUDIO_INFO_ {
  uint32_t channel_num;
  uint32_t sample_rate;     /* Hz */
  uint32_t bits_per_sample; /* only 16 is accepted */
  uint32_t data_len;        /* samples per channel in one frame */
  int32_t reserved[4];
} _APA_AUDIO_INFO_;

typedef struct _APA_MEM_TAB_ {
  uint32_t size;     /* bytes */
  int32_t alignment; /* bytes */
  int32_t space;
  int32_t attrs;
  void* base; /* caller's memory */
  int32_t plat;
} _APA_MEM_TAB_;

typedef struct _APA_KEY_PARAM_ {
  int32_t index;
  int32_t value;
} _APA_KEY_PARAM_;

/* Configuration types of SetConfig/GetConfig. */
#define VEK_APA_CONFIG_KEY 1
#define VEK_APA_CONFIG_VERSION 4

#define VEK_APA_OK 1
#define VEK_APA_ERR_SIZE ((int32_t)0x81F00001)
#define VEK_APA_ERR_NULL ((int32_t)0x81F00002)
#define VEK_APA_ERR_CONFIG ((int32_t)0x81F00003)
#define VEK_APA_ERR_VALUE ((int32_t)0x81F00004)
#define VEK_APA_ERR_BITS ((int32_t)0x81F00005)
#define VEK_APA_ERR_CHANNELS ((int32_t)0x81F00006)
#define VEK_APA_ERR_RATE ((int32_t)0x81F00007)
#define VEK_APA_ERR_LENGTH ((int32_t)0x81F00008)
#define VEK_APA_ERR_MEMORY ((int32_t)0x81F00009)
#define VEK_APA_ERR_CORE ((int32_t)0x81F10001)

#ifdef __cplusplus
}
#endif

#endif /* QV_VEK_APA_H_ */
