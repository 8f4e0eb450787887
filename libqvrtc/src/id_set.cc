/*
 * Advances a counter under the lock until the set accepts its value; release() leaves the counter
 * alone, so a freed id returns only when the count reaches it again.
 */
#include "libqvrtc/src/id_set.h"

#include <limits.h>

namespace qvrtc {

IdSet* IdSet::instance() {
  static IdSet* set = new IdSet();
  return set;
}

int IdSet::get_id() {
  qvutils::guard<qvutils::mutex> hold(lock_);
  // At most in_use_.size() ids are skipped, far fewer than INT_MAX.
  for (;;) {
    const int id = next_;
    // Tested before adding, since INT_MAX + 1 overflows.
    next_ = next_ == INT_MAX ? 1 : next_ + 1;
    if (in_use_.insert(id).second) return id;
  }
}

void IdSet::release(int id) {
  qvutils::guard<qvutils::mutex> hold(lock_);
  in_use_.erase(id);
}

void IdSet::set_next_for_test(int next) {
  qvutils::guard<qvutils::mutex> hold(lock_);
  next_ = next < 1 ? 1 : next;
}

size_t IdSet::in_use_for_test() {
  qvutils::guard<qvutils::mutex> hold(lock_);
  return in_use_.size();
}

}  // namespace qvrtc
