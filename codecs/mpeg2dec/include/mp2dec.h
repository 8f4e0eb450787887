// MPEG-2 video decoder (MP2DEC_*): main profile, 4:2:0, frame and field
// pictures, I, P and B. Memory model: MP2DEC_GetMemSize, the caller
// allocates one block, MP2DEC_Create builds the decoder inside it; nothing is
// allocated afterwards. Pictures leave in decoding order, one per
// MP2DEC_DecodeOneFrame call that completes a frame (a field pair counts as
// one frame). Functions return 1 for success or a 0x8000000N code.
#ifndef QV_CODECS_MPEG2DEC_MP2DEC_H_
#define QV_CODECS_MPEG2DEC_MP2DEC_H_

#include <stdint.h>

#define MP2DEC_OK 1
#define MP2DEC_E_ARGUMENT ((int32_t)0x80000001)     // null handle, record or out pointer
#define MP2DEC_E_MEMORY ((int32_t)0x80000002)       // null/misaligned planes or stream, small block
#define MP2DEC_E_SIZE ((int32_t)0x80000003)         // width above 4096 or height above 2048
#define MP2DEC_E_NO_PICTURE ((int32_t)0x80000005)   // no complete picture, or a stream error
#define MP2DEC_E_UNSUPPORTED ((int32_t)0x80000006)  // chroma format or scalable extension

#define MP2DEC_VERSION 0x08801C55u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MP2DEC_PARAM {
  void* buffer;   // the memory block
  uint32_t size;  // its size; written by MP2DEC_GetMemSize
  uint32_t width;
  uint32_t height;
} MP2DEC_PARAM;

typedef struct MP2DEC_FRAME {
  uint8_t* y;   // output planes, each 16-byte aligned: width x height luma,
  uint8_t* cb;  // (width / 2) x (height / 2) chroma, no padding
  uint8_t* cr;
  uint64_t reserved[6];
  uint32_t width;  // written: the decoder's picture size
  uint32_t height;
  const uint8_t* stream;
  uint32_t stream_length;
} MP2DEC_FRAME;

int32_t MP2DEC_GetMemSize(MP2DEC_PARAM* param);
int32_t MP2DEC_Create(MP2DEC_PARAM* param, void** handle);
// 1 when a complete picture was written to the output planes.
int32_t MP2DEC_DecodeOneFrame(void* handle, MP2DEC_FRAME* frame);
// As MP2DEC_DecodeOneFrame, but 3 when a frame was completed and 2 when only
// a first field was decoded.
int32_t MP2DEC_DecodeFrame(void* handle, MP2DEC_FRAME* frame);
// The first picture header's coding type - 1: 0 I, 1 P, 2 B.
int32_t MP2DEC_GetFrameType(const uint8_t* data, int32_t length, int32_t* type);
// Width and height from a sequence header that begins with its start code.
int32_t MP2DEC_InterpretSHDR(const uint8_t* data, int32_t length, int32_t* width, int32_t* height);
int32_t MP2DEC_GetRefImageSize(void* handle, uint32_t* size);
// The newer reference picture to or from a buffer of MP2DEC_GetRefImageSize
// bytes, so decoding can resume from a saved reference.
int32_t MP2DEC_SaveRefImage(void* handle, uint8_t* buffer);
int32_t MP2DEC_UpdateRefImage(void* handle, const uint8_t* buffer);
int32_t MP2DEC_SetBDecodeMask(void* handle, int32_t mask);
int32_t MP2DEC_SetBDecodeNum(void* handle, int32_t count);
int32_t MP2DEC_SetDetectWatermark(void* handle, int32_t flag);
uint32_t MP2DEC_GetVersion(void);
int32_t MP2DEC_GetCPUID(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_MPEG2DEC_MP2DEC_H_
