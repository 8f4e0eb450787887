// MPEG-4 part 2 video decoder (MP4DEC_*): rectangular video object layers
// with 8-bit 4:2:0 samples; I-, P- and B-VOPs, H.263 and MPEG quantisation,
// half- and quarter-sample motion, four vectors per macroblock, AC/DC
// prediction, video packets, interlaced VOLs; an optional deblocking and
// deringing filter on output and a watermark carried in intra VOPs.
//
// Memory model: MP4DEC_GetMemSize, the caller allocates one block,
// MP4DEC_Create builds the decoder inside it; nothing is allocated afterwards
// and there is no destroy call (the caller frees its block). Pictures leave
// in decoding order: MP4DEC_DecodeOneFrame writes the last VOP of its buffer
// into slot 0 of the frame record. Functions return 1 for success or a
// 0x8000000N code.
#ifndef QV_CODECS_MPEG4DEC_MP4DEC_H_
#define QV_CODECS_MPEG4DEC_MP4DEC_H_

#include <stdint.h>

#define MP4DEC_OK 1
#define MP4DEC_E_ARGUMENT ((int32_t)0x80000001)     // null handle or required argument
#define MP4DEC_E_MEMORY ((int32_t)0x80000002)       // null/small memory, null or unaligned plane
#define MP4DEC_E_PARAM ((int32_t)0x80000003)        // bad count, mode, size or too short input
#define MP4DEC_E_DATA ((int32_t)0x80000005)         // undecodable data, or no VOP decoded
#define MP4DEC_E_UNSUPPORTED ((int32_t)0x80000006)  // unsupported VOL or a size mismatch

#define MP4DEC_VERSION 0x08211D73u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MP4DEC_CREATE_PARAM {
  void* buffer;   // the memory block (MP4DEC_Create)
  int32_t size;   // its size in bytes; written by MP4DEC_GetMemSize
  int32_t width;  // luma samples
  int32_t height;
} MP4DEC_CREATE_PARAM;

// Three planes: Y, then U (Cb), then V (Cr).
typedef struct MP4DEC_IMAGE {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
} MP4DEC_IMAGE;

// Output slots hold width x height luma and (width/2) x (height/2) samples
// per chroma plane, rows packed (stride = row width).
typedef struct MP4DEC_FRAME {
  MP4DEC_IMAGE image[3];  // MP4DEC_DecodeOneFrame uses image[0] only
  int32_t width16;        // written by MP4DEC_DecodeOneFrame: the 16-aligned size
  int32_t height16;
  const uint8_t* stream;  // read by MP4DEC_DecodeOneFrame
  int32_t length;
} MP4DEC_FRAME;

typedef struct MP4DEC_UNIT {
  const uint8_t* data;
  int32_t length;
} MP4DEC_UNIT;

typedef struct MP4DEC_VOL_INFO {
  int32_t width;        // out
  int32_t height;       // out
  int32_t* interlaced;  // out; must not be null
} MP4DEC_VOL_INFO;

int32_t MP4DEC_GetMemSize(MP4DEC_CREATE_PARAM* param);
int32_t MP4DEC_Create(MP4DEC_CREATE_PARAM* param, void** handle);

// Deblocking of luma and chroma block edges, deringing; on the output only.
int32_t MP4DEC_SetDeblock(void* handle, int32_t on);
int32_t MP4DEC_SetDering(void* handle, int32_t on);
// Bit 0: decode the first B-VOP of a MP4DEC_Decode group, bit 1: the second.
int32_t MP4DEC_SetBDecodeMask(void* handle, uint32_t mask);
int32_t MP4DEC_SetDetectWatermark(void* handle, int32_t on);
// The watermark block length (0 without one); *payload gets its payload.
int32_t MP4DEC_GetWatermark(void* handle, uint8_t** payload);

// The newest reference picture and the time state, to resume decoding.
int32_t MP4DEC_GetRefImageSize(void* handle, int32_t* size);
int32_t MP4DEC_SaveRefImage(void* handle, uint8_t* buffer);
int32_t MP4DEC_UpdateRefImage(void* handle, const uint8_t* buffer);

// One start-code unit per entry. Mode 0 writes every VOP to image[0]; modes
// 1 and 2 hold an I- or P-VOP back in image[1] or image[2] so that the B-VOPs
// before it (selected by the B-decode mask) come first. Returns how many
// pictures image[0], image[1], ... then hold in display order, or an error.
int32_t MP4DEC_Decode(void* handle, const MP4DEC_UNIT* units, int32_t count, uint32_t mode,
                      MP4DEC_FRAME* frame);
// mode + 1 entries, one frame each (any number of units).
int32_t MP4DEC_Decode_frames(void* handle, const MP4DEC_UNIT* frames, uint32_t mode,
                             MP4DEC_FRAME* frame);
// Every unit of frame->stream; each decoded VOP goes to image[0].
int32_t MP4DEC_DecodeOneFrame(void* handle, MP4DEC_FRAME* frame);

// Coding type of the first VOP: 0 I, 1 P, 2 B (3, an S-VOP, is refused).
int32_t MP4DEC_GetFrameType(const uint8_t* data, int32_t length, int32_t* type);
uint32_t MP4DEC_GetVersion(void);
// Size and interlacing of the first VOL in the data; needs no instance.
int32_t MP4DEC_InterpretVOL(const uint8_t* data, int32_t length, MP4DEC_VOL_INFO* info);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_MPEG4DEC_MP4DEC_H_
