// Baseline JPEG encoder (JPGENC_*): one planar YUV 4:2:0 picture becomes a
// sequential-DCT, Huffman-coded JPEG file in the caller's buffer, optionally
// with a watermark of one byte per 16x16 block hidden in the quantised luma
// coefficients. Memory model: JPGENC_GetMemSize, the caller allocates the
// block, JPGENC_Create builds the encoder inside it; nothing is allocated
// afterwards. Functions return 1 for success or a 0x8000000N code.
#ifndef QV_CODECS_JPEGENC_JPGENC_H_
#define QV_CODECS_JPEGENC_JPGENC_H_

#include <stdint.h>

#define JPGENC_OK 1
#define JPGENC_E_ARGUMENT ((int32_t)0x80000000)  // a null argument
#define JPGENC_E_BUFFER ((int32_t)0x80000001)    // memory block or output buffer too small
#define JPGENC_E_SIZE ((int32_t)0x80000002)      // zero (or above 65535) width or height

#define JPGENC_MEM_SIZE 7096u
#define JPGENC_MIN_MEM_SIZE 6056u
#define JPGENC_MIN_OUTPUT 1025u
#define JPGENC_VERSION 0x086224CBu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JPGENC_PARAM {
  uint32_t width;
  uint32_t height;
  void* buffer;      // the memory block
  uint32_t size;     // its size; written by JPGENC_GetMemSize
  int32_t* quality;  // 1 to 100 (below 2 counts as 1, above 100 as 100)
} JPGENC_PARAM;

typedef struct JPGENC_PICTURE {
  uint32_t width;
  uint32_t height;
  const uint8_t* watermark;  // bytes to embed, one per macroblock in raster order
  uint32_t watermark_length;
} JPGENC_PICTURE;

// Planes: Y with a stride of the width rounded up to 16 and the height
// rounded up to 16 rows; Cb and Cr with half that stride and half those rows.
// The encoder reads the padding.
typedef struct JPGENC_ENCODE_PARAM {
  uint8_t** planes;  // {Y, Cb, Cr}
  uint8_t* output;
  uint32_t output_size;
  uint32_t output_length;  // written
  JPGENC_PICTURE* picture;
} JPGENC_ENCODE_PARAM;

int32_t JPGENC_GetMemSize(JPGENC_PARAM* param);
int32_t JPGENC_Create(JPGENC_PARAM* param, void** context);
int32_t JPGENC_SetQuality(void* context, int32_t quality);
int32_t JPGENC_Compress(void* context, JPGENC_ENCODE_PARAM* param);
uint32_t JPGENC_GetVersion(void);

// The steps JPGENC_Create, JPGENC_SetQuality and JPGENC_Compress take,
// exported one by one.
// Starts a file in the record's output buffer: resets the position and writes
// the header. 1, or the codes of JPGENC_Compress.
int32_t JPGENC_start_compress(void* context, JPGENC_ENCODE_PARAM* param);
// Flushes the entropy coder and writes EOI; returns the bytes written, 0 when
// they did not fit.
uint32_t JPGENC_finish_compress(void* context);
// Writes FF, the marker code, the big-endian length (data + 2) and the data at
// the output position; 1, or 0 for more than 65533 bytes or too little room.
int32_t JPGENC_write_marker(void* context, uint8_t marker, const uint8_t* data, uint32_t length);
// Table `which` (0 luminance, 1 chrominance) from 64 natural-order base values
// scaled by scale / 100, each 1 to 255; then its rounding terms and
// reciprocals.
int32_t JPGENC_add_quant_table(void* context, int32_t which, const uint16_t* base, int32_t scale);
// The scale of a quality: 5000 / q below 50, 200 - 2q from 50 (q clamped to 1..100).
int32_t JPGENC_quality_scaling(int32_t quality);
// Rounding terms and reciprocals of both quantisation tables.
int32_t JPGENC_start_pass_fdctmgr(void* context);
// Installs the kernels (the x86 vector ones where the processor has them).
int32_t JPEGENC_Init_SimdFunc(void* context);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_JPEGENC_JPGENC_H_
