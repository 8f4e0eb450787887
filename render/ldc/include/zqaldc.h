// Lens-distortion correction of YV12 pictures with the pinhole camera model
// and radial (k1, k2, k3) and tangential (p1, p2) distortion: for every
// output pixel the point of the distorted input that belongs there is
// sampled. Mode 1 computes the model per pixel in floating point; mode 2
// builds a mapping table with 8-bit fractions once per parameter set and
// applies it in fixed point. Memory model: a two-entry memory table
// (persistent, scratch) sized by ZQALDC_GetMemSize, 128-byte aligned; the
// ZQA_* helpers allocate and check it. Success is 0.
#ifndef QV_RENDER_LDC_ZQALDC_H_
#define QV_RENDER_LDC_ZQALDC_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZQALDC_OK 0
#define ZQALDC_ERR_CAPABILITY (-2)    // width or height outside [64, 8192], mode not 1 or 2
#define ZQALDC_ERR_NO_BASE (-3)       // a memory-table entry without base
#define ZQALDC_ERR_ALIGNMENT (-4)     // an entry whose alignment is not the one asked
#define ZQALDC_ERR_MEMORY (-5)        // memory too small, or an output larger than created for
#define ZQALDC_ERR_BASE_ALIGN (-7)    // a base not aligned
#define ZQALDC_ERR_FORMAT (-8)        // picture format not 101 (YV12)
#define ZQALDC_ERR_PICTURE_SIZE (-9)  // picture width or height outside [64, 8192] or odd
#define ZQALDC_ERR_PITCH (-10)        // a pitch too small (table mode: output Y pitch != width)
#define ZQALDC_ERR_PLANE (-11)        // a null plane
#define ZQALDC_ERR_CONFIG_TYPE (-12)
#define ZQALDC_ERR_CONFIG_SIZE (-13)
#define ZQALDC_ERR_RECORD_SIZE (-15)  // a picture record size other than 64
#define ZQALDC_ERR_NULL (-21)         // a null pointer, or an allocation that failed
#define ZQALDC_ERR_OVERFLOW (-22)
#define ZQALDC_ERR_EMPTY_TABLE (-26)
// Camera parameters: fx, fy, cx, cy must lie inside (0, input size); the
// distortion coefficients must have a magnitude of at least 2^-23.
#define ZQALDC_ERR_FX_SIZE ((int32_t)0x80000001)
#define ZQALDC_ERR_FX_ZERO ((int32_t)0x80000002)
#define ZQALDC_ERR_FY_SIZE ((int32_t)0x80000003)
#define ZQALDC_ERR_FY_ZERO ((int32_t)0x80000004)
#define ZQALDC_ERR_CX_SIZE ((int32_t)0x80000005)
#define ZQALDC_ERR_CX_ZERO ((int32_t)0x80000006)
#define ZQALDC_ERR_CY_SIZE ((int32_t)0x80000007)
#define ZQALDC_ERR_CY_ZERO ((int32_t)0x80000008)
#define ZQALDC_ERR_K1 ((int32_t)0x80000009)
#define ZQALDC_ERR_K2 ((int32_t)0x8000000A)
#define ZQALDC_ERR_K3 ((int32_t)0x8000000B)
#define ZQALDC_ERR_P1 ((int32_t)0x8000000C)
#define ZQALDC_ERR_P2 ((int32_t)0x8000000D)
#define ZQALDC_ERR_MODE ((int32_t)0x8000000F)
// The crop window of a ratio below 1: a top, bottom, left or right margin
// of at least half the frame, then a negative one.
#define ZQALDC_ERR_TOP_LARGE ((int32_t)0x80000010)
#define ZQALDC_ERR_BOTTOM_LARGE ((int32_t)0x80000011)
#define ZQALDC_ERR_LEFT_LARGE ((int32_t)0x80000012)
#define ZQALDC_ERR_RIGHT_LARGE ((int32_t)0x80000013)
#define ZQALDC_ERR_TOP_NEGATIVE ((int32_t)0x80000014)
#define ZQALDC_ERR_BOTTOM_NEGATIVE ((int32_t)0x80000015)
#define ZQALDC_ERR_LEFT_NEGATIVE ((int32_t)0x80000016)
#define ZQALDC_ERR_RIGHT_NEGATIVE ((int32_t)0x80000017)

#define ZQALDC_VERSION 0x04002521
#define ZQALDC_MODE_PER_PIXEL 1
#define ZQALDC_MODE_TABLE 2
#define ZQALDC_FORMAT_YV12 101

// ZQALDC_SetConfig / ZQALDC_GetConfig types.
#define ZQALDC_CFG_VERSION 3      // get: int32, size 4
#define ZQALDC_CFG_CAPABILITY 4   // get: ZQALDC_CAPABILITY, size 12
#define ZQALDC_CFG_CAMERA 0x1001  // ZQALDC_CAMERA, size 68
#define ZQALDC_CFG_RATIO 0x1002   // ZQALDC_RATIO, size 20

typedef struct {
  int32_t width;
  int32_t height;
  int32_t mode;  // ZQALDC_MODE_*
} ZQALDC_CAPABILITY;

typedef struct {
  uint32_t size;
  uint32_t alignment;
  void* base;
} ZQA_MEM_TAB;

typedef struct {
  float fx, fy, cx, cy;  // input pixels
  float k1, k2, k3, p1, p2;
  float reserved[8];  // stored and given back
} ZQALDC_CAMERA;

typedef struct {
  float ratio;  // 1: the corrected picture fills the output; < 1 a centred window; > 1 more corners
  float reserved[3];
  int32_t reserved_int;
} ZQALDC_RATIO;

typedef struct {
  int32_t format;  // ZQALDC_FORMAT_YV12
  int32_t width, height;
  int32_t pitch_y, pitch_u, pitch_v;
  int32_t reserved[2];
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  void* reserved_ptr;
} ZQALDC_PICTURE;

int32_t ZQALDC_GetMemSize(const ZQALDC_CAPABILITY* cap, ZQA_MEM_TAB tab[2]);
int32_t ZQALDC_Create(const ZQALDC_CAPABILITY* cap, ZQA_MEM_TAB tab[2], void** handle);
int32_t ZQALDC_SetConfig(void* handle, int32_t type, const void* record, int32_t size);
int32_t ZQALDC_GetConfig(void* handle, int32_t type, void* record, int32_t size);
int32_t ZQALDC_Process(void* handle, int32_t mode, ZQALDC_PICTURE* in, int32_t in_size,
                       ZQALDC_PICTURE* out, int32_t out_size);

int32_t ZQA_AllocMemTab(ZQA_MEM_TAB* tab, int32_t count);
int32_t ZQA_FreeMemTab(ZQA_MEM_TAB* tab, int32_t count);
int32_t ZQA_CheckMemTab(const ZQA_MEM_TAB* tab, int32_t count, uint32_t alignment);
void* ZQA_Malloc(size_t size, size_t alignment);
void ZQA_Free(void* block);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_RENDER_LDC_ZQALDC_H_
