// The output ring: a fixed-length multi-channel vector holding the recent
// past and the near future of the played signal, with the playout position.
#ifndef QV_NETEQ_SYNC_BUFFER_H_
#define QV_NETEQ_SYNC_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/rtc_base/buffer.h"

namespace qvrtc_webrtc {

class SyncBuffer : public AudioMultiVector {
 public:
  // Starts as `length` zeros with nothing left to play.
  SyncBuffer(size_t channels, size_t length);

  // What is pushed in at the back pushes as much out at the front.
  void PushBack(const AudioMultiVector& append_this) override;
  void PushBackInterleaved(const qvrtc_rtc::BufferT<int16_t>& append_this);
  void PushFrontZeros(size_t length);
  // Zeros inserted at `position` push samples off the end.
  virtual void InsertZerosAtIndex(size_t length, size_t position);
  // Never lengthens the buffer.
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position);

  // Moves up to `requested_len` samples per channel from the future into
  // `output`, interleaved.
  void GetNextAudioInterleaved(size_t requested_len, AudioFrame* output);

  void IncreaseEndTimestamp(uint32_t increment) { end_timestamp_ += increment; }
  // All zeros, nothing to play, end timestamp 0; the length stays.
  void Flush();

  size_t FutureLength() const { return Size() - next_index_; }
  size_t next_index() const { return next_index_; }
  void set_next_index(size_t value);
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }
  void set_dtmf_index(size_t value);

 private:
  size_t next_index_;
  uint32_t end_timestamp_ = 0;  // at the end of the buffer
  size_t dtmf_index_ = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_SYNC_BUFFER_H_
