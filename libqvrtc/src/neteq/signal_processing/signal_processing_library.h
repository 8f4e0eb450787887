// Fixed-point signal-processing routines of the jitter buffer: vector
// arithmetic, min/max, energy and correlation, filters, linear prediction,
// square roots, random numbers and resampling. They work on caller-owned
// arrays, never allocate and keep no state of their own.
#ifndef QV_NETEQ_SIGNAL_PROCESSING_SIGNAL_PROCESSING_LIBRARY_H_
#define QV_NETEQ_SIGNAL_PROCESSING_SIGNAL_PROCESSING_LIBRARY_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/neteq/signal_processing/spl_inl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Routines with a vector implementation are called through these pointers.
// They hold the same routines from load on; Init() is kept for callers that
// install them explicitly and writes the same values once.
typedef void (*qvrtc_CrossCorrelation)(int32_t* cross_correlation, const int16_t* seq1,
                                       const int16_t* seq2, size_t dim_seq,
                                       size_t dim_cross_correlation, int right_shifts,
                                       int step_seq2);
typedef int (*qvrtc_DownsampleFast)(const int16_t* data_in, size_t data_in_length,
                                    int16_t* data_out, size_t data_out_length,
                                    const int16_t* coefficients, size_t coefficients_length,
                                    int factor, size_t delay);
typedef int16_t (*qvrtc_MaxAbsValueW16)(const int16_t* vector, size_t length);
typedef int32_t (*qvrtc_MaxAbsValueW32)(const int32_t* vector, size_t length);
typedef int16_t (*qvrtc_MaxValueW16)(const int16_t* vector, size_t length);
typedef int32_t (*qvrtc_MaxValueW32)(const int32_t* vector, size_t length);
typedef int16_t (*qvrtc_MinValueW16)(const int16_t* vector, size_t length);
typedef int32_t (*qvrtc_MinValueW32)(const int32_t* vector, size_t length);
typedef int (*qvrtc_ScaleAndAddVectorsWithRound)(const int16_t* in_vector1,
                                                 int16_t in_vector1_scale,
                                                 const int16_t* in_vector2,
                                                 int16_t in_vector2_scale, int right_shifts,
                                                 int16_t* out_vector, size_t length);

extern qvrtc_CrossCorrelation qvrtc_WebRtcSpl_CrossCorrelation;
extern qvrtc_DownsampleFast qvrtc_WebRtcSpl_DownsampleFast;
extern qvrtc_MaxAbsValueW16 qvrtc_WebRtcSpl_MaxAbsValueW16;
extern qvrtc_MaxAbsValueW32 qvrtc_WebRtcSpl_MaxAbsValueW32;
extern qvrtc_MaxValueW16 qvrtc_WebRtcSpl_MaxValueW16;
extern qvrtc_MaxValueW32 qvrtc_WebRtcSpl_MaxValueW32;
extern qvrtc_MinValueW16 qvrtc_WebRtcSpl_MinValueW16;
extern qvrtc_MinValueW32 qvrtc_WebRtcSpl_MinValueW32;
extern qvrtc_ScaleAndAddVectorsWithRound qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound;

// Installs the pointers above, once per process; any thread, any number of
// times.
void qvrtc_WebRtcSpl_Init(void);

// Memory.
void qvrtc_WebRtcSpl_MemSetW16(int16_t* ptr, int16_t set_value, size_t length);
void qvrtc_WebRtcSpl_MemSetW32(int32_t* ptr, int32_t set_value, size_t length);
void qvrtc_WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length);
void qvrtc_WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length);
// dest[-i] = source[i]: `dest` points at the last element to write.
void qvrtc_WebRtcSpl_MemCpyReversedOrder(int16_t* dest, int16_t* source, size_t length);
// Copies the last `samples` values of `in_vector`.
void qvrtc_WebRtcSpl_CopyFromEndW16(const int16_t* in_vector, size_t in_vector_length,
                                    size_t samples, int16_t* out_vector);

// Division. A zero divisor gives the largest value of the result type.
uint32_t qvrtc_WebRtcSpl_DivU32U16(uint32_t num, uint16_t den);
int32_t qvrtc_WebRtcSpl_DivW32W16(int32_t num, int16_t den);
int16_t qvrtc_WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);
// num / den in Q31, for |num| < |den|.
int32_t qvrtc_WebRtcSpl_DivResultInQ31(int32_t num, int32_t den);
// num / den in Q31 for 0 <= num < den, den in hi/low form.
int32_t qvrtc_WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);

// Vector arithmetic; results are truncated to 16 bits unless named saturating.
void qvrtc_WebRtcSpl_ElementwiseVectorMult(int16_t* out_vector, const int16_t* in_vector,
                                           const int16_t* window, size_t vector_length,
                                           int16_t right_shifts);
