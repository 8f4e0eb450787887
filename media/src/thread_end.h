// Ends a worker thread from its owner's destructor: joined, unless the destructor runs on that
// very thread (its delegate dropped the last reference), which then finishes alone.
#ifndef MEDIA_SRC_THREAD_END_H_
#define MEDIA_SRC_THREAD_END_H_

#include <thread>

namespace qvmedia_internal {

inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace qvmedia_internal

#endif  // MEDIA_SRC_THREAD_END_H_
