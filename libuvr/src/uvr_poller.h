// poll() over the descriptors the transport thread watches. In this transport
// only the wake-up pair's read end is ever watched.
#ifndef LIBUVR_SRC_UVR_POLLER_H_
#define LIBUVR_SRC_UVR_POLLER_H_

#include <map>

#include "qvutils/callback.h"
#include "qvutils/mutex.h"
#include "qvutils/singleton.h"

namespace uvr {

class UvrPoller : public qvutils::singleton<UvrPoller> {
 public:
  struct EventHandler {
    qvutils::Function read;
    qvutils::Function write;
    qvutils::Function error;
  };

  void watch_read(int fd, qvutils::Function handler);
  // The entry goes at the next poll pass once it has no handler left.
  void unwatch_read(int fd);
  // False at once when nothing is watched.
  bool poll(int timeout_ms);

 private:
  friend class qvutils::singleton<UvrPoller>;
  UvrPoller() = default;
  void handle_event(int fd, short events);

  std::map<int, EventHandler> handlers_;
  qvutils::mutex mutex_;
};

}  // namespace uvr

#endif  // LIBUVR_SRC_UVR_POLLER_H_
