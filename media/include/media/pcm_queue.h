// A byte queue of PCM for the capture and encoder threads: appended at the back, taken from
// the front by moving a read offset, and compacted only once the taken part dominates, so a
// frame taken costs no move of what stays queued.
#ifndef MEDIA_INCLUDE_MEDIA_PCM_QUEUE_H_
#define MEDIA_INCLUDE_MEDIA_PCM_QUEUE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

class PcmQueue {
 public:
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return bytes_.data() + head_; }

  void Append(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  // Drops the oldest `n` bytes (at most what waits).
  void Drop(size_t n) {
    head_ += n < size() ? n : size();
    if (head_ == bytes_.size()) {
      Clear();
    } else if (head_ >= 16384 && head_ * 2 >= bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(head_));
      head_ = 0;
    }
  }
  // Copies the oldest `n` bytes out and drops them; `n` must not exceed size().
  void Take(void* out, size_t n) {
    memcpy(out, data(), n);
    Drop(n);
  }
  // Keeps the newest `limit` bytes; true when older ones went.
  bool KeepNewest(size_t limit) {
    if (size() <= limit) return false;
    Drop(size() - limit);
    return true;
  }
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

#endif  // MEDIA_INCLUDE_MEDIA_PCM_QUEUE_H_
