// Deinterlacer: turns an interlaced YUV 4:2:0 frame (two fields of every
// other line) into a progressive one, with a 5-tap vertical filter of the
// frame's two fields or a motion-adaptive method that also looks at the
// previous frame's second field. Memory model: ZQDEI_GetMemSize, the caller
// allocates, ZQDEI_Create builds the instance in that memory; no allocation
// afterwards and no destroy call. Functions give 1 or 0x8000000N codes.
#ifndef QV_RENDER_DEINTERLACE_ZQDEI_H_
#define QV_RENDER_DEINTERLACE_ZQDEI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZQDEI_OK 1
#define ZQDEI_ERR_NULL ((int32_t)0x80000001)    // a null record, handle, memory or plane
#define ZQDEI_ERR_SIZE ((int32_t)0x80000002)    // a frame size the library does not take
#define ZQDEI_ERR_PARAM ((int32_t)0x80000003)   // source luma pitch above 2 x width, bad level
#define ZQDEI_ERR_METHOD ((int32_t)0x80000004)  // a method other than 0 and 1

#define ZQDEI_VERSION 0x0820234A

#define ZQDEI_METHOD_MOTION 0  // motion-adaptive (with the previous frame's second field)
#define ZQDEI_METHOD_5TAP 1    // 5-tap vertical filter of the frame's two fields

typedef struct {
  int32_t width;   // luma pixels, at least 704 and a multiple of 16
  int32_t height;  // luma lines of the whole frame, at least 480 and even
  void* memory;    // set by the caller after ZQDEI_GetMemSize
  int32_t size;    // written by ZQDEI_GetMemSize
} ZQDEI_CREATE_PARAM;

typedef struct {
  uint8_t* src_y0;  // field 0 (the frame's even lines)
  uint8_t* src_u0;
  uint8_t* src_v0;
  uint8_t* src_y1;  // field 1 (the odd lines)
  uint8_t* src_u1;
  uint8_t* src_v1;
  uint8_t* dst_y;  // the progressive picture
  uint8_t* dst_u;
  uint8_t* dst_v;
  int32_t src_luma_pitch;  // from one line of a field to its next line
  int32_t src_chroma_pitch;
  int32_t dst_luma_pitch;
  int32_t dst_chroma_pitch;
  int32_t method;  // ZQDEI_METHOD_*
  int32_t level;   // 2..6, motion-adaptive method only: larger ignores more motion
  int32_t force;   // not 0: always the 5-tap luma, no history kept
} ZQDEI_FRAME_PARAM;

int32_t ZQDEI_GetMemSize(ZQDEI_CREATE_PARAM* param);
int32_t ZQDEI_Create(ZQDEI_CREATE_PARAM* param, void** handle);
int32_t ZQDEI_DeInterlaceProcess(void* handle, ZQDEI_FRAME_PARAM* frame);
int32_t ZQDEI_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_RENDER_DEINTERLACE_ZQDEI_H_