// `window` points at its last element and is read backwards.
void qvrtc_WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out_vector, const int16_t* in_vector,
                                                   const int16_t* window, size_t vector_length,
                                                   int16_t right_shifts);
void qvrtc_WebRtcSpl_AddVectorsAndShift(int16_t* out_vector, const int16_t* in_vector1,
                                        const int16_t* in_vector2, size_t vector_length,
                                        int16_t right_shifts);
void qvrtc_WebRtcSpl_AddAffineVectorToVector(int16_t* out_vector, const int16_t* in_vector,
                                             int16_t gain, int32_t add_constant,
                                             int16_t right_shifts, size_t vector_length);
void qvrtc_WebRtcSpl_AffineTransformVector(int16_t* out_vector, const int16_t* in_vector,
                                           int16_t gain, int32_t add_constant, int16_t right_shifts,
                                           size_t vector_length);
// Negative shifts shift left.
void qvrtc_WebRtcSpl_VectorBitShiftW16(int16_t* out_vector, size_t vector_length,
                                       const int16_t* in_vector, int16_t right_shifts);
void qvrtc_WebRtcSpl_VectorBitShiftW32(int32_t* out_vector, size_t vector_length,
                                       const int32_t* in_vector, int16_t right_shifts);
void qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out_vector, size_t vector_length,
                                            const int32_t* in_vector, int right_shifts);
void qvrtc_WebRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                 size_t vector_length, int16_t right_shifts);
void qvrtc_WebRtcSpl_ScaleVectorWithSat(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                        size_t vector_length, int16_t right_shifts);
void qvrtc_WebRtcSpl_ScaleAndAddVectors(const int16_t* in_vector1, int16_t gain1, int shift1,
                                        const int16_t* in_vector2, int16_t gain2, int shift2,
                                        int16_t* out_vector, size_t vector_length);
// -1 without writing for a null array, zero length or negative shift.
int qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1,
                                                 int16_t in_vector1_scale,
                                                 const int16_t* in_vector2,
                                                 int16_t in_vector2_scale, int right_shifts,
                                                 int16_t* out_vector, size_t length);

// Minimum and maximum; an empty vector gives the start value. The C and the
// vector versions give identical results.
int16_t qvrtc_WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length);
int16_t qvrtc_WebRtcSpl_MaxAbsValueW16Neon(const int16_t* vector, size_t length);
int32_t qvrtc_WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length);
int32_t qvrtc_WebRtcSpl_MaxAbsValueW32Neon(const int32_t* vector, size_t length);
int16_t qvrtc_WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length);
int16_t qvrtc_WebRtcSpl_MaxValueW16Neon(const int16_t* vector, size_t length);
int32_t qvrtc_WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length);
int32_t qvrtc_WebRtcSpl_MaxValueW32Neon(const int32_t* vector, size_t length);
int16_t qvrtc_WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length);
int16_t qvrtc_WebRtcSpl_MinValueW16Neon(const int16_t* vector, size_t length);
int32_t qvrtc_WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length);
int32_t qvrtc_WebRtcSpl_MinValueW32Neon(const int32_t* vector, size_t length);
// Index of the first extreme value.
size_t qvrtc_WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length);
size_t qvrtc_WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length);
size_t qvrtc_WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length);
size_t qvrtc_WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length);
size_t qvrtc_WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length);

// Energy and correlation.
// Internal to the jitter buffer.
__attribute__((visibility("hidden"))) int32_t qvrtc_WebRtcSpl_DotProductWithScale(
    const int16_t* vector1, const int16_t* vector2, size_t length, int scaling);
// The right shift that keeps a sum of `times` squares of `in_vector` in 32 bits.
int16_t qvrtc_WebRtcSpl_GetScalingSquare(int16_t* in_vector, size_t in_vector_length, size_t times);
int32_t qvrtc_WebRtcSpl_Energy(int16_t* vector, size_t vector_length, int* scale_factor);
// cc[i] = (sum_k seq1[k] * seq2[i * step_seq2 + k]) >> right_shifts, the sum
// exact in 64 bits.
void qvrtc_WebRtcSpl_CrossCorrelationNeon(int32_t* cross_correlation, const int16_t* seq1,
                                          const int16_t* seq2, size_t dim_seq,
                                          size_t dim_cross_correlation, int right_shifts,
                                          int step_seq2);

// Filters. The AR/MA routines read the caller's history in front of their
// arrays.
size_t qvrtc_WebRtcSpl_FilterAR(const int16_t* a, size_t a_length, const int16_t* x,
                                size_t x_length, int16_t* state, size_t state_length,
                                int16_t* state_low, size_t state_low_length, int16_t* filtered,
                                int16_t* filtered_low, size_t filtered_low_length);
void qvrtc_WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                                     const int16_t* coefficients, size_t coefficients_length,
                                     size_t data_length);
void qvrtc_WebRtcSpl_FilterMAFastQ12(const int16_t* in_ptr, int16_t* out_ptr, const int16_t* B,
                                     size_t B_length, size_t length);
