#include <string.h>

#include <algorithm>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define QV_VEKDS_SHUFFLE 1
#endif

#include "vek_resize.h"

namespace {

struct Area {
  int top, rows, left, columns;
};

#if QV_VEKDS_SHUFFLE
// Sixteen target columns whose source columns lie within 32 bytes of the
// first (steps up to about 2): two byte shuffles of two 16-byte loads pick
// them. `mask` holds, per block, the shuffle of the first and of the second
// load for the first source column, then the same for the second.
struct Block {
  int from0, from1;  // first source column of each of the two picks
  bool ok;
  alignas(16) uint8_t mask[4][16];
};

void MakeMask(const int* c, int j0, int* from, uint8_t lo[16], uint8_t hi[16], bool* ok, int sw) {
  *from = c[j0];
  if (c[j0 + 15] - c[j0] > 31 || c[j0] + 32 > sw) *ok = false;
  for (int k = 0; k < 16; ++k) {
    const int d = c[j0 + k] - c[j0];
    lo[k] = d < 16 ? static_cast<uint8_t>(d) : 0x80;
    hi[k] = d >= 16 && d < 32 ? static_cast<uint8_t>(d - 16) : 0x80;
  }
}

__attribute__((target("ssse3"))) __m128i Pick(const uint8_t* in, int from, const uint8_t* lo,
                                              const uint8_t* hi) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + from));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + from + 16));
  return _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(lo))),
                      _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(hi))));
}

// The blocks of a row that the shuffles can take; the others stay plain.
// The rounded mean of two bytes is what the average instruction gives.
__attribute__((target("ssse3"))) void ShuffleRow(const uint8_t* in, uint8_t* out,
                                                 const std::vector<Block>& blocks, bool two) {
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    if (!b.ok) continue;
    __m128i v = Pick(in, b.from0, b.mask[0], b.mask[1]);
    if (two) v = _mm_avg_epu8(v, Pick(in, b.from1, b.mask[2], b.mask[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), v);
  }
}

bool HaveShuffle() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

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
  auto plain = [&](const uint8_t* in, uint8_t* out, int from, int to) {
    if (t == 0) {  // both columns are one: the mean is the sample
      for (int j = from; j < to; ++j) out[j] = in[c0[j]];
      return;
    }
    for (int j = from; j < to; ++j) out[j] = static_cast<uint8_t>((in[c0[j]] + in[c1[j]] + 1) / 2);
  };
  int plain_from = 0;  // the columns before it are in blocks
#if QV_VEKDS_SHUFFLE
  std::vector<Block> blocks;
  std::vector<int> left_out;  // blocks the shuffles cannot take
  if (HaveShuffle()) {
    blocks.resize(static_cast<size_t>(columns / 16));
    for (size_t k = 0; k < blocks.size(); ++k) {
      Block& blk = blocks[k];
      blk.ok = true;
      const int j0 = static_cast<int>(16 * k);
      MakeMask(c0, j0, &blk.from0, blk.mask[0], blk.mask[1], &blk.ok, sw);
      MakeMask(c1, j0, &blk.from1, blk.mask[2], blk.mask[3], &blk.ok, sw);
      if (!blk.ok) left_out.push_back(j0);
    }
    plain_from = static_cast<int>(16 * blocks.size());
  }
#endif
  for (int i = 0; i < a.rows; ++i) {
    const int row = std::min(static_cast<int>(b * i / 1024) + t, sh - 1);
    const uint8_t* in = src + static_cast<size_t>(row) * sw;
    uint8_t* out = dst + static_cast<size_t>(a.top + i) * tw + a.left;
#if QV_VEKDS_SHUFFLE
    if (!blocks.empty()) ShuffleRow(in, out, blocks, t != 0);
    for (const int j0 : left_out) plain(in, out, j0, j0 + 16);
#endif
    plain(in, out, plain_from, columns);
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
