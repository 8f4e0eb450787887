// Synthesises the dual tone of a DTMF event with two recursive oscillators.
#ifndef QV_NETEQ_DTMF_TONE_GENERATOR_H_
#define QV_NETEQ_DTMF_TONE_GENERATOR_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

class AudioMultiVector;

class DtmfToneGenerator {
 public:
  enum ReturnCodes {
    kNotInitialized = -1,
    kParameterError = -2,
  };

  DtmfToneGenerator();
  virtual ~DtmfToneGenerator();
  DtmfToneGenerator(const DtmfToneGenerator&) = delete;
  DtmfToneGenerator& operator=(const DtmfToneGenerator&) = delete;

  // Rates other than 8, 16, 32 and 48 kHz use the 16 kHz tables.
  virtual int Init(int fs, int event, int attenuation);
  virtual void Reset();
  // Returns num_samples; the phase continues across calls.
  virtual int Generate(size_t num_samples, AudioMultiVector* output);
  virtual bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
  int coeff1_ = 0;     // Q14, low tone
  int coeff2_ = 0;     // Q14, high tone
  int amplitude_ = 0;  // Q14
  int16_t sample_history1_[2] = {};
  int16_t sample_history2_[2] = {};
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DTMF_TONE_GENERATOR_H_
