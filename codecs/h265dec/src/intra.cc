// Intra prediction: availability of the neighbouring 4x4 units from the
// CTU's availability words (and, with constrained intra prediction, the
// picture's intra map), reference substitution, filtering and the kernels.
#include "intra.h"

#include <algorithm>
#include <cstring>

#include "kernels.h"

namespace {

constexpr int kAngle[35] = {0,  0,  32,  26,  21,  17,  13,  9,   5,   2,   0,   -2,
                            -5, -9, -13, -17, -21, -26, -32, -26, -21, -17, -13, -9,
                            -5, -2, 0,   2,   5,   9,   13,  17,  21,  26,  32};
constexpr int kInvAngle[35] = {0,    0,    0,     0,     0,    0,    0,     0,     0,
                               0,    0,    -4096, -1638, -910, -630, -482,  -390,  -315,
                               -256, -315, -390,  -482,  -630, -910, -1638, -4096, 0,
                               0,    0,    0,     0,     0,    0,    0,     0};

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void PlanarC(const uint8_t* left, const uint8_t* top, uint8_t* dst, int stride, int log2) {
  const int n = 1 << log2;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      dst[y * stride + x] = static_cast<uint8_t>(((n - 1 - x) * left[y] + (x + 1) * top[n] +
                                                  (n - 1 - y) * top[x] + (y + 1) * left[n] + n) >>
                                                 (log2 + 1));
}

void DcC(const uint8_t* left, const uint8_t* top, uint8_t* dst, int stride, int log2, int luma) {
  const int n = 1 << log2;
  int sum = n;
  for (int i = 0; i < n; ++i) sum += top[i] + left[i];
  const int dc = sum >> (log2 + 1);
  for (int y = 0; y < n; ++y) std::memset(dst + y * stride, dc, n);
  if (luma && n < 32) {
    dst[0] = static_cast<uint8_t>((left[0] + 2 * dc + top[0] + 2) >> 2);
    for (int x = 1; x < n; ++x) dst[x] = static_cast<uint8_t>((top[x] + 3 * dc + 2) >> 2);
    for (int y = 1; y < n; ++y) dst[y * stride] = static_cast<uint8_t>((left[y] + 3 * dc + 2) >> 2);
  }
}

void AngularC(const uint8_t* left, const uint8_t* top, uint8_t* dst, int stride, int n, int mode,
              int luma) {
  uint8_t buf[3 * 32 + 2];
  uint8_t* ref = buf + n;  // ref[-n .. 2n]
  const int angle = kAngle[mode];
  const bool vertical = mode >= 18;
  const uint8_t* main = vertical ? top : left;
  const uint8_t* side = vertical ? left : top;
  for (int k = 0; k <= n; ++k) ref[k] = main[k - 1];
  if (angle < 0) {
    const int last = (n * angle) >> 5;
    if (last < -1) {
      const int inv = kInvAngle[mode];
      for (int k = last; k <= -1; ++k) ref[k] = side[-1 + ((k * inv + 128) >> 8)];
    }
  } else {
    for (int k = n + 1; k <= 2 * n; ++k) ref[k] = main[k - 1];
  }
  // Rows (vertical modes) or columns (horizontal ones) of the block, each
  // interpolated from two reference samples or copied when the angle meets
  // a sample.
  uint8_t block[32 * 32];
  uint8_t* out = vertical ? dst : block;
  const int out_stride = vertical ? stride : 32;
  for (int j = 0; j < n; ++j) {
    const int idx = ((j + 1) * angle) >> 5;
    const int fact = ((j + 1) * angle) & 31;
    uint8_t* o = out + j * out_stride;
    const uint8_t* r = ref + idx + 1;
    if (fact == 0) {
      std::memcpy(o, r, n);
    } else {
      for (int i = 0; i < n; ++i)
        o[i] = static_cast<uint8_t>(((32 - fact) * r[i] + fact * r[i + 1] + 16) >> 5);
    }
  }
  if (!vertical) {
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) dst[y * stride + x] = block[x * 32 + y];
  }
  if (luma && n < 32) {
    if (mode == 26) {
      for (int y = 0; y < n; ++y) dst[y * stride] = Clip8(top[0] + ((left[y] - left[-1]) >> 1));
    } else if (mode == 10) {
      for (int x = 0; x < n; ++x) dst[x] = Clip8(left[0] + ((top[x] - top[-1]) >> 1));
    }
  }
}

// Linear reference layout: index 0 is p[-1][2N-1], 2N - 1 is p[-1][0], 2N the
// corner, 2N + 1 + x is p[x][-1].
void FilterC(int strong, int n, int mode, const uint8_t* s, uint8_t* d) {
  const int last = 4 * n;
  if (strong) {
    const int bl = s[0], corner = s[2 * n], tr = s[last];
    d[0] = static_cast<uint8_t>(bl);
    d[last] = static_cast<uint8_t>(tr);
    d[2 * n] = static_cast<uint8_t>(corner);
    for (int y = 0; y < 2 * n - 1; ++y)  // p[-1][y]
      d[2 * n - 1 - y] = static_cast<uint8_t>(((63 - y) * corner + (y + 1) * bl + 32) >> 6);
    for (int x = 0; x < 2 * n - 1; ++x)  // p[x][-1]
      d[2 * n + 1 + x] = static_cast<uint8_t>(((63 - x) * corner + (x + 1) * tr + 32) >> 6);
    return;
  }
  d[0] = s[0];
  d[last] = s[last];
  for (int i = 1; i < last; ++i)
    d[i] = static_cast<uint8_t>((s[i - 1] + 2 * s[i] + s[i + 1] + 2) >> 2);
}

