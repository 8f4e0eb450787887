// Tables of P and B picture cases: the motion-compensation and loop-filter
// kernels of every kernel set against sums written out from the filters'
// definitions (taps, shifts and clipping of the standard), with sources
// that end where the kernels may stop reading, so ASan sees any read past.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "inter.h"
#include "kernels.h"
#include "loop_filter.h"

namespace qv::h265test {
namespace {

// Rows are indexed by the fraction in quarter samples. Each row sums to 64, and row 3 is row 1
// reversed. Column 3 weighs the sample at the integer position, so three taps lie before it.
constexpr int kLuma[4][8] = {{0, 0, 0, 64, 0, 0, 0, 0},
                             {-1, 4, -10, 58, 17, -5, 1, 0},
                             {-1, 4, -11, 40, 40, -11, 4, -1},
                             {0, 1, -5, 17, 58, -10, 4, -1}};
// Rows are indexed by the fraction in eighths and also sum to 64; rows 5 to 7 are rows 3 to 1
// reversed. Column 1 weighs the integer position, so one tap lies before it.
constexpr int kChroma[8][4] = {{0, 64, 0, 0},    {-2, 58, 10, -2}, {-4, 54, 16, -2},
                               {-6, 46, 28, -4}, {-4, 36, 36, -4}, {-4, 28, 46, -6},
                               {-2, 16, 54, -4}, {-2, 10, 58, -2}};

int Clip8(int v) { return std::clamp(v, 0, 255); }

// A source block: rows of the block with the filter's margins, and
// kMcReadPad readable bytes past the right margin of the last row only
// where the kernels are allowed to read them.
struct Source {
  int n, w, h, stride;
  std::vector<uint8_t> bytes;
  Source(int taps, int bw, int bh, std::mt19937& rng, int pattern) : n(taps), w(bw), h(bh) {
    // The pad sits on every row, but only the last row ends the allocation. A read too far right
    // on an earlier row lands in the next row and goes unreported.
    stride = w + n - 1 + kMcReadPad;
    bytes.resize(static_cast<size_t>(h + n - 1) * stride);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const size_t x = i % stride, y = i / stride;
      // 0: noise; 1: 0/255 stripes under the taps' signs (the largest
      // sums); 2: the opposite stripes.
      if (pattern == 0) {
        bytes[i] = static_cast<uint8_t>(rng());
      } else {
        // The pattern alternates along rows and columns, so both filter passes see it. With luma
        // fraction 1, the samples at 255 fall on taps that sum to either 57 or 7, giving 14535 or
        // 1785.
        const bool hi = ((x + y) & 1) ^ (pattern == 2);
        bytes[i] = hi ? 255 : 0;
      }
    }
  }
  // The integer sample position of the block.
  const uint8_t* at() const { return bytes.data() + (n / 2 - 1) * stride + (n / 2 - 1); }
  // Negative coordinates are valid inside the margins: x runs from -3 to w + 3 for 8 taps and from
  // -1 to w + 1 for 4, and y does the same with h.
  int Sample(int x, int y) const { return at()[y * stride + x]; }
};

// The prediction of the standard for 8-bit samples: a one-dimensional
// filter unshifted, a two-dimensional one's second pass >> 6 (held to 16
// bits, as the buffers are), integer positions << 6.
int Reference(const Source& s, int x, int y, int fx, int fy) {
  const int n = s.n, before = n / 2 - 1;
  auto tap = [&](int f, int k) { return n == 8 ? kLuma[f][k] : kChroma[f][k]; };
  // The shift gives an unfiltered sample the same gain of 64 as the filters, so all kinds share
  // one scale: 100 becomes 6400.
  if (!fx && !fy) return s.Sample(x, y) << 6;
  if (!fy) {
    int v = 0;
    for (int k = 0; k < n; ++k) v += tap(fx, k) * s.Sample(x + k - before, y);
    return v;
  }
  if (!fx) {
    int v = 0;
    for (int k = 0; k < n; ++k) v += tap(fy, k) * s.Sample(x, y + k - before);
    return v;
  }
  // Each of the n rows is filtered horizontally at full precision, then the row sums are filtered
  // vertically. A flat area of 100 gives row sums of 6400 and a total of 409600, and >> 6 brings
  // that back to 6400.
  int v = 0;
  for (int k = 0; k < n; ++k) {
    int hsum = 0;
    for (int j = 0; j < n; ++j) hsum += tap(fx, j) * s.Sample(x + j - before, y + k - before);
    v += tap(fy, k) * hsum;
  }
  // The clamp can take effect: with both luma fractions at 2, the largest sum is 88 * 22440 + 24 *
  // 6120 = 2121600, and >> 6 leaves 33150, above the 16-bit limit.
  return std::clamp(v >> 6, -32768, 32767);
}

// Runs each test once per CPU feature value; the value decides which kernels the init function
// puts in the table.
class MotionKernels : public testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { H265D_INTER_InitFunc(GetParam(), &k_); }
  H265D_INTER_KERNELS k_;
};

