// SVAC (GB/T 25724) video decoder (SVAC_*): 8-bit 4:2:0 and monochrome
// pictures, frame and field pictures, one base layer and an optional
// spatial enhancement layer of twice the size.
//
// Memory model: SVAC_GetDecoderMemSize, the caller allocates one block,
// SVAC_CreateDecoder builds the decoder inside it; nothing is allocated
// afterwards and there is no destroy call (the caller frees its block).
// Each SVAC_DecodeOneFrame takes the units of one access unit; the stream
// bytes are modified in place (emulation-prevention bytes are removed).
// Encrypted units are dropped and authentication data are not verified.
// Functions return 1 for success or a 0x8000000N code.
#ifndef QV_CODECS_SVACDEC_SVACDEC_H_
#define QV_CODECS_SVACDEC_SVACDEC_H_

#include <stdint.h>

#define SVAC_OK 1
#define SVAC_E_ARGUMENT ((int32_t)0x80000001)     // null handle or record
#define SVAC_E_MEMORY ((int32_t)0x80000002)       // null/unaligned plane or stream, small block
#define SVAC_E_HEADER ((int32_t)0x80000004)       // refused sequence header or layer
#define SVAC_E_PICTURE ((int32_t)0x80000005)      // incomplete or bad picture, no IDR yet
#define SVAC_E_NO_SEQUENCE ((int32_t)0x80000006)  // nothing decodable in the buffer

#define SVAC_VERSION 0x013026ABu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SVAC_DECODER_PARAM {
  void* buffer;   // the memory block (SVAC_CreateDecoder)
  int32_t size;   // its size; written by SVAC_GetDecoderMemSize
  int32_t width;  // for two layers the enhancement layer's size
  int32_t height;
  int32_t reserved;
  int32_t* two_layer;  // non-zero: the stream has an enhancement layer
} SVAC_DECODER_PARAM;

typedef struct SVAC_DECODE_FRAME_PARAM {
  uint8_t* y;  // planes, each 16-byte aligned
  uint8_t* cb;
  uint8_t* cr;
  uint8_t reserved0[48];
  int32_t width;  // written: the output picture's size
  int32_t height;
  uint8_t* stream;
  int32_t stream_length;
  int32_t reserved1;
  int32_t* field_flag;  // written when non-null: 1 for a picture coded as two fields
  uint8_t reserved2[44];
  int32_t keep_interleaved;  // non-zero: Cb/Cr interleaved into the cb plane
  int32_t reserved3;
} SVAC_DECODE_FRAME_PARAM;

typedef struct SVAC_USER_DATA_BLOCK {
  int32_t present;  // 1 when filled by this call
  int32_t sub_code;
  int32_t bytes[4];
  int32_t numbers[2];  // 16-bit, coded low byte first
  int32_t count;       // payload bytes, 0 to 255
  uint8_t payload[255];
} SVAC_USER_DATA_BLOCK;

typedef struct SVAC_DECODE_EXT_INFO {
  int32_t region_count;      // 0 to 15
  int32_t region[4][16];     // the four 8-bit coordinates of each rectangle, in coded order
  int32_t year, month, day;  // written only when the time item carries a date
  int32_t hour, minute, second, fraction;
  SVAC_USER_DATA_BLOCK* user_data[3];  // sub-codes 0x20, 0x21, 0x22; null: not wanted
} SVAC_DECODE_EXT_INFO;

typedef struct SVAC_SEQUENCE_INFO {
  int32_t width;
  int32_t height;
  int32_t* info;  // progressive flag, frame rate, two-layer flag
} SVAC_SEQUENCE_INFO;

int32_t SVAC_GetDecoderMemSize(SVAC_DECODER_PARAM* param);
int32_t SVAC_CreateDecoder(SVAC_DECODER_PARAM* param, void** handle);
// ext may be null.
int32_t SVAC_DecodeOneFrame(void* handle, SVAC_DECODE_FRAME_PARAM* frame,
                            SVAC_DECODE_EXT_INFO* ext);
// The payload of a sequence-header unit (the bytes after its unit header).
int32_t SVAC_InterpretSequenceHdr(const uint8_t* payload, int32_t length, SVAC_SEQUENCE_INFO* info);
int32_t SVAC_SetDecoderBDeblock(void* handle, int32_t enable);
int32_t SVAC_GetRefImageSize(void* handle, int32_t* size);
int32_t SVAC_SaveRefImage(void* handle, uint8_t* buffer);
int32_t SVAC_UpdateRefImage(void* handle, const uint8_t* buffer);
uint32_t SVAC_GetDecoderVersion(void);
// 0 I, 1 P, 2 B for the first slice unit of the data.
int32_t SVAC_GetFrameType(const uint8_t* data, int32_t length, int32_t* type);
// The base-layer picture of a two-layer stream's latest reference; 0 for a
// single-layer stream.
int32_t SVAC_GetBasicPic(void* handle, uint8_t* y, uint8_t* cb, uint8_t* cr,
                         int32_t keep_interleaved);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_SVACDEC_SVACDEC_H_
