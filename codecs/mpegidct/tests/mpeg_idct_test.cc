// The shared inverse DCT: its DC-only shortcuts against the full passes, an
// IEEE 1180-1990 accuracy run, and the vector kernels against the plain ones.
#include "mpeg_idct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

// For a row holding just a DC value the full pass gives (dc * 2048 + 128) >> 8, which is dc * 8.
// Sweeping the whole 12-bit range shows whether the shortcut agrees at both ends and for either
// sign.
TEST(MpegIdct, DcOnlyShortcutsEqualTheFullPasses) {
  for (int dc = -2048; dc <= 2047; ++dc) {
    int16_t a[8] = {int16_t(dc)}, b[8] = {int16_t(dc)};
    mpeg_idct::IdctRow(a, true);
    mpeg_idct::IdctRow(b, false);
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << dc;
    // Columns take row outputs, eight times the coefficients.
    int16_t c[64] = {}, e[64] = {};
    // The extremes are -16384 and 16376, so the product still fits 16 bits.
    c[0] = e[0] = int16_t(dc * 8);
    mpeg_idct::IdctColumn(c, true);
    mpeg_idct::IdctColumn(e, false);
    // A column's values lie eight entries apart, so column 0 is compared at indices 0, 8, up to
    // 56.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(c[8 * i], e[8 * i]) << dc;
  }
}

// The IEEE 1180-1990 accuracy test: random blocks in three ranges (and
// negated), their exact DCT rounded to integers, our IDCT against the exact
// inverse rounded and clipped.
TEST(MpegIdct, Ieee1180Accuracy) {
  // The orthonormal DCT basis: because of the 0.125 and 0.5 scaling, the same table serves the
  // forward transform and, with its indices swapped, the inverse.
  double c[8][8];
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x)
      c[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16);
  // lo is a magnitude: rnd returns values from -lo to hi, so {256, 255} means -256..255.
  struct Range {
    int lo, hi;
  } ranges[] = {{256, 255}, {5, 5}, {300, 300}};
  for (const Range& r : ranges) {
    for (int sign : {1, -1}) {
      // Reseeding here makes the negated run use the same blocks as the positive one.
      uint32_t randx = 1;  // the standard's generator, in 32-bit arithmetic
      auto rnd = [&randx](int lo, int hi) {
        randx = randx * 1103515245u + 12345u;
        // The mask keeps the quotient below 1, so the result cannot pass hi: for {256, 255} the
        // largest product is just under 512, which truncates to 511 and gives 255.
        const long i = randx & 0x7ffffffe;
        const double x = double(i) / double(0x7fffffff) * (lo + hi + 1);
        return int(x) - lo;
      };
      double err[64] = {}, sq[64] = {};
      int peak = 0;
      for (int n = 0; n < 10000; ++n) {
        double block[64];
        for (int i = 0; i < 64; ++i) block[i] = sign * rnd(r.lo, r.hi);
        // Separable: rows, then columns.
        double t[64];
        for (int y = 0; y < 8; ++y)
          for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += c[v][x] * block[y * 8 + x];
            t[y * 8 + v] = s;
          }
        int16_t coef[64];
        for (int u = 0; u < 8; ++u)
          for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += c[u][y] * t[y * 8 + v];
            // Rounding happens before either inverse runs, so both start from the same integers
            // and only the inverse's own error is measured.
            coef[u * 8 + v] = int16_t(std::clamp(std::lround(s), -2048l, 2047l));
          }
        for (int y = 0; y < 8; ++y)
          for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += c[u][y] * coef[u * 8 + v];
            t[y * 8 + v] = s;
          }
        double ref[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += c[v][x] * t[y * 8 + v];
            ref[y * 8 + x] = double(std::clamp(std::lround(s), -256l, 255l));
          }
        // Both passes work in place and rows must come first; afterwards coef holds pixels instead
        // of coefficients.
        for (int i = 0; i < 8; ++i) mpeg_idct::IdctRow(coef + 8 * i, true);
        for (int i = 0; i < 8; ++i) mpeg_idct::IdctColumn(coef + i, true);
        for (int i = 0; i < 64; ++i) {
          const double e = coef[i] - ref[i];
          peak = std::max(peak, int(std::fabs(e)));
          err[i] += e;
          sq[i] += e * e;
        }
      }
      double total = 0, total_sq = 0;
      // With 10000 blocks, 0.06 lets a pixel be off by one in at most 600 of them, and 0.015
      // allows a net drift of 150. The totals divide by 640000, which is 64 pixels times 10000
      // blocks.
      for (int i = 0; i < 64; ++i) {
        EXPECT_LE(sq[i] / 10000, 0.06) << r.lo << " " << sign << " pixel " << i;
        EXPECT_LE(std::fabs(err[i]) / 10000, 0.015) << r.lo << " " << sign << " pixel " << i;
        total += err[i];
        total_sq += sq[i];
      }
      EXPECT_LE(peak, 1) << r.lo << " " << sign;
      EXPECT_LE(total_sq / 640000, 0.02) << r.lo << " " << sign;
      EXPECT_LE(std::fabs(total) / 640000, 0.0015) << r.lo << " " << sign;
    }
  }
  // A zero block gives zeros.
  int16_t zero[64] = {};
  for (int i = 0; i < 8; ++i) mpeg_idct::IdctRow(zero + 8 * i, true);
  for (int i = 0; i < 8; ++i) mpeg_idct::IdctColumn(zero + i, true);
  for (int16_t v : zero) EXPECT_EQ(v, 0);
}

TEST(MpegIdct, VectorKernelsMatchPlain) {
  const mpeg_idct::Kernels& fast = mpeg_idct::Best();
  if (!fast.vector) GTEST_SKIP() << "no vector kernels on this processor";
  const mpeg_idct::Kernels& plain = mpeg_idct::Plain();
  // A fixed seed makes a failing round number reproducible.
  std::mt19937 g(10);
  alignas(32) int16_t a[64], b[64];
  // Eight rows of stride 24, written from offset 3: the destination is unaligned, and bytes 0 to 2
  // and 11 to 23 of each row must stay untouched.
  uint8_t da[8 * 24], db[8 * 24];
  for (int round = 0; round < 30000; ++round) {
    const int mode = round % 6;
    for (int i = 0; i < 64; ++i) {
      // In turn: full 12-bit range, extremes only, sparse, DC alone, any 16-bit value, and small
      // values.
      const int v = mode == 0   ? int(g() % 4096) - 2048
                    : mode == 1 ? (g() % 2 ? 2047 : -2048)
                    : mode == 2 ? (g() % 8 == 0 ? int(g() % 512) - 256 : 0)
                    : mode == 3 ? (i == 0 ? int(g() % 4096) - 2048 : 0)
                    : mode == 4 ? int16_t(g())  // beyond any dequantiser: wraps alike
                                : int(g() % 64) - 32;
      a[i] = b[i] = int16_t(v);
    }
    // Random background gives add something to add to and makes a stray write outside the 8x8 area
    // show up in the comparison of the whole buffer.
    for (int i = 0; i < 8 * 24; ++i) da[i] = db[i] = uint8_t(g());
    const int kind = round % 3;  // put around 0, put around 128, add
    if (kind == 2) {
      plain.add(a, da + 3, 24);
      fast.add(b, db + 3, 24);
    } else {
      plain.put(a, da + 3, 24, kind * 128);
      fast.put(b, db + 3, 24, kind * 128);
    }
    ASSERT_EQ(std::memcmp(da, db, sizeof(da)), 0) << round;
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << round;  // both cleared
  }
}

}  // namespace
