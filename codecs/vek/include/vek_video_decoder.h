// The per-access-unit record that the H.264 and H.265 decoders share: the
// caller fills it for a decode call, the decoder completes it and hands the
// same record to the post-decode callback.
#ifndef QV_CODECS_VEK_VEK_VIDEO_DECODER_H_
#define QV_CODECS_VEK_VEK_VIDEO_DECODER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AVC_DECODE_STATUS {
  int32_t field_coded;     // 1 when coded as two field pictures (H.265: always 0)
  int32_t missing_field;   // 0, 1 top missing, 2 bottom missing, 3 both
  int32_t buffer_request;  // gap filling in place: 1 replacement wanted, 2 gap frame freed
} AVC_DECODE_STATUS;

// 208 bytes: a count and up to 25 luma pointers.
typedef struct AVC_RELEASED_BUFFERS {
  int32_t count;
  int32_t reserved;
  uint8_t* luma[25];  // luma pointers of caller buffers the decoder no longer needs
} AVC_RELEASED_BUFFERS;

typedef struct _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU {
  uint8_t* luma;  // 16-byte aligned, stride = width
  uint8_t* cb;    // stride = width / 2
  uint8_t* cr;
  uint8_t* replacement_luma;  // H.264: set by the callback on a buffer request
  uint8_t* replacement_cb;
  uint8_t* replacement_cr;
  void* reserved0[3];
  int32_t width;    // out
  int32_t height;   // out
  uint8_t* stream;  // one access unit in byte-stream format; rewritten in place
  int32_t stream_length;
  int32_t reserved1;
  AVC_DECODE_STATUS* status;
  AVC_RELEASED_BUFFERS* released;
  uint8_t* conceal_map;  // one byte per macroblock or CTB; required with concealment
  // Bytes at conceal_map; the decoders refuse a map shorter than their
  // macroblock or CTB count (0x80000003).
  int64_t conceal_map_length;
  int64_t reserved2;
  int32_t decode_time_us;  // out
  int32_t concealed_mbs;   // in/out: damaged macroblocks or CTUs
  int32_t poc;             // out
  int32_t reserved3;       // out, always 0
} _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU;

// conceal_map_length as the decoders' 32-bit map length: a negative length is
// 0, and lengths beyond 32 bits are more than any map needs.
static inline uint32_t VEK_ConcealMapLength32(int64_t length) {
  return length < 0 ? 0u : length > INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : (uint32_t)length;
}

#ifdef __cplusplus
}
#endif

#endif  // QV_CODECS_VEK_VEK_VIDEO_DECODER_H_
