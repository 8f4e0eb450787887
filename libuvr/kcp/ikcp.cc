/*
 * Implements the KCP reliable transport over a caller-supplied datagram output. ikcp_send cuts a
 * message into fragments on snd_queue; ikcp_flush numbers them into snd_buf as the window allows
 * and sends or resends them until ikcp_input sees them acknowledged. Incoming data is sorted in
 * rcv_buf, moves in order to rcv_queue, and is put together again by ikcp_recv. ikcp_update
 * supplies the clock and must run once before ikcp_flush does anything. Nothing here locks, so
 * calls on one control block must not overlap.
 */
#include "libuvr/kcp/ikcp.h"

#include <string.h>

#include <algorithm>

namespace uvr {

namespace {

// Serial difference of 32-bit sequence numbers and timestamps.
inline int32_t diff(uint32_t later, uint32_t earlier) {
  // The subtraction wraps, so order survives the counter's overflow: 5 against 0xFFFFFFFE gives 7.
  // It holds while the two values are less than 2^31 apart.
  return static_cast<int32_t>(later - earlier);
}

void put_u8(uint8_t*& p, uint8_t v) { *p++ = v; }
void put_u16(uint8_t*& p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p += 2;
}
void put_u32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  p += 4;
}
uint8_t get_u8(const uint8_t*& p) { return *p++; }
uint16_t get_u16(const uint8_t*& p) {
  const uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  return v;
}
uint32_t get_u32(const uint8_t*& p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  p += 4;
  return v;
}

// The fields add up to 4+1+1+2+4+4+4+4 = 24 bytes, IKCP_OVERHEAD, and their order must match the
// reads in ikcp_input.
void encode_head(uint8_t*& p, const IKCPSEG& seg, uint32_t len) {
  put_u32(p, seg.conv);
  put_u8(p, seg.cmd);
  put_u8(p, seg.frg);
  put_u16(p, seg.wnd);
  put_u32(p, seg.ts);
  put_u32(p, seg.sn);
  put_u32(p, seg.una);
  put_u32(p, len);
}

// Output staging: heads and data are packed up to the MTU, then handed out.
class Packer {
 public:
  explicit Packer(IKCPCB* kcp) : kcp_(kcp), at_(kcp->buffer.data()) {}
  ~Packer() { flush(); }
  // Room for `need` more bytes, sending what is staged when they would not fit.
  uint8_t*& reserve(uint32_t need) {
    // With an MTU of 1400 and 1380 bytes staged, a 24-byte head would make 1404, so the staged
    // bytes go out first. The cursor is returned by reference, so writing through it also advances
    // the packer.
    if (size() + need > kcp_->mtu) flush();
    return at_;
  }
  void flush() {
    const int n = size();
    if (n > 0 && kcp_->output != nullptr) {
      kcp_->output(reinterpret_cast<const char*>(kcp_->buffer.data()), n, kcp_, kcp_->user);
    }
    at_ = kcp_->buffer.data();
  }

