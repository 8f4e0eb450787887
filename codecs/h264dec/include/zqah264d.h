// Core interface of the main H.264 decoder: two caller memory tables, one
// access unit per process call, pictures through a post-decode callback.
#ifndef QV_CODECS_H264DEC_ZQAH264D_H_
#define QV_CODECS_H264DEC_ZQAH264D_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes shared by the core and the AVC_* layer.
#define H264D_OK 1
#define H264D_ERR_NULL ((int32_t)0x80000001)
#define H264D_ERR_MEM ((int32_t)0x80000002)
#define H264D_ERR_PARAM ((int32_t)0x80000003)
#define H264D_ERR_STREAM ((int32_t)0x80000004)
#define H264D_ERR_DAMAGED ((int32_t)0x80000005)
#define H264D_ERR_UNSUPPORTED ((int32_t)0x80000006)

#define H264D_VERSION 0x20732A28

typedef struct H264D_ABILITY {
  int32_t width;            // coded width, >= 64, multiple of 16
  int32_t height;           // coded frame height, >= 64, multiple of 16
  uint32_t max_ref_frames;  // 0..16
  int32_t thread_count;     // 1..8
  uint32_t output_in_place; // 0 or 1
  uint32_t conceal_mode;    // 0..4
} H264D_ABILITY;

typedef struct H264D_MEM_TAB {
  uint64_t size;
  uint32_t alignment;  // always 128
  void* base;          // 128-byte aligned, filled by the caller for Create
} H264D_MEM_TAB;

typedef struct H264D_PROCESS_IN {
  // Emulation-prevention bytes are removed from it in place while decoding.
  uint8_t* stream;
  int32_t stream_length;
  int32_t reserved;
} H264D_PROCESS_IN;

typedef struct H264D_PROCESS_OUT {
  int32_t tag;  // 100..102 on input
  int32_t width;
  int32_t height;
  int32_t luma_stride;
  int32_t cb_stride;
  int32_t cr_stride;
  uint8_t reserved0[8];
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  uint8_t reserved1[8];
  int32_t poc;
  int32_t field_coded;
  int32_t missing_field;
  int32_t decode_time_us;
  void* caller_record;
  int32_t released_count;
  int32_t released_reserved;
  void* released[24];
  int32_t concealed_mbs;
  int32_t reserved2;
  uint8_t* conceal_map;
  // Bytes at conceal_map: with concealment at least one per macroblock of
  // the created size, else 0x80000003.
  uint32_t conceal_map_length;
  uint8_t reserved3[28];
} H264D_PROCESS_OUT;

// Post-decode callback: (decode result, caller record, decoder handle, 0 or the
// frame context's thread index for a gap-filling request, user pointer). The
// caller record is the AVC_* layer's per-call record (avc_decoder.h).
struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU;
typedef void (*H264D_POST_DECODE_CB)(int32_t result,
                                     struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* caller_record,
                                     void* handle, int32_t thread_index, void* user);

typedef struct H264D_CALLBACK_PARAM {
  H264D_POST_DECODE_CB callback;
  void* user;
} H264D_CALLBACK_PARAM;

// Configuration: type 1 {key, value} (key 1 B deblocking, 2 watermark, 3 SVC
// flag), type 5 the callback record; GetConfig type 3 reads the version.
typedef struct H264D_CONFIG_KEY_VALUE {
  int32_t key;
  int32_t value;
} H264D_CONFIG_KEY_VALUE;

int32_t ZQAH264D_GetMemSize(const H264D_ABILITY* ability, H264D_MEM_TAB mem_tab[2]);
int32_t ZQAH264D_Create(const H264D_ABILITY* ability, H264D_MEM_TAB mem_tab[2], void** handle);
int32_t ZQAH264D_SetConfig(void* handle, int32_t type, void* param, int32_t size);
int32_t ZQAH264D_GetConfig(void* handle, int32_t type, void* out, int32_t size);
int32_t ZQAH264D_Process(void* handle, H264D_PROCESS_IN* in, int32_t in_size,
                         H264D_PROCESS_OUT* out, int32_t out_size);
int32_t ZQAH264D_Wait(void* handle);
int32_t ZQAH264D_Destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif  // QV_CODECS_H264DEC_ZQAH264D_H_
