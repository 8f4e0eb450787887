// PCM resampler: changes the sample rate of one channel of 16-bit PCM by
// band-limited interpolation (a windowed-sinc table read at a fractional
// phase). The caller asks for the memory size, allocates the block and builds
// the instance inside it; each process call converts one fixed-length block
// with no allocation. A block of L input samples yields out/in x L samples,
// so the block length must make that a whole number.
#ifndef QV_FC_RESAMPLE_VEK_RESAMPLE_H_
#define QV_FC_RESAMPLE_VEK_RESAMPLE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_RES_OK 0
#define VEK_RES_E_NOT_SIZED ((int32_t)0x80000000u)  // GetMemSize was not called
#define VEK_RES_E_MODE ((int32_t)0x80000001u)       // filter mode not 1 or 2
#define VEK_RES_E_RATE ((int32_t)0x80000002u)       // a rate outside the list
#define VEK_RES_E_BUFFER ((int32_t)0x80000003u)     // null data, memory or handle
#define VEK_RES_E_FORMAT ((int32_t)0x80000004u)     // format not 1
#define VEK_RES_E_NULL ((int32_t)0x80000005u)       // null record
#define VEK_RES_E_BLOCK ((int32_t)0x80000006u)      // block below 40 samples
#define VEK_RES_E_HANDLE ((int32_t)0x80000007u)     // null handle
#define VEK_RES_E_RATIO ((int32_t)0x80000009u)      // block x out / in not whole
#define VEK_RES_E_BITS ((int32_t)0x8000000Au)       // bits not 16
#define VEK_RES_E_HISTORY ((int32_t)0x8000000Bu)    // instance without history

#define VEK_RES_VERSION 0x08A22C8Eu

typedef struct _VEK_RESAMPLE_PARAM_ {
  uint32_t format;           // 1
  uint32_t bits_per_sample;  // 16
  uint32_t filter_mode;      // 1 table look-up, 2 interpolated between entries
  uint32_t block_length;     // input samples per process call, >= 40
  uint32_t in_rate;          // 8000 16000 22050 24000 32000 44100 48000 96000 192000
  uint32_t out_rate;
  uint32_t in_block_bytes;  // written by GetMemSize
  uint32_t out_capacity;    // bytes, written by GetMemSize
} _VEK_RESAMPLE_PARAM_;

typedef struct _VEK_RES_MEM_TAB_ {
  void* base;
  uint32_t size;
  uint32_t alignment;
} _VEK_RES_MEM_TAB_;

typedef struct _VEK_RES_PROC_PARAM_ {
  const int16_t* in;  // block_length samples
  int16_t* out;       // room for out_capacity bytes
  int32_t out_samples;
} _VEK_RES_PROC_PARAM_;

int32_t VEK_RES_GetMemSize(_VEK_RESAMPLE_PARAM_* param, _VEK_RES_MEM_TAB_* mem);
int32_t VEK_RES_Create(const _VEK_RESAMPLE_PARAM_* param, const _VEK_RES_MEM_TAB_* mem,
                       void** handle);
int32_t VEK_RES_Process(void* handle, _VEK_RES_PROC_PARAM_* proc);
int32_t VEK_RES_Reset(void* handle);
uint32_t VEK_RES_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_FC_RESAMPLE_VEK_RESAMPLE_H_