 private:
  int size() const { return static_cast<int>(at_ - kcp_->buffer.data()); }
  IKCPCB* kcp_;
  uint8_t* at_;
};

uint32_t wnd_unused(const IKCPCB* kcp) {
  // The test keeps the unsigned subtraction from wrapping when the queue holds more than the
  // window.
  return kcp->rcv_queue.size() < kcp->rcv_wnd
             ? kcp->rcv_wnd - static_cast<uint32_t>(kcp->rcv_queue.size())
             : 0;
}

// The receive queue takes in-order segments while it has room.
void move_to_queue(IKCPCB* kcp) {
  // A gap or a full queue stops the move. With rcv_nxt 5 and 5, 6, 8 buffered, 5 and 6 move,
  // rcv_nxt becomes 7 and 8 waits.
  while (!kcp->rcv_buf.empty() && kcp->rcv_buf.front().sn == kcp->rcv_nxt &&
         kcp->rcv_queue.size() < kcp->rcv_wnd) {
    kcp->rcv_queue.push_back(std::move(kcp->rcv_buf.front()));
    kcp->rcv_buf.pop_front();
    ++kcp->rcv_nxt;
  }
}

// The sample comes from the peer's time stamp and can be as large as 2^31 - 1:
// the estimate is worked out in 64 bits, where no step can overflow.
void update_rtt(IKCPCB* kcp, int32_t rtt) {
  int64_t srtt = kcp->rx_srtt;
  int64_t rttval = kcp->rx_rttval;
  // Zero means no estimate yet, so the sample is taken whole. A first sample of 100 gives srtt
  // 100, rttval 50 and, with interval 100, a time-out of 100 + 200 = 300; a following 60 gives 95,
  // 47 and 283.
  if (srtt == 0) {
    srtt = rtt;
    rttval = rtt / 2;
  } else {
    const int64_t delta = rtt > srtt ? rtt - srtt : srtt - rtt;
    rttval = (3 * rttval + delta) / 4;
    srtt = (7 * srtt + rtt) / 8;
    if (srtt < 1) srtt = 1;
  }
  // Averages of 32-bit samples stay within 32 bits.
  kcp->rx_srtt = static_cast<int32_t>(srtt);
  kcp->rx_rttval = static_cast<int32_t>(rttval);
  const int64_t rto = srtt + std::max<int64_t>(kcp->interval, 4 * rttval);
  kcp->rx_rto = static_cast<int32_t>(std::clamp<int64_t>(rto, kcp->rx_minrto, IKCP_RTO_MAX));
}

void shrink_buf(IKCPCB* kcp) {
  // snd_buf is sorted by sequence number, so its front is the oldest unacknowledged segment; with
  // nothing in flight that is the next number to be used.
  kcp->snd_una = kcp->snd_buf.empty() ? kcp->snd_nxt : kcp->snd_buf.front().sn;
}

void parse_ack(IKCPCB* kcp, uint32_t sn) {
  // Only numbers in flight, from snd_una up to but excluding snd_nxt, can match; repeated acks for
  // older ones are dropped here.
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (auto it = kcp->snd_buf.begin(); it != kcp->snd_buf.end(); ++it) {
    if (it->sn == sn) {
      kcp->snd_buf.erase(it);
      return;
    }
    if (diff(sn, it->sn) < 0) return;
  }
}

void parse_una(IKCPCB* kcp, uint32_t una) {
  // una is the next number the peer expects, so it is not itself acknowledged: una 8 removes 5, 6
  // and 7 but keeps 8.
  while (!kcp->snd_buf.empty() && diff(una, kcp->snd_buf.front().sn) > 0) {
    kcp->snd_buf.pop_front();
  }
}

// Every segment sent before the newest acknowledged one was skipped once more.
void parse_fastack(IKCPCB* kcp, uint32_t sn) {
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (IKCPSEG& seg : kcp->snd_buf) {
    if (diff(sn, seg.sn) < 0) break;
    if (sn != seg.sn) ++seg.fastack;
  }
}

void parse_data(IKCPCB* kcp, IKCPSEG&& seg) {
  const uint32_t sn = seg.sn;
  if (diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || diff(sn, kcp->rcv_nxt) < 0) return;
  // Arrivals are mostly in order: look for the place from the back.
  auto it = kcp->rcv_buf.end();
  // With 7, 9, 10 buffered, 8 steps back past 10 and 9 and is inserted before 9. This keeps
  // rcv_buf sorted and free of duplicates, as move_to_queue needs.
  while (it != kcp->rcv_buf.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) return;  // a repeat
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  kcp->rcv_buf.insert(it, std::move(seg));
  move_to_queue(kcp);
}

}  // namespace

IKCPCB* ikcp_create(uint32_t conv, void* user) {
  IKCPCB* kcp = new IKCPCB();
  kcp->conv = conv;
  kcp->user = user;
  kcp->buffer.resize(3 * (kcp->mtu + IKCP_OVERHEAD));
  return kcp;
}

void ikcp_release(IKCPCB* kcp) { delete kcp; }

void ikcp_setoutput(IKCPCB* kcp, IkcpOutput output) { kcp->output = output; }

int ikcp_peeksize(const IKCPCB* kcp) {
  if (kcp->rcv_queue.empty()) return -1;
  const IKCPSEG& first = kcp->rcv_queue.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  // Fragment numbers count down to 0, so a first fragment numbered 2 needs three queued segments
  // before the message is whole.
  if (kcp->rcv_queue.size() < static_cast<size_t>(first.frg) + 1) return -1;
  size_t total = 0;
  for (const IKCPSEG& seg : kcp->rcv_queue) {
    total += seg.data.size();
    if (seg.frg == 0) break;
  }
  return static_cast<int>(total);
}

