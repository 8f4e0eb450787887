// Half-band all-pass filters for resampling by 2. Every stage chains three
// first-order all-pass sections; the two polyphase branches use different
// coefficients.
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

// All-pass coefficients in Q14: branch B (row 0) and branch A (row 1).
constexpr int16_t kResampleAllpass[2][3] = {
    {821, 6110, 12382},
    {3050, 9368, 15063},
};
const int16_t* const kBranchA = kResampleAllpass[1];
const int16_t* const kBranchB = kResampleAllpass[0];

// Three chained sections on one input; state s[0..3]. Returns the output,
// which is also the new s[3].
inline int32_t AllPassChain(int32_t x, const int16_t* c, int32_t* s) {
  int32_t diff = qvrtc_SplAddWrap(qvrtc_SplSubWrap(x, s[1]), 8192) >> 14;
  const int32_t t1 = qvrtc_SplAddWrap(s[0], qvrtc_SplMulWrap(diff, c[0]));
  s[0] = x;
  diff = qvrtc_SplSubWrap(t1, s[2]) >> 14;
  if (diff < 0) diff += 1;
  const int32_t t0 = qvrtc_SplAddWrap(s[1], qvrtc_SplMulWrap(diff, c[1]));
  s[1] = t1;
  diff = qvrtc_SplSubWrap(t0, s[3]) >> 14;
  if (diff < 0) diff += 1;
  s[3] = qvrtc_SplAddWrap(s[2], qvrtc_SplMulWrap(diff, c[2]));
  s[2] = t0;
  return s[3];
}

// A 16-bit sample in Q15 with half a step of rounding.
inline int32_t Q15(int16_t sample) { return (static_cast<int32_t>(sample) << 15) + 16384; }

inline int16_t Sat16(int32_t v) { return qvrtc_WebRtcSpl_SatW32ToW16(v); }

}  // namespace

void qvrtc_WebRtcSpl_DownBy2IntToShort(int32_t* in, int32_t len, int16_t* out, int32_t* state) {
  const int32_t half = len >> 1;
  for (int32_t i = 0; i < half; ++i) in[2 * i] = AllPassChain(in[2 * i], kBranchA, state) >> 1;
  for (int32_t i = 0; i < half; ++i) {
    in[2 * i + 1] = AllPassChain(in[2 * i + 1], kBranchB, state + 4) >> 1;
  }
  for (int32_t i = 0; i < half; ++i) {
    out[i] = Sat16(qvrtc_SplAddWrap(in[2 * i], in[2 * i + 1]) >> 15);
  }
}

void qvrtc_WebRtcSpl_DownBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                       int32_t* state) {
  const int32_t half = len >> 1;
  for (int32_t i = 0; i < half; ++i) out[i] = AllPassChain(Q15(in[2 * i]), kBranchA, state) >> 1;
  for (int32_t i = 0; i < half; ++i) {
    out[i] = qvrtc_SplAddWrap(out[i], AllPassChain(Q15(in[2 * i + 1]), kBranchB, state + 4) >> 1);
  }
}

void qvrtc_WebRtcSpl_UpBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state) {
  for (int32_t i = 0; i < len; ++i)
    out[2 * i] = AllPassChain(Q15(in[i]), kBranchB, state + 4) >> 15;
  for (int32_t i = 0; i < len; ++i) {
    out[2 * i + 1] = AllPassChain(Q15(in[i]), kBranchA, state) >> 15;
  }
}

void qvrtc_WebRtcSpl_UpBy2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state) {
  for (int32_t i = 0; i < len; ++i) out[2 * i] = AllPassChain(in[i], kBranchB, state + 4);
  for (int32_t i = 0; i < len; ++i) out[2 * i + 1] = AllPassChain(in[i], kBranchA, state);
}

void qvrtc_WebRtcSpl_UpBy2IntToShort(const int32_t* in, int32_t len, int16_t* out, int32_t* state) {
  for (int32_t i = 0; i < len; ++i) {
    out[2 * i] = Sat16(AllPassChain(in[i], kBranchB, state + 4) >> 15);
  }
  for (int32_t i = 0; i < len; ++i) {
    out[2 * i + 1] = Sat16(AllPassChain(in[i], kBranchA, state) >> 15);
  }
}

namespace {

// Low-pass at the same rate: both polyphase outputs of each branch pair.
// State word 12 is the delay element between the odd inputs and the even
// outputs; the fourth chain leaves the last odd input there.
template <typename T, int32_t (*ToQ15)(T)>
void LowPassBy2(const T* in, int32_t len, int32_t* out, int32_t* state) {
  const int32_t half = len >> 1;
  int32_t delayed = state[12];
  for (int32_t i = 0; i < half; ++i) {
    out[2 * i] = AllPassChain(delayed, kBranchA, state) >> 1;
    delayed = ToQ15(in[2 * i + 1]);
  }
  for (int32_t i = 0; i < half; ++i) {
    const int32_t y = AllPassChain(ToQ15(in[2 * i]), kBranchB, state + 4);
    out[2 * i] = qvrtc_SplAddWrap(out[2 * i], y >> 1) >> 15;
  }
  for (int32_t i = 0; i < half; ++i) {
    out[2 * i + 1] = AllPassChain(ToQ15(in[2 * i]), kBranchA, state + 8) >> 1;
  }
  for (int32_t i = 0; i < half; ++i) {
    const int32_t y = AllPassChain(ToQ15(in[2 * i + 1]), kBranchB, state + 12);
    out[2 * i + 1] = qvrtc_SplAddWrap(out[2 * i + 1], y >> 1) >> 15;
  }
}

int32_t ShortToQ15(int16_t v) { return Q15(v); }
int32_t IntAsIs(int32_t v) { return v; }

}  // namespace

void qvrtc_WebRtcSpl_LPBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state) {
  LowPassBy2<int16_t, ShortToQ15>(in, len, out, state);
}

void qvrtc_WebRtcSpl_LPBy2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state) {
  LowPassBy2<int32_t, IntAsIs>(in, len, out, state);
}
