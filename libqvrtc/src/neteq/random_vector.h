// Pseudo-random 16-bit samples from a fixed table, for expand's unvoiced and
// noise excitation.
#ifndef QV_NETEQ_RANDOM_VECTOR_H_
#define QV_NETEQ_RANDOM_VECTOR_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;
  // Gaussian-like values in Q13 with unit variance. Expand copies its start.
  static const int16_t kRandomTable[kRandomTableSize];

  RandomVector() = default;
  RandomVector(const RandomVector&) = delete;
  RandomVector& operator=(const RandomVector&) = delete;

  void Reset();
  // Each output first advances the seed by the increment.
  void Generate(size_t length, int16_t* output);
  // Keeps the increment within 0 .. 255.
  void IncreaseSeedIncrement(int16_t increase_by);
  void set_seed_increment(int16_t value) { seed_increment_ = value; }

 private:
  uint32_t seed_ = 777;
  int16_t seed_increment_ = 1;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_RANDOM_VECTOR_H_
