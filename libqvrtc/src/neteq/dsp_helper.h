// Fixed-point helpers shared by the jitter buffer's signal operations: gain
// ramps, muting, cross-fades, peak search, lag search and decimation to 4 kHz.
// Samples are 16-bit, gains Q14 (16384 = 1.0), ramp increments Q20.
#ifndef QV_NETEQ_DSP_HELPER_H_
#define QV_NETEQ_DSP_HELPER_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

class DspHelper {
 public:
  // Rows: fit threshold, then the two weights of the peak-value formula.
  static const int16_t kParabolaCoefficients[17][3];
  // Q12 low-pass decimation filters by input rate.
  static const int16_t kDownsample8kHzTbl[3];
  static const int16_t kDownsample16kHzTbl[5];
  static const int16_t kDownsample32kHzTbl[7];
  static const int16_t kDownsample48kHzTbl[7];

  // Applies a gain that starts at `factor` (Q14) and moves by `increment`
  // (Q20) per sample, kept within 0 and 1. Returns the gain reached.
  static int RampSignal(const int16_t* input, size_t length, int factor, int increment,
                        int16_t* output);
  static int RampSignal(int16_t* signal, size_t length, int factor, int increment);

  // Finds `num_peaks` maxima of `data` (decimated by 2 × fs_mult) and reports
  // them at full rate. Zeroes data around each peak but the last. A single
  // peak search reads one sample past `data_length`.
  static void PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                            size_t* peak_index, int16_t* peak_value);

  // Refines the maximum signal_points[1] from its neighbours to one of
  // 2 × fs_mult + 1 positions. fs_mult is 1, 2, 4 or 6.
  static void ParabolicFit(int16_t* signal_points, int fs_mult, size_t* peak_index,
                           int16_t* peak_value);

  // The lag in [min_lag, max_lag] with the smallest sum of absolute
  // differences to the signal that many samples earlier (history in front of
  // `signal`); 0 for an empty range.
  static size_t MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                              int32_t* distortion_value);

  // Linear cross-fade from input1 to input2; `mix_factor` (Q14) falls by
  // `factor_decrement` per sample and is written back.
  static void CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                        int16_t* mix_factor, int16_t factor_decrement, int16_t* output);

  // Fades in from `factor` (Q14, written back) by `increment` (Q20) per sample.
  static void UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                           int16_t* output);

  // Fades out from 1 by `mute_slope` (Q20) per sample; not clamped at 0.
  static void MuteSignal(int16_t* signal, int mute_slope, size_t length);

  // The Q15 windows that fade the end of the played signal into a new one
  // over the short overlap at the start of concealment or comfort noise:
  // start values and per-sample steps for the old (muting) and the new
  // (unmuting) signal.
  static void OverlapWindows(int fs_hz, int16_t* muting_window, int16_t* muting_window_increment,
                             int16_t* unmuting_window, int16_t* unmuting_window_increment);

  // Low-pass and decimate to 4 kHz. 0, or -1 when the input is too short or
  // the rate is not 8, 16, 32 or 48 kHz.
  static int DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                              int input_rate_hz, bool compensate_delay, int16_t* output);
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DSP_HELPER_H_
