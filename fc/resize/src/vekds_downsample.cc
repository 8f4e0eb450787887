#include <string.h>

#include <algorithm>
#include <vector>

#include "vek_resize.h"

namespace {

struct Area {
  int top, rows, left, columns;
};

// One plane: picture area of the target from the source with the 10-bit step;
// bars are filled by the caller.
void Plane(const uint8_t* src, int sw, int sh, uint8_t* dst, int tw, const Area& a, float s) {
  const int64_t b = static_cast<int64_t>(s * 1024);
  const int t = static_cast<int>(s * 0.5f);
  // Every row reads the same two source columns for a target column: worked
  // out once for the plane, not per pixel.
  const int columns = a.columns;
  std::vector<int> first(static_cast<size_t>(columns)), second(first.size());
  for (int j = 0; j < columns; ++j) {
    first[j] = std::min(static_cast<int>(b * j / 1024), sw - 1);
    second[j] = std::min(first[j] + t, sw - 1);
  }
  const int* c0 = first.data();
  const int* c1 = second.data();
  for (int i = 0; i < a.rows; ++i) {
    const int row = std::min(static_cast<int>(b * i / 1024) + t, sh - 1);
    const uint8_t* in = src + static_cast<size_t>(row) * sw;
    uint8_t* out = dst + static_cast<size_t>(a.top + i) * tw + a.left;
    if (t == 0) {  // both columns are one: the mean is the sample
      for (int j = 0; j < columns; ++j) out[j] = in[c0[j]];
      continue;
    }
    for (int j = 0; j < columns; ++j) {
      out[j] = static_cast<uint8_t>((in[c0[j]] + in[c1[j]] + 1) / 2);
    }
  }
}

}  // namespace

extern "C" int VEKDS_DownSmpOneFrame(const VEKDS_PARAM* p) {
  if (p == nullptr || p->source == nullptr || p->target == nullptr) return 1;
  const int sw = p->source_width, sh = p->source_height;
  const int tw = p->target_width, th = p->target_height;
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return 1;
  if (tw > sw || th > sh) return 1;
  if (sw % 4 || sh % 4 || tw % 4 || th % 4) return 1;

  Area a{0, th, 0, tw};
  float s;
  if (static_cast<float>(sw) / tw >= static_cast<float>(sh) / th) {
    s = static_cast<float>(sw) / tw;
    int rows = static_cast<int>(static_cast<float>(tw) / (static_cast<float>(sw) / sh));
    if (static_cast<int64_t>(sh) * tw == static_cast<int64_t>(sw) * th) rows = th;
    rows = std::min(rows, th);
    a.top = ((th - rows) / 2) & ~1;
    a.rows = rows & ~1;
  } else {
    s = static_cast<float>(sh) / th;
    int columns = static_cast<int>(static_cast<float>(sw) / sh * th);
    columns = std::min(columns, tw);
    a.left = (tw - columns) / 4 * 2;
    a.columns = columns & ~1;
  }

  const size_t ysize = static_cast<size_t>(tw) * th;
  uint8_t* y = p->target;
  uint8_t* c0 = y + ysize;
  uint8_t* c1 = c0 + ysize / 4;
  // Black bars where the picture does not reach; a picture that fills the
  // frame overwrites every byte.
  if (a.top != 0 || a.rows != th || a.left != 0 || a.columns != tw) {
    memset(y, 0, ysize);
    memset(c0, 128, ysize / 2);
  }
  Plane(p->source, sw, sh, y, tw, a, s);
  const Area ca{a.top / 2, a.rows / 2, a.left / 2, a.columns / 2};
  const size_t sysize = static_cast<size_t>(sw) * sh;
  Plane(p->source + sysize, sw / 2, sh / 2, c0, tw / 2, ca, s);
  Plane(p->source + sysize + sysize / 4, sw / 2, sh / 2, c1, tw / 2, ca, s);
  return 0;
}
