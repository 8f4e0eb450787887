// Process-wide settings of the transport. Setters may run on any thread while
// sessions read the values, so each is an atomic read at its point of use.
#ifndef LIBUVR_SRC_UVR_CONFIG_H_
#define LIBUVR_SRC_UVR_CONFIG_H_

#include <atomic>

#include "qvutils/singleton.h"

namespace uvr {

class UvrConfig : public qvutils::singleton<UvrConfig> {
 public:
  std::atomic<unsigned> mtu{1400};                // copied into each session at creation
  std::atomic<unsigned> cycle_interval_ms{50};    // read at UvrSession::start
  std::atomic<unsigned> active_timeout_ms{5000};  // read at each cycle
  std::atomic<unsigned> send_window_size{32};     // read at each write
  std::atomic<unsigned> recv_window_size{32};     // read at each write
  std::atomic<bool> handle_checking{true};

 private:
  friend class qvutils::singleton<UvrConfig>;
  UvrConfig() = default;
};

}  // namespace uvr

#endif  // LIBUVR_SRC_UVR_CONFIG_H_
