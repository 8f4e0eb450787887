// Decoded sound of one rate and channel count made the target's: channels
// mixed down to one (their mean) or one copied up, and the rate changed by
// the post-processing module's resampler, in blocks of 20 ms.
#ifndef QV_FC_SRC_FC_PCM_CONVERT_H_
#define QV_FC_SRC_FC_PCM_CONVERT_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fc {

class PcmConverter {
 public:
  PcmConverter() = default;
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  // Whether this conversion can be made; what waits of an earlier one is
  // dropped.
  bool Set(uint32_t in_rate, uint32_t in_channels, uint32_t out_rate, uint32_t out_channels);
  bool Matches(uint32_t in_rate, uint32_t in_channels, uint32_t out_rate,
               uint32_t out_channels) const {
    return set_ && in_rate == in_rate_ && in_channels == in_channels_ && out_rate == out_rate_ &&
           out_channels == out_channels_;
  }
  // Interleaved 16-bit samples (`frames` of every channel) in; the whole
  // blocks they complete appended to `out`, interleaved. False when the
  // resampler refused.
  bool Convert(const int16_t* pcm, size_t frames, std::vector<int16_t>* out);
  // What waits short of a block, completed with silence: only its own
  // share of the output is appended.
  bool Flush(std::vector<int16_t>* out);
  bool ready() const { return set_; }
  // Output frames given so far since Set.
  uint64_t frames_out() const { return frames_out_; }

 private:
  bool Resample(std::vector<int16_t>* out);

  bool set_ = false;
  uint32_t in_rate_ = 0, in_channels_ = 0, out_rate_ = 0, out_channels_ = 0;
  uint32_t block_ = 0;  // input frames per resampler call
  void* postproc_ = nullptr;
  std::vector<int16_t> mixed_;  // input frames in the target's channels, waiting
  std::vector<int16_t> block_out_;
  uint64_t frames_out_ = 0;
};

}  // namespace fc

#endif  // QV_FC_SRC_FC_PCM_CONVERT_H_