TEST_P(MotionKernels, InterpolationEqualsTheFilterSums) {
  std::mt19937 rng(72);
  struct Set {
    int taps, fracs;
    std::vector<int> widths;
  } sets[] = {{8, 4, {4, 8, 12, 16, 24, 32, 48, 64}}, {4, 8, {2, 4, 6, 8, 12, 16, 24, 32}}};
  for (const Set& set : sets) {
    for (int w : set.widths)
      for (int h : {2, 4, 12, 64})
        for (int pattern = 0; pattern < 3; ++pattern) {
          // The tallest blocks run only with noise, at width 8 and the set's widest, which keeps
          // the number of fraction pairs times samples down.
          if (h == 64 && (pattern || (w != 8 && w != set.widths.back()))) continue;
          if (set.taps == 8 && h == 2) continue;  // luma blocks are at least 4 high
          const Source src(set.taps, w, h, rng, pattern);
          for (int fx = 0; fx < set.fracs; ++fx)
            for (int fy = 0; fy < set.fracs; ++fy) {
              SCOPED_TRACE(testing::Message() << set.taps << "-tap " << w << "x" << h << " frac "
                                              << fx << "," << fy << " pattern " << pattern);
              // Bit 0 means a horizontal fraction and bit 1 a vertical one, and the result indexes
              // the kernel tables: fx = 2, fy = 0 picks entry 1, and both nonzero picks entry 3.
              const int kind = (fx ? 1 : 0) | (fy ? 2 : 0);
              // The 16-bit kernels take no destination stride; their rows are 64 samples apart
              // whatever the block width, which the p16 index below relies on.
              std::vector<int16_t> p16(64 * 64, 0x5555);
              // Rows of 80 bytes leave at least 16 guard bytes after the widest block, so a vector
              // store that runs over the right edge changes a 0xA5.
              std::vector<uint8_t> p8(static_cast<size_t>(h) * 80, 0xA5);
              if (set.taps == 8) {
                k_.luma16[kind](p16.data(), src.at(), src.stride, w, h, fx, fy);
                k_.luma8[kind](p8.data(), 80, src.at(), src.stride, w, h, fx, fy);
              } else {
                k_.chroma16[kind](p16.data(), src.at(), src.stride, w, h, fx, fy);
                k_.chroma8[kind](p8.data(), 80, src.at(), src.stride, w, h, fx, fy);
              }
              for (int y = 0; y < h; ++y)
                for (int x = 0; x < 80; ++x) {
                  if (x >= w) {
                    ASSERT_EQ(p8[y * 80 + x], 0xA5) << "wrote past the block at " << x;
                    continue;
                  }
                  const int ref = Reference(src, x, y, fx, fy);
                  ASSERT_EQ(p16[y * 64 + x], ref) << x << "," << y;
                  // Rounds off the gain of 64: 6400 gives 6432 >> 6 = 100. The 16-bit clamp in the
                  // reference cannot alter this result, since 32767 already rounds to 512 and
                  // clips to 255.
                  ASSERT_EQ(p8[y * 80 + x], Clip8((ref + 32) >> 6)) << x << "," << y;
                }
            }
        }
  }
}

