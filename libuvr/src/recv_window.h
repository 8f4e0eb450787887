// In-order delivery of reliable segments: out-of-order ones wait in a buffer
// (and are acknowledged one by one), in-order ones are delivered at once, and
// fragments are staged until the final one completes the message.
#ifndef LIBUVR_SRC_RECV_WINDOW_H_
#define LIBUVR_SRC_RECV_WINDOW_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "libuvr/src/data_view.h"
#include "libuvr/src/seq.h"
#include "qvutils/mutex.h"

namespace uvr {

struct Packet {
  uint16_t seq = 0;
  DataView data;
  bool final = false;  // code 3 or 1: the segment ends a message
};

class RecvWindow {
 public:
  // Called with each whole message, without the window's mutex.
  using DeliveryCallback = std::function<void(DataView&)>;

  void set_delivery_callback(DeliveryCallback cb) { deliver_ = std::move(cb); }

  // False: the out-of-order buffer is full.
  bool input(uint16_t seq, const DataView& data, uint8_t code);
  bool get_una(uint16_t* out);
  bool get_ack(std::vector<uint16_t>* out, size_t max);

  size_t buffered();

 private:
  bool write_to_buffer(uint16_t seq, const DataView& data, bool final);
  void output(Packet& packet);
  void try_release_buffer();

  std::map<uint16_t, Packet, SeqLatter> buffer_;
  DeliveryCallback deliver_;
  uint16_t last_delivered_ = 0;
  qvutils::mutex mutex_;
  bool una_due_ = false;
  std::deque<uint16_t> acks_;
  bool started_ = false;
  std::vector<Packet> staging_;
};

}  // namespace uvr

#endif  // LIBUVR_SRC_RECV_WINDOW_H_
