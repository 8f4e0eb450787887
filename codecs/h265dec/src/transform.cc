// Plain inverse-transform and residual-add kernels: the two-stage inverse
// transform of 4 to 32 points (first stage (sum + 64) >> 7 saturated to 16
// bits, second (sum + 2048) >> 12), the 4x4 DST, transform skip, DC only and
// the bypass add.
#include <algorithm>
#include <cstring>

#include "kernels.h"

namespace {

// 64 * sqrt(2) * cos(pi * j / 64), as the standard rounds them; j = 0 is the
// DC row.
constexpr int kA[33] = {64, 90, 90, 90, 89, 88, 87, 85, 83, 82, 80, 78, 75, 73, 70, 67, 64,
                        61, 57, 54, 50, 46, 43, 38, 36, 31, 25, 22, 18, 13, 9,  4,  0};

// The angle is pi * k * (2s + 1) / 64, so 128 steps make a full circle. m is the step within it,
// folded into the quarter 0..32 that kA holds, with the sign of its quadrant. n must divide 32.
// For n = 4, f = 1, s = 2: k = 8, m = 40, giving -kA[24] = -36.
constexpr int DctCoef(int n, int f, int s) {
  const int k = f * (32 / n);
  if (k == 0) return 64;
  const int m = (k * (2 * s + 1)) % 128;
  if (m <= 32) return kA[m];
  if (m <= 64) return -kA[64 - m];
  if (m <= 96) return -kA[m - 64];
  return kA[128 - m];
}

struct Matrix32 {
  int16_t m[32][32];  // [frequency][sample]
};
constexpr Matrix32 MakeMatrix() {
  Matrix32 t{};
  for (int f = 0; f < 32; ++f)
    for (int s = 0; s < 32; ++s) t.m[f][s] = static_cast<int16_t>(DctCoef(32, f, s));
  return t;
}
constexpr Matrix32 kM = MakeMatrix();

// Entry of the n-point matrix.
template <int N>
constexpr int M(int f, int s) {
  // Row f of the n-point matrix is row f * 32 / N of the 32-point one, cut to N samples: M<8>(1,
  // 0) is kM.m[4][0] = 89.
  return kM.m[f * (32 / N)][s];
}

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline int16_t Sat16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// One inverse transform of n points: in[k * in_step] for the first r inputs
// (the rest are zero) into out[s * out_step], (sum + round) >> shift.
template <int N>
void Inverse1D(const int16_t* in, int in_step, int r, int16_t* out, int out_step, int shift) {
  int32_t e[N / 2 > 0 ? N / 2 : 1], o[N / 2 > 0 ? N / 2 : 1];
  const int round = 1 << (shift - 1);
  if constexpr (N == 4) {
    const int s0 = in[0], s1 = r > 1 ? in[in_step] : 0, s2 = r > 2 ? in[2 * in_step] : 0,
              s3 = r > 3 ? in[3 * in_step] : 0;
    e[0] = 64 * (s0 + s2);
    e[1] = 64 * (s0 - s2);
    o[0] = 83 * s1 + 36 * s3;
    o[1] = 36 * s1 - 83 * s3;
    out[0] = Sat16((e[0] + o[0] + round) >> shift);
    out[out_step] = Sat16((e[1] + o[1] + round) >> shift);
    out[2 * out_step] = Sat16((e[1] - o[1] + round) >> shift);
    out[3 * out_step] = Sat16((e[0] - o[0] + round) >> shift);
  } else {
    // Even part: the n/2-point transform of the even inputs, unscaled.
    int32_t even[N / 2];
    {
      int16_t tmp_in[N / 2];
      // Of r leading inputs, (r + 1) / 2 have an even index and r / 2 an odd one: r = 5 gives 0,
      // 2, 4 and 1, 3. Inputs from r on are not read, which IdctAdd relies on for its partly
      // filled row.
      const int re = (r + 1) / 2;
      for (int k = 0; k < N / 2; ++k) tmp_in[k] = k < re ? in[2 * k * in_step] : 0;
      for (int s = 0; s < N / 2; ++s) {
        int32_t sum = 0;
        for (int k = 0; k < re; ++k) sum += M<N / 2>(k, s) * tmp_in[k];
        even[s] = sum;
      }
    }
    const int ro = r / 2;
    for (int s = 0; s < N / 2; ++s) {
      int32_t sum = 0;
      for (int k = 0; k < ro; ++k) sum += M<N>(2 * k + 1, s) * in[(2 * k + 1) * in_step];
      o[s] = sum;
    }
    // Even matrix rows are symmetric about the middle and odd rows antisymmetric, so one pair of
    // sums yields outputs s and N - 1 - s. Rounding waits until here so that it applies once, to
    // the full sum.
    for (int s = 0; s < N / 2; ++s) {
      out[s * out_step] = Sat16((even[s] + o[s] + round) >> shift);
      out[(N - 1 - s) * out_step] = Sat16((even[s] - o[s] + round) >> shift);
    }
  }
}


// Both masks only save work: r limits the coefficient rows read in stage 1, k the columns
// transformed and then read in stage 2. scratch must hold k * N entries.
template <int N>
void IdctAdd(uint8_t* dst, int16_t* c, int16_t* scratch, int stride, uint32_t zero_cols,
             uint32_t zero_rows) {
  const int r = H265D_MaskLevels(zero_rows, N);
  const int k = H265D_MaskLevels(zero_cols, N);  // columns processed, by the same levels
  // Stage 1: columns into scratch (column x occupies N entries).
  for (int x = 0; x < k; ++x) {
    // A zero column inside the first k still needs its scratch entries cleared, because stage 2
    // reads all k columns.
    if (zero_cols & (1u << x)) {
      std::memset(scratch + x * N, 0, N * sizeof(int16_t));
      continue;
    }
    Inverse1D<N>(c + x, N, r, scratch + x * N, 1, 7);
  }
  // Stage 2: rows.
  int16_t row[N];
  int16_t res[N];
  for (int y = 0; y < N; ++y) {
    // Scratch is transposed, so sample y of column x sits at x * N + y. Entries of row from k on
    // stay unset.
    for (int x = 0; x < k; ++x) row[x] = scratch[x * N + y];
    Inverse1D<N>(row, 1, k, res, 1, 12);
    uint8_t* d = dst + y * stride;
    for (int x = 0; x < N; ++x) d[x] = Clip8(d[x] + res[x]);
  }
}

// Ignores scratch and the masks and always transforms the full block; its temporary stays in row
// order, unlike IdctAdd's.
void Idct4Add(uint8_t* dst, int16_t* c, int16_t*, int stride, uint32_t, uint32_t) {
  int16_t t[16];
  for (int x = 0; x < 4; ++x) Inverse1D<4>(c + x, 4, 4, t + x, 4, 7);
  int16_t res[4];
  for (int y = 0; y < 4; ++y) {
    Inverse1D<4>(t + 4 * y, 1, 4, res, 1, 12);
    for (int x = 0; x < 4; ++x) dst[y * stride + x] = Clip8(dst[y * stride + x] + res[x]);
  }
}

constexpr int kDst[4][4] = {
    {29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55}, {55, -84, 74, -29}};

// Rows of kDst are frequencies and columns samples. They lack the DCT's even/odd symmetry, so each
// output is a plain four-term sum.
void Dst1D(const int16_t* in, int step, int16_t* out, int out_step, int shift) {
  const int round = 1 << (shift - 1);
  for (int s = 0; s < 4; ++s) {
    int sum = 0;
    for (int k = 0; k < 4; ++k) sum += kDst[k][s] * in[k * step];
    out[s * out_step] = Sat16((sum + round) >> shift);
  }
}

void Idct4LumaAdd(uint8_t* dst, int16_t* c, int stride) {
  int16_t t[16];
  for (int x = 0; x < 4; ++x) Dst1D(c + x, 4, t + x, 4, 7);
  int16_t res[4];
  for (int y = 0; y < 4; ++y) {
    Dst1D(t + 4 * y, 1, res, 1, 12);
    for (int x = 0; x < 4; ++x) dst[y * stride + x] = Clip8(dst[y * stride + x] + res[x]);
  }
}

// The net scaling is (c + 16) >> 5: a coefficient of 16 adds 1, while 15 and -16 add 0.
void SkipAdd(uint8_t* dst, int16_t* c, int stride) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      dst[y * stride + x] = Clip8(dst[y * stride + x] + ((c[4 * y + x] * 128 + 2048) >> 12));
}

