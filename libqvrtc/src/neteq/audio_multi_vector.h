// One AudioVector per channel, with interleaved reads and writes and
// operations applied to all channels alike. Channels always have equal length.
#ifndef QV_NETEQ_AUDIO_MULTI_VECTOR_H_
#define QV_NETEQ_AUDIO_MULTI_VECTOR_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/audio_vector.h"
#include "libqvrtc/src/neteq/rtc_base/array_view.h"

namespace qvrtc_webrtc {

class AudioMultiVector {
 public:
  // A channel count of 0 is taken as 1.
  explicit AudioMultiVector(size_t N);
  AudioMultiVector(size_t N, size_t initial_size);
  virtual ~AudioMultiVector();
  AudioMultiVector(const AudioMultiVector&) = delete;
  AudioMultiVector& operator=(const AudioMultiVector&) = delete;

  virtual void Clear();
  // Every channel becomes `length` zeros.
  virtual void Zeros(size_t length);
  virtual void CopyTo(AudioMultiVector* copy_to) const;
  // Channel counts must match; otherwise nothing changes.
  virtual void PushBack(const AudioMultiVector& append_this);
  // Appends samples [index, end) of every channel of `append_this`.
  virtual void PushBackFromIndex(const AudioMultiVector& append_this, size_t index);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Returns the number of samples written, all channels together.
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedFromIndex(size_t start_index, size_t length,
                                          int16_t* destination) const;
  virtual size_t ReadInterleavedFromEnd(size_t length, int16_t* destination) const;
  virtual void OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void CrossFade(const AudioMultiVector& append_this, size_t fade_length);
  virtual size_t Channels() const { return num_channels_; }
  virtual size_t Size() const;
  // Pads every channel with zeros up to `required_size`.
  virtual void AssertSize(size_t required_size);
  virtual bool Empty() const;
  virtual void CopyChannel(size_t from_channel, size_t to_channel);

  // Appends an interleaved block; a trailing partial frame is ignored.
  void PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t> append_this);

  const AudioVector& operator[](size_t index) const {
    assert(index < num_channels_);
    return *channels_[index];
  }
  AudioVector& operator[](size_t index) {
    assert(index < num_channels_);
    return *channels_[index];
  }

 protected:
  std::vector<std::unique_ptr<AudioVector>> channels_;
  size_t num_channels_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_MULTI_VECTOR_H_