TEST_P(MotionKernels, AverageAndWeightsEqualTheFormulas) {
  std::mt19937 rng(7);
  // The pairs include both 16-bit limits, so a kernel that adds in 16 bits without saturating
  // gives a wrong sum: 32767 + 32767 must end as 255, not wrap to a negative value.
  const int16_t extremes[] = {-32768, -32767, -8192, -1, 0, 1, 8191, 16383, 32512, 32767};
  for (int w : {2, 4, 6, 8, 12, 16, 24, 32, 48, 64})
    for (int trial = 0; trial < 6; ++trial) {
      // At most 8 rows, which is what the 64 * 8 prediction buffers hold.
      const int h = 1 + static_cast<int>(rng() % 8);
      std::vector<int16_t> p0(64 * 8), p1(64 * 8);
      for (size_t i = 0; i < p0.size(); ++i) {
        // Half the trials from the extremes, so the sums saturate.
        p0[i] = trial % 2 ? extremes[rng() % 10] : static_cast<int16_t>(rng() % 16384 - 2048);
        p1[i] = trial % 2 ? extremes[rng() % 10] : static_cast<int16_t>(rng() % 16384 - 2048);
      }
      // Weights and offsets at the limits of the tables (a weight of
      // 2^denom + delta, delta -128..127; offsets -128..127).
      const int denom = static_cast<int>(rng() % 8), log2wd = denom + 6;
      // At denom 0 the candidates are -127, 128, 1, 0 and -1; at denom 7 they are 0, 255, 128, 0
      // and -1. Negative and zero weights are therefore covered along with the neutral 1 << denom.
      const int w0s[] = {-128 + (1 << denom), (1 << denom) + 127, 1 << denom, 0, -1};
      const int w0 = w0s[rng() % 5], w1 = w0s[rng() % 5];
      const int o0 = static_cast<int>(rng() % 256) - 128, o1 = trial == 3 ? 127 : -128;
      SCOPED_TRACE(testing::Message() << w << "x" << h << " trial " << trial << " w " << w0 << ","
                                      << w1 << " o " << o0 << "," << o1 << " denom " << denom);
      std::vector<uint8_t> avg(h * 80, 0xA5), uni(h * 80, 0xA5), bi(h * 80, 0xA5);
      k_.avg(avg.data(), 80, p0.data(), p1.data(), w, h);
      k_.weight(uni.data(), 80, p0.data(), w, h, log2wd, w0, o0);
      k_.weight_bi(bi.data(), 80, p0.data(), p1.data(), w, h, log2wd, w0, w1, o0, o1);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 80; ++x) {
          const int i = y * 80 + x;
          if (x >= w) {
            ASSERT_EQ(avg[i], 0xA5);
            ASSERT_EQ(uni[i], 0xA5);
            ASSERT_EQ(bi[i], 0xA5);
            continue;
          }
          const int a = p0[y * 64 + x], b = p1[y * 64 + x];
          // The shift of 7 removes the gain of 64 and halves the sum: two predictions of 6400 give
          // 12864 >> 7 = 100.
          ASSERT_EQ(avg[i], Clip8((a + b + 64) >> 7)) << x << "," << y;
          // The offset is added after the rounding shift and before the clip. With denom 0, weight
          // 1 and offset 5, 6400 gives 6432 >> 6 = 100, then 105.
          ASSERT_EQ(uni[i], Clip8(((a * w0 + (1 << (log2wd - 1))) >> log2wd) + o0))
              << x << "," << y;
          // The offsets join the sum before the shift, so their mean is applied and the extra 1
          // does the rounding. With denom 0, weights of 1, both predictions 6400 and both offsets
          // 127, (12800 + 16320) >> 7 = 227.
          ASSERT_EQ(bi[i], Clip8((a * w0 + b * w1 + ((o0 + o1 + 1) << log2wd)) >> (log2wd + 1)))
              << x << "," << y;
        }
    }
}

// The same scheme as MotionKernels, for the table of SAO and deblocking kernels.
class LoopFilterKernels : public testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { H265D_LPF_InitFunc(GetParam(), &k_); }
  H265D_LF_KERNELS k_;
};

