// The process-wide id counter of channels and transport groups: 1, 2, 3 ...
// in order of creation over every kind, never 0 or negative. After INT_MAX
// the count starts again at 1, skipping every id still in use, so an id
// never names two live objects.
#ifndef LIBQVRTC_SRC_ID_SET_H_
#define LIBQVRTC_SRC_ID_SET_H_

#include <unordered_set>

#include "qvutils/mutex.h"

namespace qvrtc {

class IdSet {
 public:
  // Built on first use and never destroyed.
  static IdSet* instance();

  // Any thread: the next id that is not in use; it is in use from now on.
  int get_id();
  // Any thread: the id names nothing any more (its channel or group is gone,
  // or was never built). Unknown ids are ignored.
  void release(int id);

  // Tests: the next id to hand out (1 to INT_MAX), to reach the wrap, and
  // how many ids are in use.
  void set_next_for_test(int next);
  size_t in_use_for_test();

 private:
  IdSet() = default;

  qvutils::mutex lock_;
  int next_ = 1;
  std::unordered_set<int> in_use_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ID_SET_H_
