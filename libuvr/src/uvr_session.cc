/*
 * Carries one session's traffic over datagrams that hold a magic byte, a version byte and a row of
 * segments. Outgoing segments pass through output, which puts waiting acknowledgements in front of
 * them, and send_packet gives the result to the caller's callback. input takes a datagram apart
 * and passes each segment to its got_ method, which may feed the receive window, the send window
 * or the KCP engine. A periodic cycle sends acknowledgements that found no segment to ride on and
 * reports inactivity. Once stopped_ is set, no new reliable message is sent or delivered, while
 * input still handles acknowledgements.
 */
#include "libuvr/src/uvr_session.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"
#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_log.h"

namespace uvr {

namespace {

// The two low bits of a segment head; for the receive window, 3 and 1 end a message and 2 and 0 do
// not.
constexpr uint8_t kCodeWhole = 3;
constexpr uint8_t kCodeFirst = 2;
constexpr uint8_t kCodeMiddle = 0;
constexpr uint8_t kCodeLast = 1;
constexpr size_t kReliableHeadSize = UvrSession::kSegHeadSize + 2;

void append_seg_head(std::vector<uint8_t>* out, uint8_t type, uint16_t length) {
  uint8_t head[UvrSession::kSegHeadSize];
  UvrSession::make_seg_head(head, type, kCodeWhole, length);
  out->insert(out->end(), head, head + sizeof(head));
}

void append_u16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

}  // namespace

UvrSession::UvrSession() : mtu_(UvrConfig::instance()->mtu.load(std::memory_order_relaxed)) {
  instances_.fetch_add(1, std::memory_order_acq_rel);
  UVR_LOG(UvrLog::kVerbose, "uvr session created %p", this);
  send_window_.set_resend_callback(
      [this](uint16_t seq, DataView& segment) { resend(seq, segment); });
  recv_window_.set_delivery_callback([this](DataView& message) { recv_reliable(message); });
  kcp_.set_recv_callback([this](const uint8_t* d, size_t n) { on_kcp_recv(d, n); });
  kcp_.set_output_callback([this](const uint8_t* d, size_t n) { on_kcp_output(d, n); });
}

UvrSession::~UvrSession() {
  // Timers first: none may run into members being destroyed.
  UvrTimerManager::instance()->cancel_timer(cycle_timer_);
  send_window_.stop();
  kcp_.stop();
  instances_.fetch_sub(1, std::memory_order_acq_rel);
}

void UvrSession::start() {
  UVR_LOG(UvrLog::kVerbose, "uvr session start %p", this);
  touch();
  cycle_timer_ = UvrTimerManager::instance()->run_every(
      UvrConfig::instance()->cycle_interval_ms.load(std::memory_order_relaxed),
      qvutils::Function(this, &UvrSession::cycle));
}

void UvrSession::set_output_callback(uvr_data_callback fn, void* user) {
  qvutils::guard<qvutils::mutex> hold(callback_mutex_);
  output_cb_ = Slot{fn, user};
}
void UvrSession::set_recv_reliable_callback(uvr_data_callback fn, void* user) {
  qvutils::guard<qvutils::mutex> hold(callback_mutex_);
  reliable_cb_ = Slot{fn, user};
}
void UvrSession::set_recv_unreliable_callback(uvr_data_callback fn, void* user) {
  qvutils::guard<qvutils::mutex> hold(callback_mutex_);
  unreliable_cb_ = Slot{fn, user};
}
void UvrSession::set_kcp_data_callback(uvr_data_callback fn, void* user) {
  qvutils::guard<qvutils::mutex> hold(callback_mutex_);
  kcp_cb_ = Slot{fn, user};
}
void UvrSession::set_error_callback(uvr_error_callback fn, void* user) {
  qvutils::guard<qvutils::mutex> hold(callback_mutex_);
  error_fn_ = fn;
  error_user_ = user;
}

// Copies function and user pointer together under the lock, so they always match. The caller then
// calls them unlocked, and a callback may itself set callbacks.
UvrSession::Slot UvrSession::slot(const Slot& s) const {
  qvutils::guard<qvutils::mutex> hold(callback_mutex_);
  return s;
}

void UvrSession::make_seg_head(uint8_t* out, uint8_t type, uint8_t code, uint16_t length) {
  // Type 10 with code 3 gives 10 * 4 + 3 = 43; a length of 300 follows as the bytes 1 and 44.
  out[0] = static_cast<uint8_t>(type << 2 | (code & 3));
  qvrtc::ByteWriter<uint16_t>::WriteBigEndian(out + 1, length);
}

void UvrSession::send_reliable(DataView view, uint8_t code) {
  if (stopped()) return;
  // An empty reliable segment is refused unacknowledged by the receiver and
  // would block in-order delivery for good.
  if (view.empty()) return;
  const uint8_t* payload = view.data();
  size_t left = view.size();
  bool overflow = false;
  {
    // Held for the whole message, so its pieces get consecutive numbers even when two threads
    // send; the receiver joins pieces by sequence alone.
    qvutils::guard<qvutils::mutex> hold(seq_mutex_);
    size_t at = 0;
    while (left > 0) {
      // mtu_ limits the payload alone; the segment head, sequence number and packet head come on
      // top.
      const size_t n = left > mtu_ ? mtu_ : left;
      uint8_t piece_code = code;
      // With mtu_ 1400, a message of 3000 bytes goes out as 1400 with code 2, 1400 with code 0 and
      // 200 with code 1. A message of up to 1400 keeps the caller's code.
      if (view.size() > mtu_) {
        piece_code = at == 0 ? kCodeFirst : (left > mtu_ ? kCodeMiddle : kCodeLast);
      }
      const uint16_t seq = next_seq_++;
      DataView segment(kReliableHeadSize + n);
      uint8_t* s = const_cast<uint8_t*>(segment.data());
      // The length covers the sequence number too and must fit 16 bits, so n may not exceed 65533.
      make_seg_head(s, kReliable, piece_code, static_cast<uint16_t>(n + 2));
      segment.write_uint16(kSegHeadSize, seq);
      memcpy(s + kReliableHeadSize, payload + at, n);
      output(segment, true);
      UVR_LOG(UvrLog::kVerbose, "uvr %p send reliable seq %u len %lu", this, seq,
              static_cast<unsigned long>(n));
      // A piece the window refuses has gone out once but will not be resent. The loop goes on, and
      // one error report stands for the whole message.
      if (!send_window_.write(seq, segment)) {
        UVR_LOG(UvrLog::kError, "uvr %p send window overflow size %lu", this,
                static_cast<unsigned long>(send_window_.count()));
        overflow = true;
      }
      touch();
      at += n;
      left -= n;
    }
  }
  // Reported outside the sequence lock: the callback may send or destroy.
  if (overflow) error(UVR_ERROR_SEND_WINDOW_FULL);
}

void UvrSession::append_conv(std::vector<uint8_t>* out) const {
  const uint32_t id = conv();
  // With id 0 there is no conversation to announce, and the packet goes without this segment.
  if (id == 0) return;
  append_seg_head(out, kConv, 4);
  uint8_t b[4];
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(b, id);
  out->insert(out->end(), b, b + 4);
}

// Taking a una or an ack out of the receive window clears it there, so the caller has to send what
// it gets. With room 20, a una uses 5 and leaves 15; less the 3-byte ack head, that is room for 6
// acks of 2 bytes.
void UvrSession::make_feedback(size_t room, std::vector<uint8_t>* una, std::vector<uint8_t>* ack) {
  if (room < 6) return;
  uint16_t una_seq;
  if (recv_window_.get_una(&una_seq)) {
    UVR_LOG(UvrLog::kVerbose, "uvr %p feedback una %u", this, una_seq);
    append_seg_head(una, kUna, 2);
    append_u16(una, una_seq);
    room -= 5;
  }
  const size_t fit = room < 3 ? 0 : (room - 3) / 2;
  std::vector<uint16_t> acks;
  if (!recv_window_.get_ack(&acks, fit)) return;
  // Pending acks that do not fit still give an (empty) ack segment; the
  // peer ignores it.
  append_seg_head(ack, kAck, static_cast<uint16_t>(2 * acks.size()));
  for (uint16_t a : acks) {
    UVR_LOG(UvrLog::kInfo, "uvr %p ack %u", this, a);
    append_u16(ack, a);
  }
}

void UvrSession::output(DataView& segment, bool feedback) {
  std::vector<uint8_t> packet;
  // 2 for the packet head, 7 for the conv segment, 5 for the una, 3 for the ack head, and 64 for
  // 32 acks; more acks just make the vector grow.
  packet.reserve(2 + 7 + 5 + 3 + segment.size() + 64);
  packet.push_back(kMagic);
  packet.push_back(0);
  std::vector<uint8_t> una, ack;
  // A full fragment leaves no room, so its packet carries no acknowledgements; they stay in the
  // window for a later packet or the cycle.
  if (feedback && segment.size() + 2 < mtu_) make_feedback(mtu_ - segment.size(), &una, &ack);
  // First in the packet, so the receiver, which goes through the segments in order, knows the
  // conversation before it meets the rest.
  append_conv(&packet);
  packet.insert(packet.end(), una.begin(), una.end());
  packet.insert(packet.end(), ack.begin(), ack.end());
  const uint8_t* bytes = segment.data();
  if (bytes != nullptr) packet.insert(packet.end(), bytes, bytes + segment.size());
  send_packet(packet.data(), packet.size());
}

void UvrSession::send_packet(const uint8_t* data, size_t size) {
  const Slot out = slot(output_cb_);
  if (out.fn == nullptr) {
    UVR_LOG(UvrLog::kWarn, "uvr %p has no output callback", this);
    return;
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p output size %lu", this, static_cast<unsigned long>(size));
  out.fn(reinterpret_cast<const char*>(data), static_cast<int>(size), out.user);
}

void UvrSession::input(DataView view) {
  // One datagram at a time: the receive window's order and staging rely on it.
  qvutils::guard<qvutils::mutex> hold(input_mutex_);
  touch();
  if (view.size() < 2) {
    UVR_LOG(UvrLog::kError, "uvr %p error head size %lu", this,
            static_cast<unsigned long>(view.size()));
    return;
  }
  const uint8_t magic = view.read_uint8();
  const uint8_t version = view.read_uint8();
  if (magic != kMagic && magic != kMagicAlt) {
    UVR_LOG(UvrLog::kVerbose, "error magic %c", magic);
    return;
  }
  if (version != 0) UVR_LOG(UvrLog::kWarn, "not match version %u", version);
  Segment seg;
  // A segment head takes 3 bytes; with fewer left, parse_segment would read past the end and its
  // size subtraction would wrap.
  while (view.size() > 2) {
    // Segments before the bad one have already taken effect; the rest of the datagram is skipped,
    // since there is no sure way to find the next head.
    if (!parse_segment(view, &seg)) break;
    switch (seg.type) {
      case kReliable:
        got_reliable(seg);
        break;
      case kUnreliable:
        got_unreliable(seg);
        break;
      case kAck:
        got_ack(seg);
        break;
      case kUna:
        got_una(seg);
        break;
      case kBye:
        got_bye(seg);
        break;
      case kHeartbeat:
        got_heartbeat(seg);
        break;
      case kConv:
        got_conv(seg);
        break;
      case kKcp:
        got_kcp(seg);
        break;
    }
  }
  if (!view.empty()) {
    UVR_LOG(UvrLog::kWarn, "redundant len %lu", static_cast<unsigned long>(view.size()));
  }
}

bool UvrSession::parse_segment(DataView& view, Segment* seg) {
  const uint8_t head = view.data()[0];
  const uint8_t type = head >> 2;
  if (type > kConv && type != kKcp) {
    UVR_LOG(UvrLog::kVerbose, "error segment type %u", type);
    return false;
  }
  const uint16_t length = static_cast<uint16_t>(view.data()[1] << 8 | view.data()[2]);
  // Checked before anything is consumed, so a refused segment stays in the view and counts as
  // redundant. With 10 bytes left, a length of up to 7 passes.
  if (length > view.size() - kSegHeadSize) {
    UVR_LOG(UvrLog::kVerbose, "error segment len %u", length);
    return false;
  }
  view.consume_front(kSegHeadSize);
  seg->type = type;
  seg->code = head & 3;
  // Shares the datagram's block without copying; whoever keeps the body longer must deep_copy it.
  seg->body = view.slice(length);
  return true;
}

void UvrSession::got_reliable(Segment& seg) {
  if (seg.body.size() <= 2) {
    UVR_LOG(UvrLog::kError, "error reliable size %lu", static_cast<unsigned long>(seg.body.size()));
    return;
  }
  const uint16_t seq = seg.body.read_uint16();
  // A segment the full window refuses gets no ack, so it stays in the sender's window and is
  // resent.
  if (!recv_window_.input(seq, seg.body, seg.code)) error(UVR_ERROR_RECV_WINDOW_FULL);
}

void UvrSession::got_unreliable(Segment& seg) {
  const unsigned long n = static_cast<unsigned long>(seg.body.size());
  UVR_LOG(UvrLog::kVerbose, "uvr %p got unreliable len %lu", this, n);
  if (n == 0) {
    UVR_LOG(UvrLog::kError, "%p error unreliable size %lu", this, n);
    return;
  }
  if (stopped()) return;
  const Slot cb = slot(unreliable_cb_);
  if (cb.fn == nullptr) {
    UVR_LOG(UvrLog::kWarn, "uvr %p has no unreliable callback", this);
    return;
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p recv unreliable len %lu", this, n);
  cb.fn(reinterpret_cast<const char*>(seg.body.data()), static_cast<int>(n), cb.user);
}

void UvrSession::got_ack(Segment& seg) {
  const size_t n = seg.body.size();
  if (n == 0 || n % 2 != 0) {
    UVR_LOG(UvrLog::kError, "%p error ack size %lu", this, static_cast<unsigned long>(n));
    return;
  }
  while (!seg.body.empty()) {
    const uint16_t seq = seg.body.read_uint16();
    send_window_.ack(seq);
    UVR_LOG(UvrLog::kVerbose, "uvr %p got ack %u,send window size %lu", this, seq,
            static_cast<unsigned long>(send_window_.count()));
  }
}

void UvrSession::got_una(Segment& seg) {
  if (seg.body.size() != 2) {
    UVR_LOG(UvrLog::kError, "error una size %lu", static_cast<unsigned long>(seg.body.size()));
    return;
  }
  const uint16_t seq = seg.body.read_uint16();
  send_window_.una(seq);
  UVR_LOG(UvrLog::kVerbose, "uvr %p got una %u send window size %lu", this, seq,
          static_cast<unsigned long>(send_window_.count()));
}

void UvrSession::got_bye(Segment&) {
  UVR_LOG(UvrLog::kInfo, "uvr %p got bye", this);
  // Set before the report, because the callback may destroy the session, and stop then sends no
  // bye back.
  bye_received_.store(true, std::memory_order_release);
  error(UVR_ERROR_PEER_BYE);
}

void UvrSession::got_heartbeat(Segment&) { UVR_LOG(UvrLog::kInfo, "uvr %p got heartbeat", this); }

void UvrSession::got_conv(Segment& seg) {
  if (seg.body.size() < 4) {
    UVR_LOG(UvrLog::kError, "uvr %p error conv size %lu", this,
            static_cast<unsigned long>(seg.body.size()));
    return;
  }
  const uint32_t id = seg.body.read_uint32();
  UVR_LOG(UvrLog::kVerbose, "uvr %p got conv %lu", this, static_cast<unsigned long>(id));
  uint32_t local = 0;
  // Takes the peer's id if none is set yet. Otherwise the exchange puts the current id into local,
  // and a different one is only logged: the first id stays.
  if (conv_.compare_exchange_strong(local, id)) return;
  if (local != id) {
    UVR_LOG(UvrLog::kWarn, "uvr %p error conv local %lu recv %lu", this,
            static_cast<unsigned long>(local), static_cast<unsigned long>(id));
  }
}

void UvrSession::got_kcp(Segment& seg) {
  UVR_LOG(UvrLog::kVerbose, "uvr %p gto kcp len %lu", this,
          static_cast<unsigned long>(seg.body.size()));
  kcp_.input(seg.body);
}

void UvrSession::recv_reliable(DataView& message) {
  if (stopped()) return;
  const Slot cb = slot(reliable_cb_);
  if (cb.fn == nullptr) {
    UVR_LOG(UvrLog::kWarn, "uvr %p has no reliable callback", this);
    return;
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p recv reliable len %lu", this,
          static_cast<unsigned long>(message.size()));
  cb.fn(reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), cb.user);
}

void UvrSession::resend(uint16_t seq, DataView& segment) {
  UVR_LOG(UvrLog::kWarn, "uvr %p resend seq %u", this, seq);
  // The stored segment has no packet head, so output wraps it anew with the acknowledgements
  // waiting now.
  output(segment, true);
}

void UvrSession::cycle() {
  cycle_feedback();
  cycle_check_active();
}

void UvrSession::cycle_feedback() {
  std::vector<uint8_t> una, ack;
  make_feedback(mtu_, &una, &ack);
  if (una.empty() && ack.empty()) return;
  std::vector<uint8_t> packet{kMagic, 0};
  append_conv(&packet);
  packet.insert(packet.end(), ack.begin(), ack.end());
  packet.insert(packet.end(), una.begin(), una.end());
  send_packet(packet.data(), packet.size());
}

void UvrSession::cycle_check_active() {
  const uint32_t now = UvrTimerManager::cur_tick();
  const uint32_t last = last_active_.load(std::memory_order_acquire);
  // Unsigned subtraction stays right when the tick wraps: last 4294967286 and now 10 give 20.
  const uint32_t diff = now - last;
  if (diff > UvrConfig::instance()->active_timeout_ms.load(std::memory_order_relaxed)) {
    UVR_LOG(UvrLog::kVerbose, "%p active check FAIL now %lu,last %lu diff %lu", this,
            static_cast<unsigned long>(now), static_cast<unsigned long>(last),
            static_cast<unsigned long>(diff));
    error(UVR_ERROR_INACTIVE);
  }
}

// Queues the report and lets one caller at a time drain the queue. An error raised inside the
// callback, for instance by a send, finds reporting_ set and only queues; the running loop
// delivers it afterwards, so error callbacks never nest.
void UvrSession::error(UvrError code) {
  {
    qvutils::guard<qvutils::mutex> hold(error_mutex_);
    if (stopped()) return;
    // The same report waiting already says it all (error 3 comes every cycle).
    if (pending_errors_.empty() || pending_errors_.back() != code) pending_errors_.push_back(code);
    if (reporting_) return;
    reporting_ = true;
  }
  enter();  // a destroy from the callback must not free us under the loop
  while (true) {
    UvrError next;
    {
      qvutils::guard<qvutils::mutex> hold(error_mutex_);
      // reporting_ is cleared under the lock that saw the queue empty, so a report added just
      // after starts a loop of its own. A stop drops the reports still waiting.
      if (pending_errors_.empty() || stopped()) {
        pending_errors_.clear();
        reporting_ = false;
        break;
      }
      next = pending_errors_.front();
      pending_errors_.pop_front();
    }
    uvr_error_callback fn;
    void* user;
    {
      qvutils::guard<qvutils::mutex> hold(callback_mutex_);
      fn = error_fn_;
      user = error_user_;
    }
    if (fn != nullptr) fn(next, user);
  }
  leave();
}

void UvrSession::on_kcp_output(const uint8_t* data, size_t length) {
  // The segment's length field has 16 bits.
  if (length > 0xFFFF) return;
  DataView segment(kSegHeadSize + length);
  uint8_t* s = const_cast<uint8_t*>(segment.data());
  make_seg_head(s, kKcp, kCodeWhole, static_cast<uint16_t>(length));
  memcpy(s + kSegHeadSize, data, length);
  // Not stored in the send window, since KCP resends its own data.
  output(segment, true);
}

void UvrSession::on_kcp_recv(const uint8_t* data, size_t length) {
  const Slot cb = slot(kcp_cb_);
  if (cb.fn != nullptr)
    cb.fn(reinterpret_cast<const char*>(data), static_cast<int>(length), cb.user);
}

void UvrSession::bye() {
  UVR_LOG(UvrLog::kInfo, "uvr %p send bye", this);
  DataView segment(kSegHeadSize);
  make_seg_head(const_cast<uint8_t*>(segment.data()), kBye, kCodeWhole, 0);
  output(segment, true);
}

bool UvrSession::stop() {
  {
    qvutils::guard<qvutils::mutex> hold(stop_mutex_);
    if (stopped()) return false;
    // Set under stop_mutex_, so of several callers one does the stop and the others get false.
    stopped_.store(true, std::memory_order_release);
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p stop", this);
  UvrTimerManager::instance()->cancel_timer(cycle_timer_);
  send_window_.stop();
  kcp_.stop();
  if (!bye_received_.load(std::memory_order_acquire)) bye();
  return true;
}

bool UvrSession::stop(uint32_t ms) {
  {
    qvutils::guard<qvutils::mutex> hold(stop_mutex_);
    if (stopped()) return false;
    stopped_.store(true, std::memory_order_release);
  }
  UVR_LOG(UvrLog::kVerbose, "uvr %p stop with delay %lu", this, static_cast<unsigned long>(ms));
  // The wait comes before the cycle timer is cancelled: input keeps taking acknowledgements and
  // the cycle keeps sending them, though new reliable sends are refused.
  send_window_.stop(ms);
  kcp_.stop();
  UvrTimerManager::instance()->cancel_timer(cycle_timer_);
  if (!bye_received_.load(std::memory_order_acquire)) bye();
  return true;
}

}  // namespace uvr
