// Adaptive probability distribution over small integers in Q30, forgetting
// old observations exponentially; answers below which bucket a share of the
// mass lies.
#ifndef QV_NETEQ_HISTOGRAM_H_
#define QV_NETEQ_HISTOGRAM_H_

#include <cstddef>
#include <vector>

namespace qvrtc_webrtc {

class Histogram {
 public:
  // Buckets start at 0; the owner calls Reset() before use.
  Histogram(size_t num_buckets, int forget_factor);
  virtual ~Histogram();

  virtual void Reset();
  // `value` must be a bucket index; callers clamp.
  virtual void Add(int value);
  // The bucket below which `probability` (Q30) of the mass lies; at least 1.
  virtual int Quantile(int probability);
  // Re-bins the distribution for a new bucket width (ms).
  virtual void Scale(int old_bucket_width, int new_bucket_width);
  virtual int NumBuckets() const;

  std::vector<int> buckets() const { return buckets_; }
  int forget_factor() const { return forget_factor_; }

  static std::vector<int> ScaleBuckets(const std::vector<int>& buckets, int old_bucket_width,
                                       int new_bucket_width);

 private:
  std::vector<int> buckets_;
  int forget_factor_ = 0;  // Q15
  const int base_forget_factor_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_HISTOGRAM_H_