// 0, or -1 for a zero output or coefficient length or too short an input.
int qvrtc_WebRtcSpl_DownsampleFastNeon(const int16_t* data_in, size_t data_in_length,
                                       int16_t* data_out, size_t data_out_length,
                                       const int16_t* coefficients, size_t coefficients_length,
                                       int factor, size_t delay);

// Linear prediction: autocorrelation R[0..order] to LPC coefficients A (Q12)
// and reflection coefficients K (Q15). 1 for a stable filter, 0 otherwise.
int16_t qvrtc_WebRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order);

// Square roots.
int32_t qvrtc_WebRtcSpl_Sqrt(int32_t value);
int32_t qvrtc_WebRtcSpl_SqrtLocal(int32_t in);
int32_t qvrtc_WebRtcSpl_SqrtFloor(int32_t value);

// Random numbers from a caller-owned seed.
int16_t qvrtc_WebRtcSpl_RandU(uint32_t* seed);
int16_t qvrtc_WebRtcSpl_RandN(uint32_t* seed);
int16_t qvrtc_WebRtcSpl_RandUArray(int16_t* vector, int16_t vector_length, uint32_t* seed);

// By-2 all-pass resampling stages; `len` counts input samples.
void qvrtc_WebRtcSpl_DownBy2IntToShort(int32_t* in, int32_t len, int16_t* out, int32_t* state);
void qvrtc_WebRtcSpl_DownBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                       int32_t* state);
void qvrtc_WebRtcSpl_UpBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state);
void qvrtc_WebRtcSpl_UpBy2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state);
void qvrtc_WebRtcSpl_UpBy2IntToShort(const int32_t* in, int32_t len, int16_t* out, int32_t* state);
void qvrtc_WebRtcSpl_LPBy2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state);
void qvrtc_WebRtcSpl_LPBy2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state);

// Fractional resamplers over K blocks.
void qvrtc_WebRtcSpl_Resample48khzTo32khz(const int32_t* In, int32_t* Out, size_t K);
void qvrtc_WebRtcSpl_Resample32khzTo24khz(const int32_t* In, int32_t* Out, size_t K);
void qvrtc_WebRtcSpl_Resample44khzTo32khz(const int32_t* In, int32_t* Out, size_t K);

// 10 ms block resamplers with their caller-owned state records.
typedef struct {
  int32_t S_48_48[16];
  int32_t S_48_32[8];
  int32_t S_32_16[8];
} qvrtc_WebRtcSpl_State48khzTo16khz;

typedef struct {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
} qvrtc_WebRtcSpl_State16khzTo48khz;

typedef struct {
  int32_t S_48_24[8];
  int32_t S_24_24[16];
  int32_t S_24_16[8];
  int32_t S_16_8[8];
} qvrtc_WebRtcSpl_State48khzTo8khz;

typedef struct {
  int32_t S_8_16[8];
  int32_t S_16_12[8];
  int32_t S_12_24[8];
  int32_t S_24_48[8];
} qvrtc_WebRtcSpl_State8khzTo48khz;

// Scratch sizes, in 32-bit words.
enum {
  kQvResample48khzTo16khzTmpWords = 496,
  kQvResample16khzTo48khzTmpWords = 336,
  kQvResample48khzTo8khzTmpWords = 496,
  kQvResample8khzTo48khzTmpWords = 424,
};

// 480 -> 160 samples.
void qvrtc_WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out,
                                          qvrtc_WebRtcSpl_State48khzTo16khz* state,
                                          int32_t* tmpmem);
void qvrtc_WebRtcSpl_ResetResample48khzTo16khz(qvrtc_WebRtcSpl_State48khzTo16khz* state);
// 160 -> 480 samples.
void qvrtc_WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out,
                                          qvrtc_WebRtcSpl_State16khzTo48khz* state,
                                          int32_t* tmpmem);
void qvrtc_WebRtcSpl_ResetResample16khzTo48khz(qvrtc_WebRtcSpl_State16khzTo48khz* state);
// 480 -> 80 samples.
void qvrtc_WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out,
                                         qvrtc_WebRtcSpl_State48khzTo8khz* state, int32_t* tmpmem);
void qvrtc_WebRtcSpl_ResetResample48khzTo8khz(qvrtc_WebRtcSpl_State48khzTo8khz* state);
// 80 -> 480 samples.
void qvrtc_WebRtcSpl_Resample8khzTo48khz(const int16_t* in, int16_t* out,
                                         qvrtc_WebRtcSpl_State8khzTo48khz* state, int32_t* tmpmem);
void qvrtc_WebRtcSpl_ResetResample8khzTo48khz(qvrtc_WebRtcSpl_State8khzTo48khz* state);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_NETEQ_SIGNAL_PROCESSING_SIGNAL_PROCESSING_LIBRARY_H_
