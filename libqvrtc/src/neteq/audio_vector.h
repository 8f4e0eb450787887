// One channel of 16-bit samples in a ring buffer: samples are added and
// removed at both ends without moving the rest.
#ifndef QV_NETEQ_AUDIO_VECTOR_H_
#define QV_NETEQ_AUDIO_VECTOR_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvrtc_webrtc {

class AudioVector {
 public:
  AudioVector();
  explicit AudioVector(size_t initial_size);
  virtual ~AudioVector();
  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  virtual void Clear();
  // Replaces the content of `copy_to`.
  virtual void CopyTo(AudioVector* copy_to) const;
  // Copies up to `length` samples from `position` into a flat array; returns
  // nothing, the count is min(length, Size() - position).
  virtual void CopyTo(size_t length, size_t position, int16_t* copy_to) const;
  virtual void PushFront(const AudioVector& prepend_this);
  virtual void PushFront(const int16_t* prepend_this, size_t length);
  virtual void PushBack(const AudioVector& append_this);
  // Appends samples [position, position + length) of `append_this`.
  virtual void PushBack(const AudioVector& append_this, size_t length, size_t position);
  virtual void PushBack(const int16_t* append_this, size_t length);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Appends zeros.
  virtual void Extend(size_t extra_length);
  // Positions beyond the end append.
  virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  // Writing past the end lengthens the vector.
  virtual void OverwriteAt(const AudioVector& insert_this, size_t length, size_t position);
  virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
  // Joins `append_this` with a linear cross-fade over `fade_length` samples.
  virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
  virtual size_t Size() const { return (end_index_ + capacity_ - begin_index_) % capacity_; }
  virtual bool Empty() const { return begin_index_ == end_index_; }

  const int16_t& operator[](size_t index) const {
    assert(index < Size());
    return array_[WrapIndex(index, begin_index_, capacity_)];
  }
  int16_t& operator[](size_t index) {
    assert(index < Size());
    return array_[WrapIndex(index, begin_index_, capacity_)];
  }

  static size_t WrapIndex(size_t index, size_t begin_index, size_t capacity) {
    const size_t ix = begin_index + index;
    return ix >= capacity ? ix - capacity : ix;
  }

 private:
  friend class AudioVectorTestPeer;

  // Grows the storage to exactly n + 1 slots when it holds fewer.
  void Reserve(size_t n);
  void InsertByPushBack(const int16_t* insert_this, size_t length, size_t position);
  void InsertByPushFront(const int16_t* insert_this, size_t length, size_t position);
  void InsertZerosByPushBack(size_t length, size_t position);
  void InsertZerosByPushFront(size_t length, size_t position);
  void PushBackZeros(size_t length);
  void PushFrontZeros(size_t length);

  std::unique_ptr<int16_t[]> array_;
  // One slot more than fits, so that full and empty differ.
  size_t capacity_;
  size_t begin_index_;
  size_t end_index_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_VECTOR_H_
