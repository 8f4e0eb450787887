// The process-wide id counter of channels and transport groups: 1, 2, 3 ...
// in order of creation over every kind, never reused, never 0 or negative.
#ifndef LIBQVRTC_SRC_ID_SET_H_
#define LIBQVRTC_SRC_ID_SET_H_

#include <atomic>

namespace qvrtc {

class IdSet {
 public:
  // Built on first use and never destroyed, so that no id can repeat while
  // the process runs.
  static IdSet* instance();

  // Any thread.
  int get_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  IdSet() = default;

  std::atomic<int> next_id_{1};
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ID_SET_H_