// Band and edge offsets on blocks of every width to 64 (picture edges leave
// any width), read from a block with exactly its one-sample ring.
TEST_P(LoopFilterKernels, SaoEqualsTheOffsetRules) {
  std::mt19937 rng(14);
  // Widths go up by 1 to 20 and then by 4 to 64, so each remainder a vector loop may leave on a
  // short row is met.
  for (int w = 1; w <= 64; w += w < 20 ? 1 : 4)
    for (int trial = 0; trial < 4; ++trial) {
      const int h = 1 + static_cast<int>(rng() % 9), rs = w + 2;
      std::vector<uint8_t> ring(static_cast<size_t>(h + 2) * rs);
      // Trials 0 and 1 flat regions (equal neighbours), 2 noise, 3 extremes.
      for (auto& v : ring)
        v = static_cast<uint8_t>(trial < 2    ? 100 + rng() % 3
                                 : trial == 2 ? rng()
                                              : (rng() & 1) * 255);
      // Skips the top ring row and the left ring column, so reading one sample out in any
      // direction from the block stays in the allocation.
      const uint8_t* src = ring.data() + rs + 1;
      int8_t off[4];
      for (auto& o : off)
        o = static_cast<int8_t>(trial == 3 ? (rng() & 1 ? 127 : -128) : rng() % 15 - 7);
      const int band = trial == 1 ? 30 : static_cast<int>(rng() % 32);  // 30 wraps to bands 0, 1
      SCOPED_TRACE(testing::Message() << w << "x" << h << " trial " << trial << " band " << band);
      std::vector<uint8_t> dst(h * 72, 0xA5);
      k_.sao_band(dst.data(), 72, src, rs, off, band, w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 72; ++x) {
          if (x >= w) {
            ASSERT_EQ(dst[y * 72 + x], 0xA5);
            continue;
          }
          const int b = src[y * rs + x] >> 3;
          // Distance from the first offset band, modulo 32. With band 30, a sample of 5 is in band
          // 0, and (0 - 30 + 32) & 31 = 2 selects off[2]; distances of 4 and up leave the sample
          // alone.
          const int k = (b - band + 32) & 31;
          ASSERT_EQ(dst[y * 72 + x], Clip8(src[y * rs + x] + (k < 4 ? off[k] : 0)))
              << x << "," << y;
        }
      for (int cls = 0; cls < 4; ++cls) {
        // Each class lists its two opposite neighbours as {dx, dy}: horizontal, vertical, then the
        // two diagonals.
        static constexpr int kNb[4][2][2] = {
            {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};
        // The band kernel or the previous class has written here; without the refill, a sample
        // that a kernel skipped could still hold a plausible old value.
        std::fill(dst.begin(), dst.end(), 0xA5);
        k_.sao_edge[cls](dst.data(), 72, src, rs, off, w, h);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const int p = src[y * rs + x];
            const int a = src[(y + kNb[cls][0][1]) * rs + x + kNb[cls][0][0]];
            const int b = src[(y + kNb[cls][1][1]) * rs + x + kNb[cls][1][0]];
            // Local minimum, concave, convex, local maximum: offsets 0..3.
            int want = p;
            // With p = 100 and neighbours 101 and 100, the second case applies and off[1] is
            // added. A sample between its neighbours, or equal to both, matches no case and stays
            // as it is.
            if (p < a && p < b)
              want = p + off[0];
            else if ((p < a && p == b) || (p == a && p < b))
              want = p + off[1];
            else if ((p > a && p == b) || (p == a && p > b))
              want = p + off[2];
            else if (p > a && p > b)
              want = p + off[3];
            ASSERT_EQ(dst[y * 72 + x], Clip8(want)) << "class " << cls << " at " << x << "," << y;
          }
        for (int y = 0; y < h; ++y) ASSERT_EQ(dst[y * 72 + w], 0xA5) << "wrote past the block";
      }
    }
}

