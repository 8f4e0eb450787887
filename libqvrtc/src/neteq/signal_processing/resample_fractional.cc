// Fractional-ratio polyphase resamplers on 32-bit samples. Every output
// starts from 16384 (rounding) and is the input scaled by about 2^15.
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace {

// The second row is the first reversed, so the two outputs sit at input positions 3.25 and 4.75,
// 1.5 samples apart.
constexpr int16_t kCoefficients48To32[2][8] = {
    {778, -2050, 1087, 23285, 12903, -3783, 441, 222},
    {222, 441, -3783, 12903, 23285, 1087, -2050, 778},
};

constexpr int16_t kCoefficients32To24[3][8] = {
    {767, -2362, 2434, 24406, 10620, -3838, 721, 90},
    {386, -381, -2646, 19062, 19062, -2646, -381, 386},
    {90, 721, -3838, 10620, 24406, 2434, -2362, 767},
};

// The first three rows each serve two outputs, read forwards and backwards. The last is the
// half-sample phase, used once.
constexpr int16_t kCoefficients44To32[4][9] = {
    {117, -669, 2245, -6183, 26267, 13529, -3245, 845, -138},
    {-101, 612, -2283, 8532, 29790, -5138, 1789, -524, 91},
    {50, -292, 1016, -3064, 32010, 3933, -1147, 315, -53},
    {-156, 974, -3863, 18603, 21691, -6246, 2353, -712, 126},
};

template <int kTaps>
inline int32_t Dot(const int16_t* coef, const int32_t* in) {
  // Samples in the 16-bit range cannot overflow: the largest sum of tap magnitudes, 54724, times
  // 32768 stays below 2^31. Larger inputs may wrap.
  int32_t acc = 1 << 14;
  for (int j = 0; j < kTaps; ++j) acc = qvrtc_SplAddWrap(acc, qvrtc_SplMulWrap(coef[j], in[j]));
  return acc;
}

// out1 from in1 forwards, out2 from in2 backwards with the same taps.
inline void ResampDotProduct(const int32_t* in1, const int32_t* in2, const int16_t* coef,
                             int32_t* out1, int32_t* out2) {
  int32_t acc1 = 1 << 14;
  int32_t acc2 = 1 << 14;
  for (int j = 0; j < 9; ++j) {
    acc1 = qvrtc_SplAddWrap(acc1, qvrtc_SplMulWrap(coef[j], in1[j]));
    acc2 = qvrtc_SplAddWrap(acc2, qvrtc_SplMulWrap(coef[j], in2[-j]));
  }
  *out1 = acc1;
  *out2 = acc2;
}

}  // namespace

// For K > 0 this reads 3K + 6 input samples, because the last tap reaches In[8] while a block
// advances by 3.
void qvrtc_WebRtcSpl_Resample48khzTo32khz(const int32_t* In, int32_t* Out, size_t K) {
  for (size_t m = 0; m < K; ++m, In += 3, Out += 2) {
    Out[0] = Dot<8>(kCoefficients48To32[0], In);
    Out[1] = Dot<8>(kCoefficients48To32[1], In + 1);
  }
}

// Reads 4K + 6 input samples for K > 0: the third output ends at In[9].
void qvrtc_WebRtcSpl_Resample32khzTo24khz(const int32_t* In, int32_t* Out, size_t K) {
  for (size_t m = 0; m < K; ++m, In += 4, Out += 3) {
    Out[0] = Dot<8>(kCoefficients32To24[0], In);
    Out[1] = Dot<8>(kCoefficients32To24[1], In + 1);
    Out[2] = Dot<8>(kCoefficients32To24[2], In + 2);
  }
}

// Reads 11K + 7 input samples for K > 0. Out must not overlap In, since Out[4] is stored before
// In[4] is read.
void qvrtc_WebRtcSpl_Resample44khzTo32khz(const int32_t* In, int32_t* Out, size_t K) {
  for (size_t m = 0; m < K; ++m, In += 11, Out += 8) {
    // This output falls exactly on In[3], so it needs no filter. The unsigned cast keeps the shift
    // defined for negative samples.
    Out[0] = qvrtc_SplAddWrap(static_cast<int32_t>(static_cast<uint32_t>(In[3]) << 15), 1 << 14);
    Out[4] = Dot<9>(kCoefficients44To32[3], In + 5);
    ResampDotProduct(In, In + 17, kCoefficients44To32[0], Out + 1, Out + 7);
    ResampDotProduct(In + 2, In + 15, kCoefficients44To32[1], Out + 2, Out + 6);
    ResampDotProduct(In + 3, In + 14, kCoefficients44To32[2], Out + 3, Out + 5);
  }
}
