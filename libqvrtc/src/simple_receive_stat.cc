#include "libqvrtc/src/simple_receive_stat.h"

#include <stdio.h>

#include <algorithm>

#include "libqvrtc/src/qv_log.h"
#include "qvutils/check.h"

namespace qvrtc {

std::string StatResult::dump() const {
  char text[320];
  snprintf(text, sizeof(text),
           "receive statResult{ start_no:%u, packet_count:%u, start_ts:%llu, duration:%u, "
           "lost_ratio400:%u, lost_ratio800:%u, lost_ratio:%u, jitter100:%u, jitter95:%u, "
           "jitter90:%u, jitter80:%u}\n",
           start_no, packet_count, static_cast<unsigned long long>(start_ts), duration,
           lost_ratio400, lost_ratio800, lost_ratio, jitter100, jitter95, jitter90, jitter80);
  return text;
}

bool lessThan(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) >= 0x8000; }

namespace {

// Ticks are 32-bit milliseconds that wrap every 49.7 days: a tick is before
// another when the difference, taken modulo 2^32, is negative.
bool tick_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

ReceiveStat::ReceiveStat(unsigned deferMs) : deferMs(deferMs) {
  QV_CHECK(deferMs > 0 && deferMs < 10 * 1000, "libqvrtc/src/simple_receive_stat");
}

void ReceiveStat::onReceive(uint16_t seq, uint32_t rtpMs, uint32_t recvMs) {
  // Before the first packet lastRts is no tick at all.
  if (started && tick_before(recvMs, lastRts)) return;
  if (Packets.size() >= kMaxPackets) return;
  if (!started) {
    started = true;
    lastRts = recvMs;
    minSeq = maxSeq = seq;
    minRtpMs = rtpMs;
  } else {
    if (minRtpMs == 0 || rtpMs < minRtpMs) minRtpMs = rtpMs;
    if (lessThan(seq, minSeq)) minSeq = seq;
  }
  Packets.push_back({seq, rtpMs, recvMs});
}

bool ReceiveStat::calculate(uint32_t nowMs, uint32_t durationMs, StatResult& result) {
  if (started && tick_before(nowMs, lastRts)) {
    QVRTC_LOG(2, "ReceiveStat::calculate: failed nowMs %u, lastRts %u", nowMs, lastRts);
    return false;
  }
  if (durationMs < 1000 || durationMs > 50000) {
    QVRTC_LOG(2, "ReceiveStat::calculate: failed durationMs %u", durationMs);
    return false;
  }
  // nowMs is not before lastRts here, so the elapsed time is below 2^31.
  if (nowMs - (started ? lastRts : 0u) < durationMs) {
    QVRTC_LOG(2, "ReceiveStat::calculate: failed nowMs %u, lastRts %u, durationMs %u", nowMs,
              lastRts, durationMs);
    return false;
  }
  if (Packets.size() < 10) {
    QVRTC_LOG(4, "ReceiveStat::calculate: failed Packets.size() < 10");
    reset();
    return false;
  }
  if (!doCalculate(nowMs, result)) {
    reset();
    return false;
  }
  minSeq = static_cast<uint16_t>(maxSeq + 1);
  maxSeq = minSeq;
  lastRts = nowMs - deferMs;
  return true;
}

void ReceiveStat::reset() {
  started = false;
  lastRts = 0;
  minSeq = 0;
  maxSeq = 0;
  minRtpMs = 0;
  Packets.clear();
}

void ReceiveStat::getJitter(uint32_t nowMs, unsigned* min_xfer, std::vector<uint16_t>* jitters) {
  maxSeq = minSeq;
  uint32_t new_base = 0;
  const uint32_t window_end = nowMs - deferMs;
  xfers_.clear();
  auto xfer = [this](const StatPacket& p) {
    return static_cast<uint16_t>(p.recvMs - p.rtpMs + minRtpMs);
  };
  // Packets stay in arrival order: the ones evaluated are taken out, the
  // rest close up.
  size_t kept = 0;
  for (const StatPacket& p : Packets) {
    if (tick_before(p.recvMs, window_end)) {
      if (lessThan(maxSeq, p.seq)) maxSeq = p.seq;
      if (lessThan(p.seq, minSeq)) minSeq = p.seq;
      xfers_.push_back(xfer(p));
    } else if (lessThan(p.seq, maxSeq)) {
      // A late packet of the window's range (maxSeq is complete by now, since
      // the window's packets arrived before it).
      xfers_.push_back(xfer(p));
    } else {
      if (new_base == 0 || p.rtpMs < new_base) new_base = p.rtpMs;
      Packets[kept++] = p;
    }
  }
  Packets.resize(kept);
  minRtpMs = new_base;
  if (xfers_.empty()) return;
  std::sort(xfers_.begin(), xfers_.end());
  const uint16_t fastest = xfers_.front();
  *min_xfer = fastest;
  jitters->reserve(xfers_.size());
  for (uint16_t v : xfers_) jitters->push_back(static_cast<uint16_t>(v - fastest));
}

bool ReceiveStat::doCalculate(uint32_t nowMs, StatResult& result) {
  unsigned min = 0;
  std::vector<uint16_t> jitters;
  getJitter(nowMs, &min, &jitters);
  if (jitters.size() < 10) {
    QVRTC_LOG(2, "ReceiveStat::doCalculate: failed jitters.size() < 10");
    return true;
  }
  const uint16_t total_count = static_cast<uint16_t>(maxSeq - minSeq + 1);
  const size_t n = jitters.size();
  const size_t xfer400 = std::lower_bound(jitters.begin(), jitters.end(), 400) - jitters.begin();
  const size_t xfer800 = std::lower_bound(jitters.begin(), jitters.end(), 800) - jitters.begin();

  resetResult(result);
  result.start_no = minSeq;
  result.packet_count = total_count;
  result.start_ts = lastRts;
  result.duration = static_cast<uint16_t>(nowMs - deferMs - lastRts);
  // More entries than sequence numbers (duplicates) give a negative share,
  // kept as its low byte; such a window is refused below. A span of 65536
  // wraps to 0 and is refused there too.
  auto percent_lost = [total_count](size_t got) -> uint8_t {
    if (total_count == 0) return 0;
    const float ratio = (static_cast<float>(total_count) - static_cast<float>(got)) * 100.0f /
                        static_cast<float>(total_count);
    return static_cast<uint8_t>(static_cast<int>(ratio));
  };
  result.lost_ratio400 = percent_lost(xfer400);
  result.lost_ratio800 = percent_lost(xfer800);
  result.lost_ratio = percent_lost(n);
  if (result.lost_ratio >= 100) {
    QVRTC_LOG(2,
              "ReceiveStat::doCalculate: minSeq %d, maxSeq %d, totalCount %d, xfer400 %d, lost400 "
              "%d, xferDefer %d, lostratio %d",
              minSeq, maxSeq, total_count, static_cast<int>(xfer400), result.lost_ratio400,
              static_cast<int>(n), result.lost_ratio);
  }
  result.min_xfer = static_cast<uint16_t>(min - lastRts);
  auto at = [&jitters, n](float fraction) {
    const size_t index = static_cast<size_t>(static_cast<float>(n) * fraction);
    return jitters[std::min(index, n - 1)];
  };
  result.jitter100 = jitters.back();
  result.jitter95 = at(0.98f);
  result.jitter90 = at(0.95f);
  result.jitter80 = at(0.9f);
  if (result.duration == 0) {
    QVRTC_LOG(2, "ReceiveStat::doCalculate: failed result.duration == 0");
    return false;
  }
  // The low byte of a negative share is not always above 100 (from -156 %
  // on it wraps back into range): more entries than sequence numbers are
  // refused outright, whatever byte they left.
  const bool more_entries_than_span = n > total_count;
  if (!more_entries_than_span && checkResult(result)) return true;
  QVRTC_LOG(2, "ReceiveStat::doCalculate: checkResult failed %s", result.dump().c_str());
  return false;
}

bool ReceiveStat::checkResult(const StatResult& result) {
  return result.jitter100 <= 10000 && result.jitter95 <= 10000 && result.jitter90 <= 10000 &&
         result.jitter80 <= 10000 && result.lost_ratio400 <= 100 && result.lost_ratio800 <= 100 &&
         result.lost_ratio <= 100 && result.packet_count >= 10 && result.packet_count <= 2499 &&
         result.duration <= 50000;
}

}  // namespace qvrtc