// The edge filters of the standard for one segment of four lines, written
// out on a copy: line k, sample i across the edge (i < 4 the P side
// p3..p0, then q0..q3).
void ReferenceLuma(int s[4][8], int beta, int tc, bool no_p, bool no_q) {
  // Second differences of the three samples nearest the edge on one side: a straight ramp gives 0,
  // so only bends count as activity.
  auto dp = [&](int k) { return std::abs(s[k][1] - 2 * s[k][2] + s[k][3]); };
  auto dq = [&](int k) { return std::abs(s[k][6] - 2 * s[k][5] + s[k][4]); };
  const int d = dp(0) + dq(0) + dp(3) + dq(3);
  if (d >= beta) return;
  auto dsam = [&](int k, int dpq) {
    return 2 * dpq < (beta >> 2) &&
           std::abs(s[k][0] - s[k][3]) + std::abs(s[k][4] - s[k][7]) < (beta >> 3) &&
           std::abs(s[k][3] - s[k][4]) < ((5 * tc + 1) >> 1);
  };
  // Both outer lines must pass. With beta 64 and tc 4, each needs activity below 8, side variation
  // below 8 and a step across the edge below 10.
  const bool strong = dsam(0, dp(0) + dq(0)) && dsam(3, dp(3) + dq(3));
  // Decides per side whether the normal filter also moves the second sample from the edge; with
  // beta 64 the side's activity must be below 12.
  const bool de_p = dp(0) + dp(3) < ((beta + (beta >> 1)) >> 3);
  const bool de_q = dq(0) + dq(3) < ((beta + (beta >> 1)) >> 3);
  for (int k = 0; k < 4; ++k) {
    const int p3 = s[k][0], p2 = s[k][1], p1 = s[k][2], p0 = s[k][3];
    const int q0 = s[k][4], q1 = s[k][5], q2 = s[k][6], q3 = s[k][7];
    int out[8] = {p3, p2, p1, p0, q0, q1, q2, q3};
    if (strong) {
      // For a flat 100 beside a flat 108 with tc 4, the strong filter gives 100, 101, 102, 103,
      // 105, 106, 107, 108. No Clip8 is needed: an average of 8-bit samples clamped around an
      // 8-bit sample stays in range.
      out[3] = std::clamp((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3, p0 - 2 * tc, p0 + 2 * tc);
      out[2] = std::clamp((p2 + p1 + p0 + q0 + 2) >> 2, p1 - 2 * tc, p1 + 2 * tc);
      out[1] = std::clamp((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3, p2 - 2 * tc, p2 + 2 * tc);
      out[4] = std::clamp((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3, q0 - 2 * tc, q0 + 2 * tc);
      out[5] = std::clamp((p0 + q0 + q1 + q2 + 2) >> 2, q1 - 2 * tc, q1 + 2 * tc);
      out[6] = std::clamp((p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3, q2 - 2 * tc, q2 + 2 * tc);
    } else {
      // The same 100 to 108 step gives (72 - 24 + 8) >> 4 = 3, and tc 2 limits it to 2, so p0
      // becomes 102 and q0 106.
      int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
      // Skips this line only, since a delta this large is taken for a real edge in the picture;
      // the other lines are still judged on their own.
      if (std::abs(delta) >= tc * 10) continue;
      delta = std::clamp(delta, -tc, tc);
      out[3] = Clip8(p0 + delta);
      out[4] = Clip8(q0 - delta);
      if (de_p)
        out[2] =
            Clip8(p1 + std::clamp((((p2 + p0 + 1) >> 1) - p1 + delta) >> 1, -(tc >> 1), tc >> 1));
      if (de_q)
        out[5] =
            Clip8(q1 + std::clamp((((q2 + q0 + 1) >> 1) - q1 - delta) >> 1, -(tc >> 1), tc >> 1));
    }
    // The flags only hold back the writes. The decisions and the other side's values still use the
    // samples of the side that is kept.
    for (int i = 0; i < 8; ++i)
      if (!((i < 4 && no_p) || (i >= 4 && no_q))) s[k][i] = out[i];
  }
}

TEST_P(LoopFilterKernels, DeblockingEqualsTheEdgeRules) {
  std::mt19937 rng(113);
  int strong = 0, normal = 0, off = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // Smooth sides with a step (strong or normal filtering), noisy ones
    // (normal or none), and the extremes.
    const int kind = trial % 3;
    const int base = static_cast<int>(rng() % 256), step = static_cast<int>(rng() % 24) - 12;
    const int noise = kind == 0 ? 1 : kind == 1 ? 4 : 40;
    int s[4][8];
    for (auto& line : s)
      for (int i = 0; i < 8; ++i)
        line[i] = std::clamp(
            base + (i >= 4 ? step : 0) + static_cast<int>(rng() % (2 * noise + 1)) - noise, 0, 255);
    const int beta = static_cast<int>(rng() % 65), tc = 1 + static_cast<int>(rng() % 24);
    const bool no_p = rng() % 5 == 0, no_q = rng() % 5 == 0;
    int want[4][8];
    std::memcpy(want, s, sizeof(s));
    ReferenceLuma(want, beta, tc, no_p, no_q);
    bool changed = std::memcmp(want, s, sizeof(s)) != 0;
    (changed ? (std::abs(want[0][1] - s[0][1]) > 0 ? strong : normal) : off)++;
    // Both directions get the same segment and must give the same result, since the reference has
    // no notion of direction.
    for (int dir = 0; dir < 2; ++dir) {
      // A 12 x 12 picture with the segment's q0 at (4, 4): lines along y
      // for a vertical edge, along x for a horizontal one.
      uint8_t pic[12 * 12];
      for (int i = 0; i < 144; ++i) pic[i] = static_cast<uint8_t>(rng());
      uint8_t before[144];
      // Maps line k and sample i to the picture: i runs along a row for a vertical edge and down a
      // column for a horizontal one.
      auto at = [&](int k, int i) -> uint8_t& {
        return dir == 0 ? pic[(4 + k) * 12 + i] : pic[i * 12 + 4 + k];
      };
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 8; ++i) at(k, i) = static_cast<uint8_t>(s[k][i]);
      // Taken after the segment is in place, so it holds the exact kernel input, random
      // surroundings included.
      std::memcpy(before, pic, 144);
      k_.luma[dir](pic + 4 * 12 + 4, 12, beta, tc, no_p, no_q);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " dir " << dir << " beta " << beta
                                      << " tc " << tc << " no_p " << no_p << " no_q " << no_q);
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 8; ++i) {
          ASSERT_EQ(at(k, i), want[k][i]) << "line " << k << " sample " << i;
          // Puts the input back once the sample is checked, so the comparison of the whole picture
          // below can differ only where the kernel wrote outside the segment.
          at(k, i) = before[dir == 0 ? (4 + k) * 12 + i : i * 12 + 4 + k];
        }
      ASSERT_EQ(std::memcmp(pic, before, 144), 0) << "changed outside the segment";
      // Chroma: p1, p0, q0, q1 of four lines.
      std::memcpy(pic, before, 144);
      int cw[4][4];
      for (int k = 0; k < 4; ++k) {
        const int p1 = at(k, 2), p0 = at(k, 3), q0 = at(k, 4), q1 = at(k, 5);
        // Chroma has no activity test here, so every line is filtered. For 100 beside 108, (32 - 8
        // + 4) >> 3 = 3 before the tc limit, and only p0 and q0 move.
        const int delta = std::clamp((4 * (q0 - p0) + p1 - q1 + 4) >> 3, -tc, tc);
        cw[k][0] = p1;
        cw[k][1] = no_p ? p0 : Clip8(p0 + delta);
        cw[k][2] = no_q ? q0 : Clip8(q0 - delta);
        cw[k][3] = q1;
      }
      k_.chroma[dir](pic + 4 * 12 + 4, 12, tc, no_p, no_q);
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 4; ++i) {
          ASSERT_EQ(at(k, i + 2), cw[k][i]) << "chroma line " << k << " sample " << i;
          at(k, i + 2) = before[dir == 0 ? (4 + k) * 12 + i + 2 : (i + 2) * 12 + 4 + k];
        }
      ASSERT_EQ(std::memcmp(pic, before, 144), 0) << "chroma changed outside the segment";
    }
  }
  // Every path was taken.
  EXPECT_GT(strong, 50);
  EXPECT_GT(normal, 50);
  EXPECT_GT(off, 50);
}

// The second value comes from the machine running the test, so which vector kernels are covered
// depends on that CPU.
INSTANTIATE_TEST_SUITE_P(PlainAndVector, LoopFilterKernels,
                         testing::Values(0, H265D_CPU_GetCPUFeature()));

INSTANTIATE_TEST_SUITE_P(PlainAndVector, MotionKernels,
                         testing::Values(0, H265D_CPU_GetCPUFeature()));

}  // namespace
}  // namespace qv::h265test
