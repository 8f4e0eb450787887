/*
 * Keeps a distribution in Q30, where 2^30 is the whole mass. Add fades the buckets by the current
 * forget factor, credits one of them and repairs the rounding. Quantile depends on that repair,
 * because it counts down from 2^30 instead of summing the buckets. Scale moves the mass to new
 * buckets when their width changes.
 */
#include "libqvrtc/src/neteq/histogram.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace qvrtc_webrtc {

namespace {

int AddSaturated(int a, int64_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int>(
      std::clamp<int64_t>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

Histogram::Histogram(size_t num_buckets, int forget_factor)
    : buckets_(num_buckets, 0), base_forget_factor_(forget_factor) {}

Histogram::~Histogram() = default;

void Histogram::Reset() {
  // Halving probabilities from 0.5, exactly 2^30 in total.
  uint16_t temp_prob = 0x4002;
  for (int& bucket : buckets_) {
    temp_prob >>= 1;
    bucket = static_cast<int>(temp_prob) << 16;
  }
  // With a factor of 0 the first Add wipes this initial shape and puts the full 2^30 into its own
  // bucket.
  forget_factor_ = 0;
}

void Histogram::Add(int value) {
  int vector_sum = 0;
  for (int& bucket : buckets_) {
    bucket = static_cast<int>((static_cast<int64_t>(bucket) * forget_factor_) >> 15);
    vector_sum += bucket;
  }
  const int added = (32768 - forget_factor_) << 15;
  buckets_[static_cast<size_t>(value)] += added;
  vector_sum += added;
  // What is left is the rounding error; spread it so that the sum is 2^30
  // again, changing no bucket by more than a sixteenth of itself.
  vector_sum -= 1 << 30;
  if (vector_sum != 0) {
    const int flip_sign = vector_sum > 0 ? -1 : 1;
    for (int& bucket : buckets_) {
      const int correction = flip_sign * std::min(std::abs(vector_sum), bucket >> 4);
      bucket += correction;
      vector_sum += correction;
      if (vector_sum == 0) break;
    }
  }
  // The factor moves a quarter of the way to its base after each observation, so early values
  // replace the old shape faster: with a base of 32000 it goes 0, 8000, 14000. The + 3 rounds up,
  // so that it reaches the base from below.
  forget_factor_ += (base_forget_factor_ - forget_factor_ + 3) >> 2;
}

int Histogram::Quantile(int probability) {
  const int inverse_probability = (1 << 30) - probability;
  size_t index = 0;
  int sum = (1 << 30) - buckets_[index];
  // Here sum is the mass above index. Right after Reset with 14 buckets, a probability of 0.95
  // allows 0.05 above, and the loop stops at index 4, where about 0.03 is left.
  do {
    ++index;
    sum -= buckets_[index];
  } while (sum > inverse_probability && index < buckets_.size() - 1);
  return static_cast<int>(index);
}

void Histogram::Scale(int old_bucket_width, int new_bucket_width) {
  buckets_ = ScaleBuckets(buckets_, old_bucket_width, new_bucket_width);
}

int Histogram::NumBuckets() const { return static_cast<int>(buckets_.size()); }

std::vector<int> Histogram::ScaleBuckets(const std::vector<int>& buckets, int old_bucket_width,
                                         int new_bucket_width) {
  std::vector<int> new_histogram(buckets.size(), 0);
  if (buckets.empty() || old_bucket_width <= 0 || new_bucket_width <= 0) return new_histogram;
  int64_t acc = 0;
  int time_counter = 0;
  size_t new_histogram_idx = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    acc += buckets[i];
    time_counter += old_bucket_width;
    // The part of the pending mass due to each new bucket. From width 20 to 10, a bucket of 100
    // gives 50 to each of two buckets; from 10 to 20, nothing is written until two old buckets
    // have been added up.
    const int64_t scaled_acc = acc * new_bucket_width / time_counter;
    int64_t actually_used_acc = 0;
    while (time_counter >= new_bucket_width) {
      const int old_histogram_val = new_histogram[new_histogram_idx];
      new_histogram[new_histogram_idx] = AddSaturated(old_histogram_val, scaled_acc);
      actually_used_acc +=
          new_histogram[new_histogram_idx] - static_cast<int64_t>(old_histogram_val);
      // The index stays on the last bucket once it gets there, so a narrower width piles the tail
      // up in it.
      new_histogram_idx = std::min(new_histogram_idx + 1, new_histogram.size() - 1);
      time_counter -= new_bucket_width;
    }
    acc -= actually_used_acc;
  }
  // Whatever did not fit goes into the following buckets.
  while (acc > 0 && new_histogram_idx < new_histogram.size()) {
    const int old_histogram_val = new_histogram[new_histogram_idx];
    new_histogram[new_histogram_idx] = AddSaturated(old_histogram_val, acc);
    acc -= new_histogram[new_histogram_idx] - static_cast<int64_t>(old_histogram_val);
    ++new_histogram_idx;
  }
  return new_histogram;
}

}  // namespace qvrtc_webrtc
