// The render library's drawing calls replaced for the private-overlay fuzz targets: every
// coordinate must be finite (else a trap), a text is read to its end, and lines the drawing
// layer collects arrive in batches whose point counts must add up.
#ifndef QV_FUZZ_PRIVATE_DRAW_CHECKS_H_
#define QV_FUZZ_PRIVATE_DRAW_CHECKS_H_

#include <math.h>

#include "private_data_display.h"

namespace private_draw_checks {

inline void Finite(const tagSRPointF* points, int count) {
  for (int i = 0; i < count; ++i) {
    if (!isfinite(points[i].fX) || !isfinite(points[i].fY)) __builtin_trap();
  }
}
inline int Lines(void*, int, tagSRPointF* points, int count, bool, tagSRColorF*, int, bool) {
  Finite(points, count);
  return 1;
}
inline int LinesEx(void*, int, tagSRLineParam* lines, int count, int points, bool) {
  for (int i = 0; i < count; ++i) {
    Finite(lines[i].pPoints, lines[i].nPointNum);
    points -= lines[i].nPointNum;
  }
  if (points != 0) __builtin_trap();
  return 1;
}
inline int Font(void*, int, wchar_t* text, tagSRPointF* at, tagSRColorF*, int, int, bool,
                tagSRColorF*, float) {
  Finite(at, 1);
  int n = 0;
  while (text[n] != 0) ++n;
  return n >= 0 ? 1 : 0;
}
inline int Image(void*, int, uint8_t*, int, int, tagSRRectF*, tagSRPixelFormat, float) { return 1; }

// Installs the checking calls, batches included, for the life of the object.
class Installed {
 public:
  Installed() {
    static const PrivateDrawApi kApi = {Lines, Font, Image};
    static const PrivateBatchApi kBatch = {LinesEx};
    SetPrivateDrawApiForTest(&kApi);
    SetPrivateBatchApiForTest(&kBatch);
  }
  ~Installed() { SetPrivateDrawApiForTest(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

}  // namespace private_draw_checks

#endif  // QV_FUZZ_PRIVATE_DRAW_CHECKS_H_
