// JPEG picture decoder: baseline, extended-sequential and progressive Huffman
// JPEG (8-bit, one or three components, seven sampling layouts) decoded into
// planar 4:2:0 YUV in caller memory, with the watermark block hidden in the
// luma coefficients of sequential 4:2:0 pictures, and a writer of a standard
// baseline 4:2:0 header.
//
// Memory model: JPGDEC_GetMemSize reports the block size, the caller allocates
// it, JPGDEC_Create builds the instance inside and nothing is allocated after
// that; there is no destroy call (the caller frees its block). Functions give
// 1 for success and 0x8000000N codes otherwise.
#ifndef QV_CODECS_JPEG_JPGDEC_H_
#define QV_CODECS_JPEG_JPGDEC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JPGDEC_OK 1
#define JPGDEC_ERR_PARAM ((int32_t)0x80000001)   // null instance/record/pointer, length < 1
#define JPGDEC_ERR_NULL ((int32_t)0x80000002)    // null data, memory block, stream or plane
#define JPGDEC_ERR_SIZE ((int32_t)0x80000003)    // unlisted layout (GetMemSize), size mismatch
#define JPGDEC_ERR_STREAM ((int32_t)0x80000005)  // no frame header, bad segment or scan
#define JPGDEC_ERR_UNSUPPORTED ((int32_t)0x80000006)

#define JPGDEC_VERSION 0x08A32193

// Sampling-layout codes: H1 V1 H2 V2 H3 V3 nibbles from bit 31 down,
// normalised so that all-2 factors count as 1.
#define JPGDEC_LAYOUT_GREY 0x11000000u
#define JPGDEC_LAYOUT_444 0x11111100u
#define JPGDEC_LAYOUT_440 0x12111100u
#define JPGDEC_LAYOUT_422 0x21111100u
#define JPGDEC_LAYOUT_420 0x22111100u
#define JPGDEC_LAYOUT_CB12_CR21 0x22122100u
#define JPGDEC_LAYOUT_CB21_CR12 0x22211200u

// Bytes JPGDEC_GenerateFileHdr writes (its header never grows).
#define JPGDEC_FILE_HDR_SIZE 615

typedef struct {
  uint32_t layout;      // sampling-layout code
  int32_t components;   // 1 or 3
  int32_t progressive;  // 0 for SOF0/SOF1, 1 for SOF2
} JPGDEC_FORMAT_INFO;

typedef struct {
  int32_t width;
  int32_t height;
  JPGDEC_FORMAT_INFO* format;  // caller-owned, filled by JPGDEC_GetImageInfo
} JPGDEC_IMAGE_INFO;

typedef struct {
  void* buffer;   // the caller's memory block (read by JPGDEC_Create)
  uint32_t size;  // bytes the block needs (written by JPGDEC_GetMemSize)
  int32_t width;
  int32_t height;
  JPGDEC_FORMAT_INFO* format;
} JPGDEC_DECODER_PARAM;

typedef struct {
  uint8_t* y;           // luma, width x height bytes packed
  uint8_t* cb;          // second frame component, (width / 2) x (height / 2)
  uint8_t* cr;          // third frame component
  int32_t reserved[4];  // neither read nor written
  int32_t out_width;    // written: the picture size rounded down to even
  int32_t out_height;
  uint8_t* stream;  // one complete JPEG picture; rewritten in place
  int32_t stream_length;
} JPGDEC_DECODE_FRAME_PARAM;

int32_t JPGDEC_GetImageInfo(const uint8_t* data, int32_t length, JPGDEC_IMAGE_INFO* info);
int32_t JPGDEC_GetMemSize(JPGDEC_DECODER_PARAM* param);
int32_t JPGDEC_Create(JPGDEC_DECODER_PARAM* param, void** instance);
int32_t JPGDEC_DecodeOneFrame(void* instance, JPGDEC_DECODE_FRAME_PARAM* frame);
int32_t JPGDEC_SetDecWatermark(void* instance, int32_t flag);
// The watermark block of the last picture (4-byte magic, 16-bit little-endian
// payload length L, payload): gives L + 6, or 0 when there is none.
int32_t JPGDEC_GetDecoderWatermark(void* instance, uint8_t** block);
int32_t JPGDEC_GetVersion(void);
// SOI, COM, two DQT, SOF0 (three components, 2x2/1x1/1x1), four DHT with the
// standard tables and SOS; no EOI. `out` needs JPGDEC_FILE_HDR_SIZE bytes.
int32_t JPGDEC_GenerateFileHdr(int32_t quality, int32_t width, int32_t height, uint8_t* out,
                               int32_t* length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_JPEG_JPGDEC_H_
