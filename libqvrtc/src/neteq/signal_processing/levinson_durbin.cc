/*
 * Solves for linear prediction coefficients from an autocorrelation by the Levinson-Durbin
 * recursion, raising the order by one per pass. Each pass derives a reflection coefficient from
 * the current prediction error, updates the coefficients with it, then shrinks the error. 32-bit
 * values are carried as hi/low pairs so that products need only 16-bit factors.
 */
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

// The arrays hold one element more, as indices run from 0 to order inclusive.
constexpr size_t kMaxOrder = 20;

// The lowest bit is lost: -3 splits into hi -1 and low 32766, which reassemble to -65536 + 65532 =
// -4.
inline void SplitHiLow(int32_t v, int16_t* hi, int16_t* low) {
  *hi = static_cast<int16_t>(v >> 16);
  *low = static_cast<int16_t>((v - (static_cast<int32_t>(*hi) << 16)) >> 1);
}

inline int32_t AbsWrap(int32_t v) { return v < 0 ? qvrtc_SplSubWrap(0, v) : v; }

// (hi, low) × (k_hi, k_low) in Q31, the low × low term dropped.
inline int32_t MulHiLow(int16_t hi, int16_t low, int16_t k_hi, int16_t k_low) {
  return qvrtc_SplAddWrap(qvrtc_SplAddWrap(hi * k_hi, (hi * k_low) >> 15), (low * k_hi) >> 15) << 1;
}

// 1 - K^2 in Q31 from K in hi/low form.
inline int32_t OneMinusKSquared(int16_t k_hi, int16_t k_low) {
  // The two equal cross terms are folded into one, hence a shift by 14 rather than 15. For K =
  // 0.5, k_hi is 16384 and t becomes 2^29, or 0.25 in Q31, leaving about 0.75.
  int32_t t = qvrtc_SplAddWrap((k_hi * k_low) >> 14, k_hi * k_hi) << 1;
  t = AbsWrap(t);
  return qvrtc_SplSubWrap(0x7FFFFFFF, t);
}

}  // namespace