int ikcp_recv(IKCPCB* kcp, char* buffer, int len) {
  if (kcp->rcv_queue.empty()) return -1;
  if (len < 0) return -1;
  // Size and completeness are checked before anything is removed, so a failed call leaves the
  // queue as it was.
  const int size = ikcp_peeksize(kcp);
  if (size < 0) return -2;
  if (size > len) return -3;
  const bool was_full = kcp->rcv_queue.size() >= kcp->rcv_wnd;
  int copied = 0;
  while (!kcp->rcv_queue.empty()) {
    IKCPSEG& seg = kcp->rcv_queue.front();
    if (!seg.data.empty()) memcpy(buffer + copied, seg.data.data(), seg.data.size());
    copied += static_cast<int>(seg.data.size());
    const uint8_t frg = seg.frg;
    kcp->rcv_queue.pop_front();
    if (frg == 0) break;
  }
  // Refilling comes before the window check below, because waiting segments may fill the queue
  // again, and then there is no opening to announce.
  move_to_queue(kcp);
  // The peer saw a closed window: tell it the window opened again.
  if (was_full && kcp->rcv_queue.size() < kcp->rcv_wnd) kcp->probe |= 2;
  return copied;
}

// Only queues the fragments; ikcp_flush sends them. With mss 1376, 3000 bytes become 1376, 1376
// and 248, numbered 2, 1, 0. An empty message still takes one segment.
int ikcp_send(IKCPCB* kcp, const char* buffer, int len) {
  if (len < 0) return -1;
  uint32_t count = len <= static_cast<int>(kcp->mss)
                       ? 1
                       : (static_cast<uint32_t>(len) + kcp->mss - 1) / kcp->mss;
  // The fragment count travels in one byte, and the peer must be able to hold
  // the whole message.
  if (count >= IKCP_WND_RCV || count > 255) return -2;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(len), kcp->mss);
    IKCPSEG seg;
    if (n > 0) seg.data.assign(buffer, buffer + n);
    seg.frg = static_cast<uint8_t>(count - i - 1);
    kcp->snd_queue.push_back(std::move(seg));
    buffer += n;
    len -= static_cast<int>(n);
  }
  return 0;
}