template <int N>
void DcAdd(uint8_t* dst, int16_t* c, int stride) {
  // Both stages with only the DC input: (64c + 64) >> 7 reduces to (c + 1) >> 1, and (64t + 2048)
  // >> 12 to (t + 32) >> 6. For c = 63, t = 32 and v = 1; for c = 62, t = 31 and v = 0.
  const int v = (((c[0] + 1) >> 1) + 32) >> 6;
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) dst[y * stride + x] = Clip8(dst[y * stride + x] + v);
}

template <int N>
void Add(uint8_t* dst, int16_t* c, int stride) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) dst[y * stride + x] = Clip8(dst[y * stride + x] + c[y * N + x]);
}

// n is the side of the block, not its number of coefficients.
void SetZero(int16_t* c, int n) { std::memset(c, 0, sizeof(int16_t) * n * n); }

}  // namespace

int H265D_DctCoef(int n, int f, int s) { return DctCoef(n, f, s); }

// The size index is log2(N) - 2, so 0 stands for 4x4 and 3 for 32x32.
void H265D_QT_InitFunc(int32_t cpu, H265D_QT_KERNELS* k) {
  k->idct_skip_add = SkipAdd;
  k->idct_4x4_luma_add = Idct4LumaAdd;
  k->idct_add[0] = Idct4Add;
  k->idct_add[1] = IdctAdd<8>;
  k->idct_add[2] = IdctAdd<16>;
  k->idct_add[3] = IdctAdd<32>;
  k->idct_dc_add[0] = DcAdd<4>;
  k->idct_dc_add[1] = DcAdd<8>;
  k->idct_dc_add[2] = DcAdd<16>;
  k->idct_dc_add[3] = DcAdd<32>;
  k->add[0] = Add<4>;
  k->add[1] = Add<8>;
  k->add[2] = Add<16>;
  k->add[3] = Add<32>;
  k->set_coeff_zero = SetZero;
#if defined(QV_H265D_X86)
  // These run after the plain assignments, AVX2 last, so that an entry set by a later call wins
  // and one left alone keeps its earlier kernel.
  if (cpu & kCpuSse41) H265D_QT_InitSse41(k);
  if (cpu & kCpuAvx2) H265D_QT_InitAvx2(k);
#else
  (void)cpu;
#endif
}