// R and A need order + 1 elements, K needs order. Returns 1 on success; on 0 A is left unwritten,
// though K may already be partly filled.
int16_t qvrtc_WebRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order) {
  // The working arrays bound the order.
  if (order > kMaxOrder) return 0;
  if (order == 0) {
    A[0] = 4096;
    return 1;
  }

  int16_t R_hi[kMaxOrder + 1], R_low[kMaxOrder + 1];
  int16_t A_hi[kMaxOrder + 1], A_low[kMaxOrder + 1];
  int16_t A_upd_hi[kMaxOrder + 1], A_upd_low[kMaxOrder + 1];
  int16_t K_hi, K_low, Alpha_hi, Alpha_low, tmp_hi, tmp_low;

  // Normalise the autocorrelation.
  const int16_t norm = qvrtc_WebRtcSpl_NormW32(R[0]);
  // All lags get the same shift, so the ratios the recursion works with do not change.
  for (size_t i = 0; i <= order; ++i) SplitHiLow(R[i] << norm, &R_hi[i], &R_low[i]);

  // First reflection coefficient: K = -R[1] / R[0].
  int32_t temp2 = R[1] << norm;
  int32_t temp1 = qvrtc_WebRtcSpl_DivW32HiLow(AbsWrap(temp2), R_hi[0], R_low[0]);
  if (temp2 > 0) temp1 = qvrtc_SplSubWrap(0, temp1);
  SplitHiLow(temp1, &K_hi, &K_low);
  K[0] = K_hi;
  temp1 >>= 4;  // Q31 to Q27
  SplitHiLow(temp1, &A_hi[1], &A_low[1]);

  // Prediction error Alpha = R[0] * (1 - K^2).
  SplitHiLow(OneMinusKSquared(K_hi, K_low), &tmp_hi, &tmp_low);
  temp1 = MulHiLow(R_hi[0], R_low[0], tmp_hi, tmp_low);
  // Alpha is kept normalised for precision; Alpha_exp records the total left shift so that K can
  // be corrected later.
  int16_t Alpha_exp = qvrtc_WebRtcSpl_NormW32(temp1);
  SplitHiLow(temp1 << Alpha_exp, &Alpha_hi, &Alpha_low);

  for (size_t i = 2; i <= order; ++i) {
    // temp1 = sum_{j=1}^{i-1} R[j] * A[i-j] + R[i], in Q31.
    temp1 = 0;
    for (size_t j = 1; j < i; ++j) {
      temp1 = qvrtc_SplAddWrap(temp1, MulHiLow(R_hi[j], R_low[j], A_hi[i - j], A_low[i - j]));
    }
    // R in Q31 times A in Q27 gives Q27, so the sum moves up 4 bits before R[i] is added.
    temp1 = qvrtc_SplAddWrap(qvrtc_SplAddWrap(temp1 << 4, static_cast<int32_t>(R_hi[i]) << 16),
                             static_cast<int32_t>(R_low[i]) << 1);

    // K = -temp1 / Alpha.
    int32_t temp3 = qvrtc_WebRtcSpl_DivW32HiLow(AbsWrap(temp1), Alpha_hi, Alpha_low);
    if (temp1 > 0) temp3 = qvrtc_SplSubWrap(0, temp3);

    // Undo Alpha's normalisation, saturating what would not fit.
    const int16_t n = qvrtc_WebRtcSpl_NormW32(temp3);
    // Alpha is 2^Alpha_exp too large, which made the quotient too small by the same factor. It may
    // be shifted back only if it has that many spare bits.
    if (n >= Alpha_exp || temp3 == 0) {
      temp3 <<= Alpha_exp;
    } else {
      // Either limit has a high half beyond 32750 in magnitude, so the stability check below
      // rejects it.
      temp3 = temp3 > 0 ? INT32_MAX : INT32_MIN;
    }

    SplitHiLow(temp3, &K_hi, &K_low);
    K[i - 1] = K_hi;
    // |K| close to 1 means an unstable filter.
    if (K_hi > 32750 || K_hi < -32750) return 0;

    // A_upd[j] = A[j] + K * A[i-j].
    for (size_t j = 1; j < i; ++j) {
      // Results go to A_upd because A[i-j] is still needed for the mirrored element; they are
      // copied back after the loop.
      temp1 = qvrtc_SplAddWrap(qvrtc_SplAddWrap(static_cast<int32_t>(A_hi[j]) << 16,
                                                static_cast<int32_t>(A_low[j]) << 1),
                               MulHiLow(K_hi, K_low, A_hi[i - j], A_low[i - j]));
      SplitHiLow(temp1, &A_upd_hi[j], &A_upd_low[j]);
    }
    // The newest coefficient is K itself, brought from Q31 to Q27 like the others.
    temp3 >>= 4;
    SplitHiLow(temp3, &A_upd_hi[i], &A_upd_low[i]);

    // Alpha *= 1 - K^2.
    SplitHiLow(OneMinusKSquared(K_hi, K_low), &tmp_hi, &tmp_low);
    temp1 = MulHiLow(Alpha_hi, Alpha_low, tmp_hi, tmp_low);
    const int16_t alpha_norm = qvrtc_WebRtcSpl_NormW32(temp1);
    SplitHiLow(temp1 << alpha_norm, &Alpha_hi, &Alpha_low);
    Alpha_exp = static_cast<int16_t>(Alpha_exp + alpha_norm);

    for (size_t j = 1; j <= i; ++j) {
      A_hi[j] = A_upd_hi[j];
      A_low[j] = A_upd_low[j];
    }
  }

  A[0] = 4096;
  for (size_t i = 1; i <= order; ++i) {
    const int32_t a_q27 =
        qvrtc_SplAddWrap(static_cast<int32_t>(A_hi[i]) << 16, static_cast<int32_t>(A_low[i]) << 1);
    // Q27 to Q12 with rounding: 0.5 is 67108864, doubled to 134217728, and the high half is 2048.
    A[i] = static_cast<int16_t>(qvrtc_SplAddWrap(a_q27 << 1, 32768) >> 16);
  }
  return 1;
}