int ikcp_input(IKCPCB* kcp, const char* data, long size) {
  if (data == nullptr || size < static_cast<long>(IKCP_OVERHEAD)) return -1;
  const uint32_t prev_una = kcp->snd_una;
  bool have_ack = false;
  uint32_t max_ack = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  while (size >= static_cast<long>(IKCP_OVERHEAD)) {
    IKCPSEG seg;
    seg.conv = get_u32(p);
    if (seg.conv != kcp->conv) return -1;
    seg.cmd = get_u8(p);
    seg.frg = get_u8(p);
    seg.wnd = get_u16(p);
    seg.ts = get_u32(p);
    seg.sn = get_u32(p);
    seg.una = get_u32(p);
    const uint32_t len = get_u32(p);
    size -= IKCP_OVERHEAD;
    // size now counts the bytes after the head, so this check must come before any use of the
    // payload.
    if (static_cast<unsigned long>(size) < len) return -2;
    if (seg.cmd < IKCP_CMD_PUSH || seg.cmd > IKCP_CMD_WINS) return -3;

    // Every command carries the peer's window and una, so both are applied before the switch.
    kcp->rmt_wnd = seg.wnd;
    parse_una(kcp, seg.una);
    shrink_buf(kcp);
    switch (seg.cmd) {
      case IKCP_CMD_ACK:
        // The ack echoes the time stamp of the segment it answers. A stamp ahead of our clock
        // gives no usable sample and is skipped.
        if (diff(kcp->current, seg.ts) >= 0) update_rtt(kcp, diff(kcp->current, seg.ts));
        parse_ack(kcp, seg.sn);
        shrink_buf(kcp);
        if (!have_ack || diff(seg.sn, max_ack) > 0) max_ack = seg.sn;
        have_ack = true;
        break;
      case IKCP_CMD_PUSH:
        // Segments older than rcv_nxt are acknowledged again, since the earlier ack may have been
        // lost. Those beyond the window get no ack, so the peer will resend them.
        if (diff(seg.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
          kcp->acklist.push_back(seg.sn);
          kcp->acklist.push_back(seg.ts);
          if (diff(seg.sn, kcp->rcv_nxt) >= 0) {
            seg.data.assign(p, p + len);
            parse_data(kcp, std::move(seg));
          }
        }
        break;
      case IKCP_CMD_WASK:
        kcp->probe |= 2;  // answer with our window
        break;
      default:  // IKCP_CMD_WINS carries only the window read above
        break;
    }
    p += len;
    size -= static_cast<long>(len);
  }
  // Runs once with the highest ack, so a datagram with many acks counts as one skip for each older
  // segment.
  if (have_ack) parse_fastack(kcp, max_ack);

  // Congestion window growth (only consulted when the window is on).
  if (diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
    const uint32_t mss = kcp->mss;
    // Below ssthresh the window grows by one segment for each input that advances snd_una. Above
    // it, incr gathers bytes until they cover another segment: with mss 1376 and incr 5504 a step
    // adds 344 + 86 = 430.
    if (kcp->cwnd < kcp->ssthresh) {
      ++kcp->cwnd;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      kcp->incr += (mss * mss) / kcp->incr + mss / 16;
      if ((kcp->cwnd + 1) * mss <= kcp->incr)
        kcp->cwnd = (kcp->incr + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
  return 0;
}

// Writes acks first, then window probes, then data, all through one packer so that small segments
// share datagrams. The order of the data part matters: segments are admitted to snd_buf before the
// loop that sends them.
void ikcp_flush(IKCPCB* kcp) {
  if (kcp->updated == 0) return;
  const uint32_t current = kcp->current;
  IKCPSEG meta;
  meta.conv = kcp->conv;
  meta.wnd = static_cast<uint16_t>(std::min<uint32_t>(wnd_unused(kcp), 0xFFFF));
  meta.una = kcp->rcv_nxt;
  Packer out(kcp);

  meta.cmd = IKCP_CMD_ACK;
  for (size_t i = 0; i + 1 < kcp->acklist.size(); i += 2) {
    meta.sn = kcp->acklist[i];
    meta.ts = kcp->acklist[i + 1];
    encode_head(out.reserve(IKCP_OVERHEAD), meta, 0);
  }
  kcp->acklist.clear();
  meta.sn = 0;
  meta.ts = 0;

  // A peer that advertised a closed window is asked again, less often each time.
  if (kcp->rmt_wnd == 0) {
    // The first flush that sees a closed window only starts the timer. Each expiry then asks again
    // and lengthens the wait by half: 7000, 10500, 15750, up to 120000.
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = IKCP_PROBE_INIT;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (diff(current, kcp->ts_probe) >= 0) {
      kcp->probe_wait = std::max(kcp->probe_wait, IKCP_PROBE_INIT);
      kcp->probe_wait = std::min(kcp->probe_wait + kcp->probe_wait / 2, IKCP_PROBE_LIMIT);
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= 1;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  if (kcp->probe & 1) {
    meta.cmd = IKCP_CMD_WASK;
    encode_head(out.reserve(IKCP_OVERHEAD), meta, 0);
  }
  if (kcp->probe & 2) {
    meta.cmd = IKCP_CMD_WINS;
    encode_head(out.reserve(IKCP_OVERHEAD), meta, 0);
  }
  kcp->probe = 0;

  uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  if (kcp->nocwnd == 0) cwnd = std::min(kcp->cwnd, cwnd);
  // With snd_una 10 and a window of 4, numbers up to 13 are admitted. A closed peer window admits
  // nothing new, but segments already in snd_buf are still resent.
  while (diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !kcp->snd_queue.empty()) {
    IKCPSEG seg = std::move(kcp->snd_queue.front());
    kcp->snd_queue.pop_front();
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_PUSH;
    seg.wnd = meta.wnd;
    seg.ts = current;
    // Numbers are given out here, in the order segments enter snd_buf, which keeps that buffer
    // sorted for the ack functions.
    seg.sn = kcp->snd_nxt++;
    seg.una = kcp->rcv_nxt;
    seg.resendts = current;
    seg.rto = static_cast<uint32_t>(kcp->rx_rto);
    seg.fastack = 0;
    seg.xmit = 0;
    kcp->snd_buf.push_back(std::move(seg));
  }

  const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFF;
  // Normal mode allows an eighth more before the first resend: a time-out of 200 becomes 225.
  const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto) >> 3 : 0;
  bool lost = false;
  bool fast = false;
  for (IKCPSEG& seg : kcp->snd_buf) {
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.xmit = 1;
      seg.rto = static_cast<uint32_t>(kcp->rx_rto);
      seg.resendts = current + seg.rto + rtomin;
    } else if (diff(current, seg.resendts) >= 0) {
      send = true;
      ++seg.xmit;
      ++kcp->xmit;
      // Normal mode at least doubles the segment's time-out, 200 to 400. Mode 1 adds half of its
      // own value, 200 to 300, and higher modes add half of the current estimate.
      if (kcp->nodelay == 0) {
        seg.rto += std::max(seg.rto, static_cast<uint32_t>(kcp->rx_rto));
      } else {
        const uint32_t step = kcp->nodelay < 2 ? seg.rto : static_cast<uint32_t>(kcp->rx_rto);
        seg.rto += step / 2;
      }
      seg.resendts = current + seg.rto;
      lost = true;
    } else if (seg.fastack >= resent) {
      // Once a segment has been sent more than fastlimit times, only its time-out resends it; a
      // limit of 0 or less lifts this cap.
      if (seg.xmit <= static_cast<uint32_t>(kcp->fastlimit) || kcp->fastlimit <= 0) {
        send = true;
        ++seg.xmit;
        seg.fastack = 0;
        seg.resendts = current + seg.rto;
        fast = true;
      }
    }
    if (!send) continue;
    // Stamping each transmission anew makes the echoed time measure this sending and not the first
    // one.
    seg.ts = current;
    seg.wnd = meta.wnd;
    seg.una = kcp->rcv_nxt;
    const uint32_t len = static_cast<uint32_t>(seg.data.size());
    // Head and payload are reserved together so that they land in the same datagram.
    uint8_t*& at = out.reserve(IKCP_OVERHEAD + len);
    encode_head(at, seg, len);
    if (len > 0) {
      memcpy(at, seg.data.data(), len);
      at += len;
    }
    if (seg.xmit >= kcp->dead_link) kcp->state = 0xFFFFFFFF;
  }
  out.flush();

  // Skipped segments show that data still gets through, so the window is only reduced: 20 in
  // flight and resent 5 give ssthresh 10 and cwnd 15.
  if (fast) {
    const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = std::max(inflight / 2, IKCP_THRESH_MIN);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // A time-out is the stronger sign of congestion. It comes second so that its window of 1
  // overrides the fast-resend value.
  if (lost) {
    kcp->ssthresh = std::max(cwnd / 2, IKCP_THRESH_MIN);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  // cwnd starts at 0, so with the congestion window on, the first flush admits no data and this
  // lets a later one send a segment.
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void ikcp_update(IKCPCB* kcp, uint32_t current) {
  kcp->current = current;
  if (kcp->updated == 0) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  int32_t slap = diff(current, kcp->ts_flush);
  // A clock jump of 10000 or more either way restarts the schedule and flushes at once, instead of
  // stalling or chasing old deadlines.
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    // Missed intervals are not made up: with interval 100, ts_flush 1000 and current 1350, the
    // next flush is due at 1450.
    if (diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

// Replaces the staging buffer, into which a running ikcp_flush holds a pointer, so it must not be
// called from the output callback.
int ikcp_setmtu(IKCPCB* kcp, int mtu) {
  if (mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) return -1;
  kcp->mtu = static_cast<uint32_t>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->buffer.assign(3 * (kcp->mtu + IKCP_OVERHEAD), 0);
  return 0;
}

int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd) {
  if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
  // A receive window below 2048 is raised to 2048, and values of 0 or less leave the setting
  // unchanged.
  if (rcvwnd > 0) kcp->rcv_wnd = std::max(static_cast<uint32_t>(rcvwnd), IKCP_WND_RCV);
  return 0;
}

int ikcp_waitsnd(const IKCPCB* kcp) {
  // Counts segments, not messages: those in flight plus those not yet admitted to the window.
  return static_cast<int>(kcp->snd_buf.size() + kcp->snd_queue.size());
}

int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc) {
  // Negative arguments leave their setting alone. A new rx_minrto takes effect with the next
  // round-trip sample, and the interval is held between 10 and 5000.
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<uint32_t>(nodelay);
    kcp->rx_minrto = static_cast<int32_t>(nodelay ? IKCP_RTO_NDL : IKCP_RTO_MIN);
  }
  if (interval >= 0)
    kcp->interval = std::clamp<uint32_t>(static_cast<uint32_t>(interval), 10, 5000);
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

}  // namespace uvr
