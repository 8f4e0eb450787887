/*
 * Turns numbered segments into whole messages in sequence order. input compares with the last
 * delivered number: the next one goes through output and may free waiting ones, a later one is
 * copied into the buffer, and an old one only makes a una due again. get_una and get_ack each hand
 * a pending acknowledgement out once. The caller must run one input at a time, since
 * last_delivered_ and staging_ are also used without the mutex.
 */
#include "libuvr/src/recv_window.h"

#include <algorithm>

#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_log.h"

namespace uvr {

bool RecvWindow::input(uint16_t seq, const DataView& data, uint8_t code) {
  const bool final = code == 3 || code == 1;
  if (started_) {
    if (seq_later(last_delivered_, seq)) {
      // The cast makes the numbers wrap: after 65535 the next one is 0.
      if (seq == static_cast<uint16_t>(last_delivered_ + 1)) {
        Packet p{seq, data, final};
        output(p);
        try_release_buffer();
        return true;
      }
      return write_to_buffer(seq, data, final);
    }
    qvutils::guard<qvutils::mutex> hold(mutex_);
    una_due_ = true;
    return true;
  }
  // Delivery begins with number 0; whatever arrives before it waits in the buffer.
  if (seq == 0) {
    {
      qvutils::guard<qvutils::mutex> hold(mutex_);
      started_ = true;
    }
    Packet p{seq, data, final};
    output(p);
    try_release_buffer();
    return true;
  }
  return write_to_buffer(seq, data, final);
}

bool RecvWindow::write_to_buffer(uint16_t seq, const DataView& data, bool final) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // A resent copy of a segment already held is no overflow: the sender only
  // needs its ack again.
  if (buffer_.count(seq) == 0) {
    if (buffer_.size() >= UvrConfig::instance()->recv_window_size.load(std::memory_order_relaxed)) {
      return false;
    }
    Packet p{seq, data, final};
    // The bytes may be borrowed from a datagram that does not outlive the input call.
    p.data.deep_copy();
    buffer_.emplace(seq, std::move(p));
  }
  acks_.push_back(seq);
  return true;
}

void RecvWindow::output(Packet& packet) {
  UVR_LOG(UvrLog::kVerbose, "recv window output seq %u", packet.seq);
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    // Set before the message is delivered, so a callback that sends already reports this number as
    // una.
    last_delivered_ = packet.seq;
    una_due_ = true;
  }
  if (!packet.final) {
    UVR_LOG(UvrLog::kVerbose, "staging seq %u len %d", packet.seq,
            static_cast<int>(packet.data.size()));
    Packet staged = packet;
    staged.data.deep_copy();
    staging_.push_back(std::move(staged));
    return;
  }
  DataView message;
  if (staging_.empty()) {
    message = packet.data;
  } else {
    for (Packet& p : staging_) message.append(p.data);
    message.append(packet.data);
    staging_.clear();
  }
  if (deliver_) deliver_(message);
}

void RecvWindow::try_release_buffer() {
  // Works on a copy so that output can deliver without the mutex. The map is in sequence order, so
  // one pass frees a whole run: after 4, a buffer of 5, 6 and 8 delivers 5 and 6 and keeps 8.
  std::map<uint16_t, Packet, SeqLatter> copy;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    if (buffer_.empty()) return;
    copy = buffer_;
  }
  std::vector<uint16_t> released;
  for (auto& [seq, packet] : copy) {
    if (seq != static_cast<uint16_t>(last_delivered_ + 1)) continue;
    output(packet);
    released.push_back(seq);
    qvutils::guard<qvutils::mutex> hold(mutex_);
    // The una now due covers this number, so its own ack need not go out.
    acks_.erase(std::remove(acks_.begin(), acks_.end(), seq), acks_.end());
  }
  qvutils::guard<qvutils::mutex> hold(mutex_);
  for (uint16_t seq : released) buffer_.erase(seq);
}

bool RecvWindow::get_una(uint16_t* out) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (!started_ || !una_due_) return false;
  *out = last_delivered_;
  una_due_ = false;
  UVR_LOG(UvrLog::kVerbose, "got una %u", last_delivered_);
  return true;
}

bool RecvWindow::get_ack(std::vector<uint16_t>* out, size_t max) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (acks_.empty()) return false;
  while (max-- > 0 && !acks_.empty()) {
    out->push_back(acks_.front());
    acks_.pop_front();
  }
  return true;
}

size_t RecvWindow::buffered() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  return buffer_.size();
}

}  // namespace uvr
