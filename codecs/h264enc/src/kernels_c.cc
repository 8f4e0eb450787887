// Portable pixel kernels: the reference that every vector kernel matches.
#include <cstdlib>
#include <cstring>

#include "enc_context.h"

namespace h264enc {

// Residual and forward core transform of one 4x4 block.
void Dct4x4(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* out) {
  // Rows are transformed first, then columns, with integer butterflies and no scaling; the
  // quantiser's per-position factors have to make up for that. A flat residual of 3 gives 12 in
  // the first column of t and then 48 in out[0], with zeros elsewhere.
  int t[16];
  for (int y = 0; y < 4; ++y) {
    const uint8_t* s = src + y * ss;
    const uint8_t* p = pred + y * ps;
    const int d0 = s[0] - p[0], d1 = s[1] - p[1], d2 = s[2] - p[2], d3 = s[3] - p[3];
    const int s03 = d0 + d3, d03 = d0 - d3, s12 = d1 + d2, d12 = d1 - d2;
    t[y * 4 + 0] = s03 + s12;
    t[y * 4 + 1] = 2 * d03 + d12;
    t[y * 4 + 2] = s03 - s12;
    t[y * 4 + 3] = d03 - 2 * d12;
  }
  for (int x = 0; x < 4; ++x) {
    const int s03 = t[x] + t[12 + x], d03 = t[x] - t[12 + x];
    const int s12 = t[4 + x] + t[8 + x], d12 = t[4 + x] - t[8 + x];
    // The narrowing loses nothing: each pass grows a value at most sixfold, so a residual of 255
    // stays within 9180.
    out[x] = static_cast<int16_t>(s03 + s12);
    out[4 + x] = static_cast<int16_t>(2 * d03 + d12);
    out[8 + x] = static_cast<int16_t>(s03 - s12);
    out[12 + x] = static_cast<int16_t>(d03 - 2 * d12);
  }
}

namespace {

inline int Clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// The weights add up to 32, so one pass is normalised by adding 16 and shifting by 5. The raw sum
// can be negative or exceed 255 after scaling, hence the clip at the callers.
inline int Tap6(int a, int b, int c, int d, int e, int f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

int Sad16x16(const uint8_t* src, int ss, const uint8_t* ref, int rs) {
  int sum = 0;
  for (int y = 0; y < 16; ++y, src += ss, ref += rs)
    for (int x = 0; x < 16; ++x) sum += std::abs(src[x] - ref[x]);
  return sum;
}

// Reads one sample beyond the block on each side, so ref needs that much border.
void Sad16x16x4(const uint8_t* src, int ss, const uint8_t* ref, int rs, int out[4]) {
  out[0] = Sad16x16(src, ss, ref + rs, rs);
  out[1] = Sad16x16(src, ss, ref + 1, rs);
  out[2] = Sad16x16(src, ss, ref - rs, rs);
  out[3] = Sad16x16(src, ss, ref - 1, rs);
}

int AvgSad16x16(const uint8_t* src, int ss, const uint8_t* a, int as, const uint8_t* b, int bs) {
  int sum = 0;
  // The average rounds up, as the quarter-sample averages in LumaMc do, so the cost matches the
  // prediction that would be built.
  for (int y = 0; y < 16; ++y, src += ss, a += as, b += bs)
    for (int x = 0; x < 16; ++x) sum += std::abs(src[x] - ((a[x] + b[x] + 1) >> 1));
  return sum;
}

void HalfHor(const uint8_t* ref, int rs, uint8_t* out) {
  for (int y = 0; y < 16; ++y, ref += rs, out += 32)
    for (int x = 0; x < 17; ++x) {
      // out[x] lies between columns x - 1 and x. One plane thus serves both half-sample
      // neighbours: start at out for the left one and at out + 1 for the right one. The taps reach
      // columns -3 to 18 of ref.
      const uint8_t* p = ref + x - 1;
      out[x] =
          static_cast<uint8_t>(Clip255((Tap6(p[-2], p[-1], p[0], p[1], p[2], p[3]) + 16) >> 5));
    }
}

void HalfVer(const uint8_t* ref, int rs, uint8_t* out) {
  for (int y = 0; y < 17; ++y, out += 16) {
    // The vertical counterpart: row y lies between rows y - 1 and y, so out is the upper neighbour
    // and out + 16 the lower one. Rows -3 to 18 are read.
    const uint8_t* p = ref + (y - 1) * rs;
    for (int x = 0; x < 16; ++x)
      out[x] = static_cast<uint8_t>(Clip255(
          (Tap6(p[x - 2 * rs], p[x - rs], p[x], p[x + rs], p[x + 2 * rs], p[x + 3 * rs]) + 16) >>
          5));
  }
}

// The standard's luma sample interpolation for a 16x16 block.
void LumaMc(const uint8_t* ref, int rs, int fx, int fy, uint8_t* dst, int ds) {
  if (fx == 0 && fy == 0) {
    for (int y = 0; y < 16; ++y) std::memcpy(dst + y * ds, ref + y * rs, 16);
    return;
  }
  // Horizontal half samples b (rows -2..18 for j), vertical h, centre j.
  auto hb = [&](int x, int y) {
    const uint8_t* p = ref + y * rs + x;
    return Tap6(p[-2], p[-1], p[0], p[1], p[2], p[3]);
  };
  auto vh = [&](int x, int y) {
    const uint8_t* p = ref + y * rs + x;
    return Tap6(p[-2 * rs], p[-rs], p[0], p[rs], p[2 * rs], p[3 * rs]);
  };
  auto b = [&](int x, int y) { return Clip255((hb(x, y) + 16) >> 5); };
  auto h = [&](int x, int y) { return Clip255((vh(x, y) + 16) >> 5); };
  // The centre sample filters six unrounded, unclipped horizontal sums. Rounding them first would
  // change the result, so both gains of 32 are removed together, with 512 and a shift by 10.
  auto j = [&](int x, int y) {
    return Clip255(
        (Tap6(hb(x, y - 2), hb(x, y - 1), hb(x, y), hb(x, y + 1), hb(x, y + 2), hb(x, y + 3)) +
         512) >>
        10);
  };
  auto g = [&](int x, int y) { return static_cast<int>(ref[y * rs + x]); };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int v;
      // fx and fy must be 0 to 3. Half positions come straight from a filter, and the quarter
      // positions average the two nearest whole or half samples. For fx 3, fy 2 the key is 11,
      // which averages the centre j with the vertical half sample one column to the right.
      switch (fy * 4 + fx) {
        case 1:
          v = (g(x, y) + b(x, y) + 1) >> 1;
          break;
        case 2:
          v = b(x, y);
          break;
        case 3:
          v = (b(x, y) + g(x + 1, y) + 1) >> 1;
          break;
        case 4:
          v = (g(x, y) + h(x, y) + 1) >> 1;
          break;
        case 5:
          v = (b(x, y) + h(x, y) + 1) >> 1;
          break;
        case 6:
          v = (b(x, y) + j(x, y) + 1) >> 1;
          break;
        case 7:
          v = (b(x, y) + h(x + 1, y) + 1) >> 1;
          break;
        case 8:
          v = h(x, y);
          break;
        case 9:
          v = (h(x, y) + j(x, y) + 1) >> 1;
          break;
        case 10:
          v = j(x, y);
          break;
        case 11:
          v = (j(x, y) + h(x + 1, y) + 1) >> 1;
          break;
        case 12:
          v = (g(x, y + 1) + h(x, y) + 1) >> 1;
          break;
        case 13:
          v = (h(x, y) + b(x, y + 1) + 1) >> 1;
          break;
        case 14:
          v = (j(x, y) + b(x, y + 1) + 1) >> 1;
          break;
        // Only key 15, fx 3 and fy 3, lands here.
        default:
          v = (h(x + 1, y) + b(x, y + 1) + 1) >> 1;
          break;
      }
      dst[y * ds + x] = static_cast<uint8_t>(v);
    }
}

void ChromaMc(const uint8_t* ref, int rs, int fx, int fy, uint8_t* dst, int ds) {
  // The four weights add up to 64, hence the 32 and the shift by 6. For fx 2, fy 4 they are 24, 8,
  // 24 and 8. Row 8 and column 8 are read even when their weight is 0, so they must be readable.
  const int a = (8 - fx) * (8 - fy), b = fx * (8 - fy), c = (8 - fx) * fy, d = fx * fy;
  for (int y = 0; y < 8; ++y, ref += rs, dst += ds)
    for (int x = 0; x < 8; ++x)
      dst[x] = static_cast<uint8_t>(
          (a * ref[x] + b * ref[x + 1] + c * ref[x + rs] + d * ref[x + rs + 1] + 32) >> 6);
}

void SubDct16x16(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t out[16][16]) {
  // out is indexed by raster block, not by coding order, so a caller that needs coding order has
  // to map the index.
  for (int blk = 0; blk < 16; ++blk) {
    const int bx = (blk & 3) * 4, by = (blk >> 2) * 4;
    Dct4x4(src + by * ss + bx, ss, pred + by * ps + bx, ps, out[blk]);
  }
}

void SubDct8x8(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t out[4][16]) {
  for (int b = 0; b < 4; ++b) {
    const int bx = (b & 1) * 4, by = (b >> 1) * 4;
    Dct4x4(src + by * ss + bx, ss, pred + by * ps + bx, ps, out[b]);
  }
}

int Quant4x4(int16_t* coef, const int32_t* mf, int32_t f, int qbits) {
  int nz = 0;
  for (int i = 0; i < 16; ++i) {
    const int c = coef[i];
    // Working on the magnitude makes rounding the same for both signs. With coefficient -10, mf 4,
    // f 5 and qbits 4, 45 >> 4 gives 2 and the result is -2; shifting the signed sum would give
    // -3.
    const int level = (std::abs(c) * mf[i] + f) >> qbits;
    coef[i] = static_cast<int16_t>(c < 0 ? -level : level);
    nz += level != 0;
  }
  return nz;
}

void Idct4x4Add(uint8_t* dst, int ds, const int16_t* coef) {
  int t[16];
  for (int y = 0; y < 4; ++y) {
    const int d0 = coef[y * 4], d1 = coef[y * 4 + 1], d2 = coef[y * 4 + 2], d3 = coef[y * 4 + 3];
    // The halving shifts drop bits, so rows before columns and the exact form of each term matter:
    // a decoder must reach the same samples, or its references drift away from the encoder's.
    const int e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    t[y * 4 + 0] = e0 + e3;
    t[y * 4 + 1] = e1 + e2;
    t[y * 4 + 2] = e1 - e2;
    t[y * 4 + 3] = e0 - e3;
  }
  for (int x = 0; x < 4; ++x) {
    const int d0 = t[x], d1 = t[4 + x], d2 = t[8 + x], d3 = t[12 + x];
    const int e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    const int r[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
    // The 32 and the shift by 6 remove the transform's scale: a lone DC of 64 adds 1 to each of
    // the 16 samples.
    for (int y = 0; y < 4; ++y)
      dst[y * ds + x] = static_cast<uint8_t>(Clip255(dst[y * ds + x] + ((r[y] + 32) >> 6)));
  }
}

void DeblockLuma(uint8_t* pix, int step, int stride, int alpha, int beta, const int8_t tc0[4]) {
  for (int i = 0; i < 16; ++i, pix += stride) {
    // Each tc0 entry governs four lines along the edge; a negative one switches its lines off,
    // while 0 still filters.
    const int tc_base = tc0[i >> 2];
    if (tc_base < 0) continue;
    const int p0 = pix[-step], p1 = pix[-2 * step], p2 = pix[-3 * step];
    const int q0 = pix[0], q1 = pix[step], q2 = pix[2 * step];
    // A large step across the edge, or activity right beside it, is taken as picture content and
    // kept.
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
      continue;
    const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
    // Each smooth side widens the limit by one. With p1 and p0 at 60, q0 and q1 at 70, tc_base 1
    // and both sides smooth, delta is 34 >> 3 = 4, cut to 3, so p0 becomes 63 and q0 67.
    const int tc = tc_base + ap + aq;
    int delta = (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3;
    delta = delta < -tc ? -tc : (delta > tc ? tc : delta);
    if (ap) {
      int d = (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1;
      d = d < -tc_base ? -tc_base : (d > tc_base ? tc_base : d);
      // No clip to 0..255 is needed: the limited step lands between p1 and an average of valid
      // samples. The samples were all loaded beforehand, so this write does not disturb the later
      // ones.
      pix[-2 * step] = static_cast<uint8_t>(p1 + d);
    }
    if (aq) {
      int d = (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1;
      d = d < -tc_base ? -tc_base : (d > tc_base ? tc_base : d);
      pix[step] = static_cast<uint8_t>(q1 + d);
    }
    pix[-step] = static_cast<uint8_t>(Clip255(p0 + delta));
    pix[0] = static_cast<uint8_t>(Clip255(q0 - delta));
  }
}

void DeblockLumaIntra(uint8_t* pix, int step, int stride, int alpha, int beta) {
  for (int i = 0; i < 16; ++i, pix += stride) {
    const int p0 = pix[-step], p1 = pix[-2 * step], p2 = pix[-3 * step], p3 = pix[-4 * step];
    const int q0 = pix[0], q1 = pix[step], q2 = pix[2 * step], q3 = pix[3 * step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
      continue;
    // The long filter needs a small step as well: with alpha 40 it must be below 12. Each side
    // then decides on its own smoothness, so one can change three samples while the other changes
    // only the nearest.
    const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (strong && std::abs(p2 - p0) < beta) {
      pix[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      pix[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      pix[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      // The short filter touches one sample. As a weighted average it cannot leave the sample
      // range, so nothing here is clipped.
      pix[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (strong && std::abs(q2 - q0) < beta) {
      pix[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      pix[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      pix[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

void DeblockChroma(uint8_t* pix, int step, int stride, int alpha, int beta, const int8_t tc0[4]) {
  for (int i = 0; i < 8; ++i, pix += stride) {
    // Each entry covers two chroma lines, against four in luma.
    const int tc_base = tc0[i >> 1];
    if (tc_base < 0) continue;
    const int p0 = pix[-step], p1 = pix[-2 * step], q0 = pix[0], q1 = pix[step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
      continue;
    // The limit is one more than the table value, with no smoothness test, so even a 0 entry
    // allows a change of 1. Only the sample on either side of the edge is altered.
    const int tc = tc_base + 1;
    int delta = (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3;
    delta = delta < -tc ? -tc : (delta > tc ? tc : delta);
    pix[-step] = static_cast<uint8_t>(Clip255(p0 + delta));
    pix[0] = static_cast<uint8_t>(Clip255(q0 - delta));
  }
}

void DeblockChromaIntra(uint8_t* pix, int step, int stride, int alpha, int beta) {
  for (int i = 0; i < 8; ++i, pix += stride) {
    const int p0 = pix[-step], p1 = pix[-2 * step], q0 = pix[0], q1 = pix[step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
      continue;
    // The same short filter as in luma, used on each line that passes the thresholds. With 60, 60
    // against 70, 70 it gives 63 and 68.
    pix[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

}  // namespace

// Sets every pointer in the table, so it has to run before any vector kernels are put in; a later
// call would replace them.
void InitPlainKernels(Kernels* k) {
  k->sad16x16 = Sad16x16;
  k->sad16x16_x4 = Sad16x16x4;
  k->avg_sad16x16 = AvgSad16x16;
  k->half_hor = HalfHor;
  k->half_ver = HalfVer;
  k->luma_mc = LumaMc;
  k->chroma_mc = ChromaMc;
  k->sub_dct16x16 = SubDct16x16;
  k->sub_dct8x8 = SubDct8x8;
  k->quant4x4 = Quant4x4;
  k->idct4x4_add = Idct4x4Add;
  k->deblock_luma = DeblockLuma;
  k->deblock_luma_intra = DeblockLumaIntra;
  k->deblock_chroma = DeblockChroma;
  k->deblock_chroma_intra = DeblockChromaIntra;
}

}  // namespace h264enc