// Whether the reference samples of a luma block of size n in this mode are
// filtered.
bool FilterFlag(int mode, int n) {
  if (mode == 1 || n == 4) return false;
  const int dist = std::min(std::abs(mode - 26), std::abs(mode - 10));
  const int thres = n == 8 ? 7 : n == 16 ? 1 : 0;
  return mode == 0 ? true : dist > thres;
}

}  // namespace

void H265D_INTRA_InitFunc(int32_t cpu, H265D_INTRA_KERNELS* k) {
  k->dc = DcC;
  for (int i = 0; i < 4; ++i) {
    k->planar[i] = PlanarC;
    k->angular[i] = AngularC;
  }
  k->filter = FilterC;
  (void)cpu;
}

void H265D_INTRA_fill_pred_mode_candidates(int a, int b, int cand[3]) {
  if (a != b) {
    cand[0] = a;
    cand[1] = b;
    cand[2] = (a != 0 && b != 0) ? 0 : (a != 1 && b != 1) ? 1 : 26;
  } else if (a > 1) {
    cand[0] = a;
    cand[1] = 2 + ((a + 29) % 32);
    cand[2] = 2 + ((a - 2 + 1) % 32);
  } else {
    cand[0] = 0;
    cand[1] = 1;
    cand[2] = 26;
  }
}

void H265D_INTRA_InitCtuAvail(H265D_CTU_CTX* c) {
  const int ctb_u = 1 << (c->sps->log2_ctb - 2);
  std::memset(c->avail, 0, sizeof(c->avail));
  const int rows = std::min(ctb_u, (c->sps->pic_height - c->y_ctb + 3) / 4);
  const int cols = std::min(ctb_u, (c->sps->pic_width - c->x_ctb + 3) / 4);
  if (c->avail_left)
    for (int r = 0; r < rows; ++r) c->avail[1 + r] |= 1u << 31;
  if (c->avail_above_left) c->avail[0] |= 1u << 31;
  if (c->avail_above)
    for (int j = 0; j < cols; ++j) c->avail[0] |= 1u << (30 - j);
  if (c->avail_above_right) c->avail[0] |= 1u << (30 - ctb_u);
}

void H265D_INTRA_UpdateInnerAvail(H265D_CTU_CTX* c, int x, int y, int s) {
  const int mask = (1 << c->sps->log2_ctb) - 1;
  const int x4 = (x & mask) >> 2, y4 = (y & mask) >> 2, n = std::max(s >> 2, 1);
  const uint32_t bits = static_cast<uint32_t>(((uint64_t{1} << n) - 1) << (31 - x4 - n));
  for (int r = 0; r < n && y4 + r < 16; ++r) c->avail[1 + y4 + r] |= bits;
}

namespace {

struct AvailCtx {
  const uint32_t* words;
  int ctb_u;
  int x_ctb, y_ctb, pic_w, pic_h;
  const uint8_t* intra_map;  // null without constrained intra prediction
  int w8;
};

// Unit (row r, column col) in 4-sample units relative to the CTB.
inline bool UnitAvail(const AvailCtx& a, int r, int col) {
  if (r >= a.ctb_u) return false;
  const int x = a.x_ctb + 4 * col, y = a.y_ctb + 4 * r;
  if (x >= a.pic_w || y >= a.pic_h) return false;
  bool ok;
  if (col >= a.ctb_u) {
    ok = r == -1 && ((a.words[0] >> (30 - a.ctb_u)) & 1);
  } else {
    ok = (a.words[r + 1] >> (col < 0 ? 31 : 30 - col)) & 1;
  }
  if (ok && a.intra_map != nullptr) ok = a.intra_map[(y >> 3) * a.w8 + (x >> 3)] != 0;
  return ok;
}

}  // namespace

