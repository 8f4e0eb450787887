// Running statistics of a stream of samples (round-trip times, arrival gaps):
// count, extremes, last value, mean and the sum of squared deviations M2, by
// Welford's method so that the mean stays exact over long runs.
#ifndef LIBQVRTC_SRC_MATH_STAT_H_
#define LIBQVRTC_SRC_MATH_STAT_H_

template <typename T>
class MathStat {
 public:
  void update(T x) {
    last = x;
    count += 1;
    const double v = static_cast<double>(x);
    if (count == 1) {
      min = max = x;
      mean = v;
      return;
    }
    if (x < min) min = x;
    if (x > max) max = x;
    const double delta = v - mean;
    mean += delta / count;
    m2 += delta * (v - mean);
  }
  void reset() { *this = MathStat(); }
  // Population variance of the samples so far.
  double variance() const { return count > 0 ? m2 / count : 0.0; }

  double count = 0;
  T max{};
  T min{};
  T last{};
  double mean = 0;
  double m2 = 0;
};

#endif  // LIBQVRTC_SRC_MATH_STAT_H_
