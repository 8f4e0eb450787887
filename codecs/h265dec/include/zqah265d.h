// Core interface of the H.265 decoder: an ability record, two caller memory
// blocks, one access unit per process call, pictures through a post-decode
// callback. Functions return 1 for success or one of the codes below.
#ifndef QV_CODECS_H265DEC_ZQAH265D_H_
#define QV_CODECS_H265DEC_ZQAH265D_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define H265D_OK 1
#define H265D_ERR_NULL ((int32_t)0x80000001)
#define H265D_ERR_MEM ((int32_t)0x80000002)
#define H265D_ERR_PARAM ((int32_t)0x80000003)
#define H265D_ERR_STREAM ((int32_t)0x80000004)
#define H265D_ERR_DAMAGED ((int32_t)0x80000005)
#define H265D_ERR_UNSUPPORTED ((int32_t)0x80000006)
// Callback status of a RASL picture skipped after a CRA that starts the
// decoding: no picture, and nothing failed.
#define H265D_SKIPPED_RASL ((int32_t)0x80000007)
// A memory block smaller than its layout needs.
#define H265D_ERR_SMALL_BLOCK ((int32_t)-5)

typedef struct ZQAH265D_ABILITY {
  int32_t width;            // >= 80, multiple of 8, at most 8192
  int32_t height;           // >= 96, multiple of 8, at most 8192
  uint32_t max_ref_frames;  // 0..16
  uint32_t frame_threads;   // 0..8
  uint32_t tile_threads;    // 0..8
  int32_t log2_ctb_size;    // 3..6
  uint32_t external_pic;    // 1: the caller supplies the planes with every access unit
  uint32_t conceal_mode;    // 0..4, halved to a level 0..2 by GetMemSize and Create
  int32_t tiles_per_frame;  // copied, not checked
} ZQAH265D_ABILITY;

typedef struct ZQAH265D_MEM_TAB {
  uint64_t size;
  uint32_t alignment;  // 128
  void* base;          // 128-byte aligned, filled by the caller for Create
} ZQAH265D_MEM_TAB;

// 24 bytes.
typedef struct ZQAH265D_PROC_INPUT {
  uint8_t* data;  // emulation-prevention bytes are removed from it in place
  int32_t length;
  int64_t reserved;
} ZQAH265D_PROC_INPUT;

struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU;

// 336 bytes.
typedef struct ZQAH265D_PROC_OUTPUT {
  uint32_t tag;  // 100..102 on input
  int32_t width;
  int32_t height;
  int32_t reserved0;
  int64_t reserved1[3];
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  int32_t poc;
  int32_t decode_time_us;
  struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* caller_record;
  uint32_t released_count;
  uint32_t reserved2;
  uint8_t* released[25];
  uint8_t* block_status_map;  // a byte per CTB; required with concealment
  uint32_t damaged_ctus;
  // Bytes at block_status_map: with concealment at least one per CTB of the
  // created size (ceil(width / CTB) x ceil(height / CTB)), else 0x80000003.
  uint32_t block_status_map_length;
  uint8_t reserved4[32];
} ZQAH265D_PROC_OUTPUT;

// Post-decode callback: (status, the caller's record, decoder handle, 0, user).
typedef int (*HEVCDEC_POST_DECODE_CALLBACK)(int32_t status,
                                            struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* record,
                                            void* handle, int32_t reserved, void* user);

typedef struct ZQAH265D_CALLBACK_PARAM {
  HEVCDEC_POST_DECODE_CALLBACK callback;
  void* user;
} ZQAH265D_CALLBACK_PARAM;

int32_t ZQAH265D_GetMemSize(ZQAH265D_ABILITY* ability, ZQAH265D_MEM_TAB mem_tab[2]);
int32_t ZQAH265D_Create(ZQAH265D_ABILITY* ability, ZQAH265D_MEM_TAB mem_tab[2], void** handle);
// Only type 5 with a 16-byte ZQAH265D_CALLBACK_PARAM.
int32_t ZQAH265D_SetConfig(void* handle, int32_t type, void* value, int32_t size);
int32_t ZQAH265D_Process(void* handle, ZQAH265D_PROC_INPUT* input, int32_t input_size,
                         ZQAH265D_PROC_OUTPUT* output, int32_t output_size);
int32_t ZQAH265D_Wait(void* handle);
int32_t ZQAH265D_Destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif  // QV_CODECS_H265DEC_ZQAH265D_H_