void H265D_INTRA_prediction(H265D_CTU_CTX* c, int cidx, int x, int y, int log2, int mode) {
  const H265D_SPS* sps = c->sps;
  const int n = 1 << log2;
  const int sub = cidx ? 1 : 0;
  H265D_PIC* pic = c->img->cur;
  const int stride = pic->stride[cidx];
  uint8_t* dst = pic->planes[cidx] + static_cast<ptrdiff_t>(y) * stride + x;
  // The block in luma 4-sample units relative to the CTB.
  const int lx = x << sub, ly = y << sub;
  const int x4 = (lx - c->x_ctb) >> 2, y4 = (ly - c->y_ctb) >> 2, n4 = (n << sub) >> 2;
  const int unit = cidx ? 2 : 4;  // samples per 4-unit
  AvailCtx a{c->avail,
             1 << (sps->log2_ctb - 2),
             c->x_ctb,
             c->y_ctb,
             sps->pic_width,
             sps->pic_height,
             c->pps->constrained_intra_pred_flag ? c->img->intra_map : nullptr,
             c->img->w8};
  uint8_t* lin = c->ref_buf[0];  // 4N + 1 samples
  // Availability per unit in linear order: below-left bottom-up, left
  // bottom-up, corner, above, above-right.
  bool av[33];
  int navail = 0;
  const int units = 2 * n4;
  for (int k = 0; k < units; ++k) {
    av[k] = UnitAvail(a, y4 + units - 1 - k, x4 - 1);
    navail += av[k];
  }
  av[units] = UnitAvail(a, y4 - 1, x4 - 1);
  navail += av[units];
  for (int k = 0; k < units; ++k) {
    av[units + 1 + k] = UnitAvail(a, y4 - 1, x4 + k);
    navail += av[units + 1 + k];
  }
  const int total = 2 * units + 1;
  const uint8_t* src = dst;
  // The row above: across the CTB's top edge, the saved row as decoded (the
  // deblocking filter may have changed the picture's).
  const uint8_t* above = src - stride;
  // (A context without saved rows runs no filter schedule.)
  if (ly == c->y_ctb && ly > 0 && !c->pps->tiles_enabled_flag) {
    if (uint8_t* saved = c->img->top_lines[((ly >> sps->log2_ctb) - 1) & 1][cidx]; saved != nullptr)
      above = saved + x;
  }
  const bool filter = cidx == 0 && FilterFlag(mode, n);
  if (navail == total && !filter) {
    // Everything there and nothing to filter: the kernels read the row above
    // in the picture and the left column gathered top-down.
    uint8_t left_buf[2 * 32 + 1];
    left_buf[0] = above[-1];
    for (int i = 0; i < 2 * n; ++i) left_buf[1 + i] = src[static_cast<ptrdiff_t>(i) * stride - 1];
    const uint8_t* left = left_buf + 1;
    const uint8_t* top = above;
    if (mode == 0) {
      c->intra->planar[log2 - 2](left, top, dst, stride, log2);
    } else if (mode == 1) {
      c->intra->dc(left, top, dst, stride, log2, cidx == 0);
    } else {
      c->intra->angular[log2 - 2](left, top, dst, stride, n, mode, cidx == 0);
    }
    return;
  }
  if (navail == 0) {
    std::memset(lin, 128, 4 * n + 1);
  } else {
    // Copy what is available.
    for (int k = 0; k < units; ++k) {
      if (!av[k]) continue;
      for (int s = 0; s < unit; ++s) {
        const int yy = 2 * n - 1 - (k * unit + s);  // p[-1][yy]
        lin[k * unit + s] = src[static_cast<ptrdiff_t>(yy) * stride - 1];
      }
    }
    if (av[units]) lin[2 * n] = above[-1];
    for (int k = 0; k < units; ++k) {
      if (av[units + 1 + k]) std::memcpy(lin + 2 * n + 1 + k * unit, above + k * unit, unit);
    }
    if (navail != total) {
      // Substitution in linear order.
      auto pos = [&](int u) {
        return u < units ? u * unit : u == units ? 2 * n : 2 * n + 1 + (u - units - 1) * unit;
      };
      auto len = [&](int u) { return u == units ? 1 : unit; };
      int first = 0;
      while (!av[first]) first++;
      const uint8_t v0 = lin[pos(first)];
      for (int u = 0; u < first; ++u) std::memset(lin + pos(u), v0, len(u));
      for (int u = first + 1; u < total; ++u) {
        if (!av[u]) std::memset(lin + pos(u), lin[pos(u) - 1], len(u));
      }
    }
  }
  const uint8_t* ref = lin;
  if (filter) {
    uint8_t* f = c->ref_buf[1];
    const int strong = sps->strong_intra_smoothing_enabled_flag && n == 32 &&
                       std::abs(lin[2 * n] + lin[4 * n] - 2 * lin[3 * n]) < 8 &&
                       std::abs(lin[2 * n] + lin[0] - 2 * lin[n]) < 8;
    c->intra->filter(strong, n, mode, lin, f);
    ref = f;
  }
  // Left column top-down with the corner before it; the top row follows the
  // corner in the linear layout already.
  uint8_t left_buf[2 * 32 + 1];
  left_buf[0] = ref[2 * n];
  for (int i = 0; i < 2 * n; ++i) left_buf[1 + i] = ref[2 * n - 1 - i];
  const uint8_t* left = left_buf + 1;
  const uint8_t* top = ref + 2 * n + 1;
  if (mode == 0) {
    c->intra->planar[log2 - 2](left, top, dst, stride, log2);
  } else if (mode == 1) {
    c->intra->dc(left, top, dst, stride, log2, cidx == 0);
  } else {
    c->intra->angular[log2 - 2](left, top, dst, stride, n, mode, cidx == 0);
  }
}
