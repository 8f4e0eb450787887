/*
 * Maintains a multi-channel sample buffer of constant length in which every insertion is matched
 * by an equal removal. Samples before next_index_ have been played and those from it to the end
 * are still to come, so both next_index_ and dtmf_index_ must move whenever the samples under them
 * do. Reading advances next_index_ but removes nothing. Pushing does not touch end_timestamp_; the
 * caller has to advance that itself.
 */
#include "libqvrtc/src/neteq/sync_buffer.h"

#include <algorithm>

namespace qvrtc_webrtc {

SyncBuffer::SyncBuffer(size_t channels, size_t length)
    : AudioMultiVector(channels, length), next_index_(length) {}

void SyncBuffer::PushBack(const AudioMultiVector& append_this) {
  // A channel mismatch leaves the samples and both positions untouched, with no error reported.
  if (append_this.Channels() != Channels()) return;
  const size_t samples_added = append_this.Size();
  AudioMultiVector::PushBack(append_this);
  AudioMultiVector::PopFront(samples_added);
  // The position follows its sample towards the front. In a buffer of 100 with next_index_ 60,
  // pushing 20 moves it to 40, and the future grows from 40 to 60 samples.
  if (samples_added <= next_index_) {
    next_index_ -= samples_added;
  } else {
    // Future samples that were never played have been pushed out.
    next_index_ = 0;
  }
  dtmf_index_ -= std::min(dtmf_index_, samples_added);
}

void SyncBuffer::PushBackInterleaved(const qvrtc_rtc::BufferT<int16_t>& append_this) {
  const size_t size_before_adding = Size();
  AudioMultiVector::PushBackInterleaved(
      qvrtc_rtc::ArrayView<const int16_t>(append_this.data(), append_this.size()));
  // The input holds the samples of all channels, so the amount per channel is taken from the
  // growth in Size, before the front is popped.
  const size_t samples_added_per_channel = Size() - size_before_adding;
  AudioMultiVector::PopFront(samples_added_per_channel);
  next_index_ -= std::min(next_index_, samples_added_per_channel);
  dtmf_index_ -= std::min(dtmf_index_, samples_added_per_channel);
}

void SyncBuffer::PushFrontZeros(size_t length) { InsertZerosAtIndex(length, 0); }

void SyncBuffer::InsertZerosAtIndex(size_t length, size_t position) {
  position = std::min(position, Size());
  // Limits the zeros to the room behind position, then drops that many samples from the end to
  // keep the length. With size 100, position 90 and length 20, the last 10 samples are replaced by
  // zeros.
  length = std::min(length, Size() - position);
  AudioMultiVector::PopBack(length);
  for (size_t channel = 0; channel < Channels(); ++channel) {
    channels_[channel]->InsertZerosAt(length, position);
  }
  if (next_index_ >= position) set_next_index(next_index_ + length);
  // An index of 0 stays where it is, even when the zeros go in at the very front.
  if (dtmf_index_ > 0 && dtmf_index_ >= position) set_dtmf_index(dtmf_index_ + length);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length,
                                size_t position) {
  position = std::min(position, Size());
  length = std::min(length, Size() - position);
  AudioMultiVector::OverwriteAt(insert_this, length, position);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position) {
  ReplaceAtIndex(insert_this, insert_this.Size(), position);
}

void SyncBuffer::GetNextAudioInterleaved(size_t requested_len, AudioFrame* output) {
  if (!output) return;
  // The frame's array bounds what one read may move.
  const size_t max_per_channel = AudioFrame::kMaxDataSizeSamples / Channels();
  const size_t samples_to_read = std::min({FutureLength(), requested_len, max_per_channel});
  output->ResetWithoutMuting();
  const size_t tot_samples_read =
      ReadInterleavedFromIndex(next_index_, samples_to_read, output->mutable_data());
  const size_t samples_read_per_channel = tot_samples_read / Channels();
  // Advances by what was really read, which may be less than requested.
  next_index_ += samples_read_per_channel;
  output->num_channels_ = Channels();
  output->samples_per_channel_ = samples_read_per_channel;
}

void SyncBuffer::Flush() {
  Zeros(Size());
  next_index_ = Size();
  end_timestamp_ = 0;
  dtmf_index_ = 0;
}

// FutureLength subtracts this index from Size without a sign, so an index past the end would make
// it wrap to a huge value.
void SyncBuffer::set_next_index(size_t value) { next_index_ = std::min(value, Size()); }

void SyncBuffer::set_dtmf_index(size_t value) { dtmf_index_ = std::min(value, Size()); }

}  // namespace qvrtc_webrtc
