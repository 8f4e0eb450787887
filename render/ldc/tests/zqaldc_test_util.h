// An instance of the lens correction in memory of the test's own, and YV12
// pictures for it.
#ifndef QV_RENDER_LDC_TESTS_ZQALDC_TEST_UTIL_H_
#define QV_RENDER_LDC_TESTS_ZQALDC_TEST_UTIL_H_

#include <cstdint>
#include <vector>

#include "zqaldc.h"

namespace zqaldc_test {

using Bytes = std::vector<uint8_t>;

// Owns the planes, while rec only points into them. A copy's rec would still point at the source's
// planes, so pictures are passed by reference.
struct Picture {
  Bytes y, u, v;
  ZQALDC_PICTURE rec{};
  Picture(int w, int h, uint8_t fy = 0, uint8_t fu = 0, uint8_t fv = 0) {
    y.assign(static_cast<size_t>(w) * h, fy);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), fu);
    v.assign(static_cast<size_t>(w / 2) * (h / 2), fv);
    // Filled in last, since data() is settled only after the planes have their size. The pitches
    // equal the plane widths; w and h are expected to be even.
    rec = ZQALDC_PICTURE{ZQALDC_FORMAT_YV12, w, h, w, w / 2, w / 2, {0, 0}, y.data(), u.data(), v.data(), nullptr};
  }
};

// Owns the blocks the instance lives on and frees them at the end, so it must not be copied, and
// Make is for one call per object.
struct Ldc {
  ZQA_MEM_TAB tab[2] = {};
  void* handle = nullptr;
  int32_t Make(int w, int h, int mode) {
    const ZQALDC_CAPABILITY cap{w, h, mode};
    int32_t r = ZQALDC_GetMemSize(&cap, tab);
    if (r != ZQALDC_OK) return r;
    if ((r = ZQA_AllocMemTab(tab, 2)) != ZQALDC_OK) return r;
    return ZQALDC_Create(&cap, tab, &handle);
  }
  ~Ldc() { ZQA_FreeMemTab(tab, 2); }
  // Stops at the first refusal: the ratio is not sent when the camera record fails.
  int32_t Set(const ZQALDC_CAMERA& c, float ratio) {
    int32_t r = ZQALDC_SetConfig(handle, ZQALDC_CFG_CAMERA, &c, sizeof(c));
    ZQALDC_RATIO q{ratio, {0, 0, 0}, 0};
    return r != ZQALDC_OK ? r : ZQALDC_SetConfig(handle, ZQALDC_CFG_RATIO, &q, sizeof(q));
  }
  int32_t Run(int mode, Picture& in, Picture& out) {
    return ZQALDC_Process(handle, mode, &in.rec, sizeof(in.rec), &out.rec, sizeof(out.rec));
  }
};

// A wide-angle lens on 1920 x 1080: strong barrel distortion.
inline ZQALDC_CAMERA WideAngle() {
  // The focal lengths stay below 1920 and 1080 and no coefficient is zero, as processing demands.
  // At radius 0.5 the radial factor is about 0.931.
  ZQALDC_CAMERA c{};
  c.fx = 1800;
  c.fy = 1050;
  c.cx = 960;
  c.cy = 540;
  c.k1 = -0.3f;
  c.k2 = 0.1f;
  c.k3 = -0.01f;
  c.p1 = 0.001f;
  c.p2 = -0.0015f;
  return c;
}

}  // namespace zqaldc_test

#endif  // QV_RENDER_LDC_TESTS_ZQALDC_TEST_UTIL_H_
