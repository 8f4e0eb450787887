// Table mode's fixed-point bilinear pass.
#include <atomic>

#include "zqaldc_internal.h"

namespace zqaldc {
namespace {

// Process-wide, and read only when SelectRemap is called, so a pointer already obtained is
// unaffected.
std::atomic<bool> g_plain{false};

// The four weights sum to 256 exactly, so a flat area keeps its value. For fx = 128, fy = 64: a =
// 32 and the weights are 96, 96, 32, 32. All four samples are read even where a weight is 0.
inline uint8_t Bilinear(const uint8_t* p, ptrdiff_t pitch, int fx, int fy) {
  const int a = (fx * fy) >> 8;
  const int w00 = 256 - fx - fy + a, w10 = fx - a, w01 = fy - a;
  return static_cast<uint8_t>((w00 * p[0] + w10 * p[1] + w01 * p[pitch] + a * p[pitch + 1]) >> 8);
}

}  // namespace

// Trusts its table: out_w and out_h must be even, and each entry needs a right and a lower
// neighbour in the input.
void RemapPlain(const int16_t* map, const uint8_t* frac, int32_t out_w, int32_t out_h,
                const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out) {
  const ptrdiff_t ip = in->pitch_y, op = out->pitch_y;
  for (int32_t i = 0; i < out_h; i += 2) {
    for (int32_t j = 0; j < out_w; j += 2) {
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const size_t e = static_cast<size_t>(i + dy) * out_w + (j + dx);
          const int u = map[2 * e], v = map[2 * e + 1];
          out->y[(i + dy) * op + j + dx] =
              Bilinear(in->y + v * ip + u, ip, frac[2 * e], frac[2 * e + 1]);
        }
      }
      const size_t e = static_cast<size_t>(i) * out_w + j;
      const int u = map[2 * e], v = map[2 * e + 1];
      // Chroma takes the nearest sample without fractions, halving upwards: u = 5 reads column 3,
      // u = 4 column 2.
      out->u[(i / 2) * out->pitch_u + j / 2] = in->u[((v + 1) >> 1) * in->pitch_u + ((u + 1) >> 1)];
      out->v[(i / 2) * out->pitch_v + j / 2] = in->v[((v + 1) >> 1) * in->pitch_v + ((u + 1) >> 1)];
    }
  }
}

RemapFn SelectRemap() {
#if defined(QV_ZQALDC_X86)
  // Has to precede __builtin_cpu_supports, which reads what it fills in.
  __builtin_cpu_init();
  if (!g_plain.load() && __builtin_cpu_supports("avx2")) return RemapAvx2;
#endif
  return RemapPlain;
}

void ForcePlainRemap(bool on) { g_plain.store(on); }

}  // namespace zqaldc
