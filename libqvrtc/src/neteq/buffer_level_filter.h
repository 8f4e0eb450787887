// Exponential smoother of the buffer size (packets) that the decision logic
// compares with the target; it subtracts what time stretching removed (or
// adds what it added) so that stretching does not fool the comparison.
#ifndef QV_NETEQ_BUFFER_LEVEL_FILTER_H_
#define QV_NETEQ_BUFFER_LEVEL_FILTER_H_

#include <cstddef>

namespace qvrtc_webrtc {

class BufferLevelFilter {
 public:
  BufferLevelFilter();
  virtual ~BufferLevelFilter() = default;
  BufferLevelFilter(const BufferLevelFilter&) = delete;
  BufferLevelFilter& operator=(const BufferLevelFilter&) = delete;

  virtual void Reset();
  // `time_stretched_samples`: the net samples the last stretch removed
  // (negative when it added).
  virtual void Update(size_t buffer_size_packets, int time_stretched_samples,
                      size_t packet_len_samples);
  // A small target (packets) makes the filter react faster.
  virtual void SetTargetBufferLevel(int target_buffer_level);
  // Q8 packets.
  virtual int filtered_current_level() const { return filtered_current_level_; }

 private:
  int level_factor_ = 253;  // Q8
  int filtered_current_level_ = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_BUFFER_LEVEL_FILTER_H_
