// Joins freshly decoded audio to the concealment that was playing: borrows
// the unplayed samples of the sync buffer, extends them with concealment,
// finds (at 4 kHz, on the first channel) where the new audio best continues
// the old, fades it in and cross-fades the overlap.
#ifndef QV_NETEQ_MERGE_H_
#define QV_NETEQ_MERGE_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/rtc_base/buffer.h"

namespace qvrtc_webrtc {

class Expand;
class SyncBuffer;

class Merge {
 public:
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer);
  virtual ~Merge();
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // `input` interleaved, `input_length` over all channels; the output is
  // empty. Returns the new samples per channel in the output after the
  // borrowed part went back into the sync buffer.
  virtual size_t Process(int16_t* input, size_t input_length, AudioMultiVector* output);
  virtual size_t RequiredFutureSamples();

 protected:
  const int fs_hz_;
  const size_t num_channels_;

 private:
  static constexpr int kMaxSampleRate = 48000;
  static constexpr size_t kExpandDownsampLength = 100;
  static constexpr size_t kInputDownsampLength = 40;
  static constexpr size_t kMaxCorrelationLength = 60;

  // Returns the expanded length; sets the borrowed length and the
  // concealment period.
  size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
  // Q14 factor bringing the input to the expanded signal's level (at most 1).
  int16_t SignalScaling(const int16_t* input, size_t input_length,
                        const int16_t* expanded_signal) const;
  void Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                  size_t expanded_length);
  size_t CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                size_t expand_period) const;

  const int fs_mult_;
  const size_t timestamps_per_call_;
  Expand* expand_;
  SyncBuffer* sync_buffer_;
  int16_t expanded_downsampled_[kExpandDownsampLength];
  int16_t input_downsampled_[kInputDownsampLength];
  AudioMultiVector expanded_;
  qvrtc_rtc::BufferT<int16_t> temp_data_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_MERGE_H_
