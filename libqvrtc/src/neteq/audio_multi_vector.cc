/*
 * Applies each operation to one AudioVector per channel and converts between interleaved blocks
 * and that per-channel layout. Size() and Empty() ask channel 0 only, so an operation that changes
 * lengths has to change every channel by the same amount. Lengths and indices count samples per
 * channel, whereas the interleaved reads return a total over all channels. Operations that combine
 * two objects do nothing when the channel counts differ, except CopyTo, which checks that the
 * target has enough channels.
 */
#include "libqvrtc/src/neteq/audio_multi_vector.h"

#include <algorithm>

#include "libqvrtc/src/neteq/rtc_base/checks.h"

namespace qvrtc_webrtc {

// At least one channel is made because Size() and Empty() read channels_[0] unconditionally.
AudioMultiVector::AudioMultiVector(size_t N) : num_channels_(std::max<size_t>(N, 1)) {
  for (size_t n = 0; n < num_channels_; ++n) channels_.push_back(std::make_unique<AudioVector>());
}

AudioMultiVector::AudioMultiVector(size_t N, size_t initial_size)
    : num_channels_(std::max<size_t>(N, 1)) {
  for (size_t n = 0; n < num_channels_; ++n) {
    channels_.push_back(std::make_unique<AudioVector>(initial_size));
  }
}

AudioMultiVector::~AudioMultiVector() = default;

void AudioMultiVector::Clear() {
  for (auto& channel : channels_) channel->Clear();
}

void AudioMultiVector::Zeros(size_t length) {
  for (auto& channel : channels_) {
    channel->Clear();
    channel->Extend(length);
  }
}

void AudioMultiVector::CopyTo(AudioMultiVector* copy_to) const {
  if (!copy_to) return;
  QV_NETEQ_CHECK(copy_to->Channels() >= num_channels_);
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CopyTo(&(*copy_to)[i]);
}

void AudioMultiVector::PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t> append_this) {
  // A mono block already has the channel's own layout, so it needs no temporary copy.
  if (num_channels_ == 1) {
    channels_[0]->PushBack(append_this.data(), append_this.size());
    return;
  }
  // Integer division drops a partial frame: 7 stereo samples give 3 per channel, and channel 1
  // then takes elements 1, 3 and 5.
  const size_t length_per_channel = append_this.size() / num_channels_;
  if (length_per_channel == 0) return;
  std::vector<int16_t> temp_array(length_per_channel);
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    for (size_t i = 0; i < length_per_channel; ++i) {
      temp_array[i] = append_this[channel + i * num_channels_];
    }
    channels_[channel]->PushBack(temp_array.data(), length_per_channel);
  }
}

void AudioMultiVector::PushBack(const AudioMultiVector& append_this) {
  if (num_channels_ != append_this.num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i]);
}

void AudioMultiVector::PushBackFromIndex(const AudioMultiVector& append_this, size_t index) {
  if (num_channels_ != append_this.num_channels_ || append_this.Empty()) return;
  // An index past the end still appends the last sample: with 5 samples, index 9 becomes 4 and the
  // length 1. The empty check above keeps Size() - 1 from wrapping.
  index = std::min(index, append_this.Size() - 1);
  const size_t length = append_this.Size() - index;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i], length, index);
}

void AudioMultiVector::PopFront(size_t length) {
  for (auto& channel : channels_) channel->PopFront(length);
}

void AudioMultiVector::PopBack(size_t length) {
  for (auto& channel : channels_) channel->PopBack(length);
}

size_t AudioMultiVector::ReadInterleaved(size_t length, int16_t* destination) const {
  return ReadInterleavedFromIndex(0, length, destination);
}

size_t AudioMultiVector::ReadInterleavedFromIndex(size_t start_index, size_t length,
                                                  int16_t* destination) const {
  if (!destination) return 0;
  start_index = std::min(start_index, Size());
  // Clamping the start first keeps this subtraction from wrapping. With 100 stereo samples per
  // channel, start 90 and length 20 read 10 per channel and return 20.
  length = std::min(length, Size() - start_index);
  if (num_channels_ == 1) {
    channels_[0]->CopyTo(length, start_index, destination);
    return length;
  }
  size_t index = 0;
  for (size_t i = 0; i < length; ++i) {
    for (size_t channel = 0; channel < num_channels_; ++channel) {
      destination[index++] = (*this)[channel][i + start_index];
    }
  }
  return index;
}

size_t AudioMultiVector::ReadInterleavedFromEnd(size_t length, int16_t* destination) const {
  // Clamped here so that Size() - length cannot wrap; asking for too much reads everything.
  length = std::min(length, Size());
  return ReadInterleavedFromIndex(Size() - length, length, destination);
}

void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this, size_t length,
                                   size_t position) {
  if (num_channels_ != insert_this.num_channels_) return;
  length = std::min(length, insert_this.Size());
  for (size_t i = 0; i < num_channels_; ++i) {
    channels_[i]->OverwriteAt(insert_this[i], length, position);
  }
}

void AudioMultiVector::CrossFade(const AudioMultiVector& append_this, size_t fade_length) {
  if (num_channels_ != append_this.num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CrossFade(append_this[i], fade_length);
}

size_t AudioMultiVector::Size() const { return channels_[0]->Size(); }

// Grows short channels rather than checking them; longer ones are not cut.
void AudioMultiVector::AssertSize(size_t required_size) {
  if (Size() < required_size) {
    const size_t extend_length = required_size - Size();
    for (auto& channel : channels_) channel->Extend(extend_length);
  }
}

bool AudioMultiVector::Empty() const { return channels_[0]->Empty(); }

void AudioMultiVector::CopyChannel(size_t from_channel, size_t to_channel) {
  QV_NETEQ_CHECK(from_channel < num_channels_);
  QV_NETEQ_CHECK(to_channel < num_channels_);
  // Needed for more than speed: AudioVector::CopyTo onto itself would memcpy between overlapping
  // parts of one array and then reset its indices.
  if (from_channel == to_channel) return;
  channels_[from_channel]->CopyTo(channels_[to_channel].get());
}

}  // namespace qvrtc_webrtc
