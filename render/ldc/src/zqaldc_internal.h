// The lens-correction instance and its model: crop window, new camera
// matrix and the source position of an output pixel, shared by both modes.
#ifndef QV_RENDER_LDC_ZQALDC_INTERNAL_H_
#define QV_RENDER_LDC_ZQALDC_INTERNAL_H_

#include <cstdint>

#include "zqaldc.h"

namespace zqaldc {

constexpr uint32_t kInstanceSize = 256;
constexpr uint32_t kScratchSize = 1408;  // the 9 x 9 grid's undistorted points
constexpr uint32_t kMagic = 0x4C44435A;  // "ZCDL"

struct Instance {
  uint32_t magic;
  int32_t width, height, mode;  // capability
  int32_t built;                // a table was built
  int32_t built_out_w, built_out_h, built_in_w, built_in_h;
  float built_camera[9];
  float built_ratio;
  ZQALDC_CAMERA camera;  // current
  ZQALDC_RATIO ratio;    // current
  int16_t* map;          // source (x, y) per output pixel
  uint8_t* frac;         // (x, y) fractions in 1/256 per output pixel
  double* scratch;       // 81 undistorted grid points
};
static_assert(sizeof(Instance) <= kInstanceSize, "instance outgrows its counted size");

struct Crop {
  int32_t top, bottom, left, right;
};

// The model of one parameter set for an input of w x h pixels.
struct Model {
  int32_t in_w, in_h;
  double fx, fy, cx, cy, k1, k2, k3, p1, p2;
  Crop crop;
  double nfx, nfy, ncx, ncy;  // the new camera matrix
  double inv[6];              // its inverse's first two rows
};

// Fills the model for the camera and ratio; 0 or a crop-window code.
int32_t BuildModel(const ZQALDC_CAMERA& camera, float ratio, int32_t in_w, int32_t in_h,
                   double* scratch, Model* m);
// Source position of output pixel (j, i) of an out_w x out_h output.
void SourcePosition(const Model& m, int32_t out_w, int32_t out_h, int32_t j, int32_t i, double* sx,
                    double* sy);
// Whether a source position has its 2 x 2 neighbourhood inside the input
// (false for NaN as well).
inline bool Inside(const Model& m, double sx, double sy) {
  return sx >= 0 && sy >= 0 && sx < m.in_w - 1 && sy < m.in_h - 1;
}

// Table mode's pass over the output: 2 x 2 blocks, entry of the block's
// top-left pixel for chroma.
using RemapFn = void (*)(const int16_t* map, const uint8_t* frac, int32_t out_w, int32_t out_h,
                         const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out);
void RemapPlain(const int16_t* map, const uint8_t* frac, int32_t out_w, int32_t out_h,
                const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out);
#if defined(QV_ZQALDC_X86)
void RemapAvx2(const int16_t* map, const uint8_t* frac, int32_t out_w, int32_t out_h,
               const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out);
#endif
// The table-mode pass in use (AVX2 where the processor has it); tests may
// force the plain one.
RemapFn SelectRemap();
void ForcePlainRemap(bool on);

}  // namespace zqaldc

#endif  // QV_RENDER_LDC_ZQALDC_INTERNAL_H_
