/*
 * Stores sent segments and hands them to the resend callback until they are acknowledged. write
 * puts a segment into the current bucket, each resend pass serves the bucket before it and moves
 * on, and ack and una search all four, since the bucket of a number is not recorded. count_ is the
 * total over the buckets and changes with them under mutex_.
 */
#include "libuvr/src/send_window.h"

#include <utility>
#include <vector>

#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_log.h"
#include "qvutils/thread.h"

namespace uvr {

SendWindow::SendWindow() {
  timer_ = UvrTimerManager::instance()->run_every(kResendIntervalMs,
                                                  qvutils::Function(this, &SendWindow::resend));
}

SendWindow::~SendWindow() { stop(); }

bool SendWindow::write(uint16_t seq, const DataView& segment) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (count_ >= UvrConfig::instance()->send_window_size.load(std::memory_order_relaxed)) {
    return false;
  }
  DataView copy = segment;
  copy.deep_copy();
  if (buckets_[current_].emplace(seq, copy).second) ++count_;
  return true;
}

void SendWindow::ack(uint16_t seq) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  for (auto& bucket : buckets_) {
    if (bucket.erase(seq) != 0) {
      --count_;
      return;
    }
  }
}

void SendWindow::una(uint16_t seq) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  for (auto& bucket : buckets_) {
    const size_t before = bucket.size();
    // The bucket is in sequence order, so the loop ends at the first later number: una 5 on 3, 5
    // and 7 removes 3 and 5.
    auto it = bucket.begin();
    while (it != bucket.end() && !seq_later(seq, it->first)) it = bucket.erase(it);
    count_ -= static_cast<uint32_t>(before - bucket.size());
    UVR_LOG(UvrLog::kVerbose, "send window got una %u,bucket count %lu -> %lu", seq,
            static_cast<unsigned long>(before), static_cast<unsigned long>(bucket.size()));
  }
}

uint16_t SendWindow::count() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  return static_cast<uint16_t>(count_);
}

void SendWindow::stop() { UvrTimerManager::instance()->cancel_timer(timer_); }

void SendWindow::stop(uint32_t ms) {
  const uint32_t end = UvrTimerManager::cur_tick() + ms;
  // The signed difference keeps the comparison right when the tick wraps. The wait goes in steps
  // of up to 100 ms, so an ms of 250 can last about 300.
  while (count() != 0 && static_cast<int32_t>(UvrTimerManager::cur_tick() - end) < 0) {
    qvutils::thread::sleep(static_cast<int>(ms < 100 ? ms : 100));
  }
  UVR_LOG(UvrLog::kInfo, "uvr stopped, legacy packet num %u tick end %u wait ms %u", count(), end,
          ms);
  stop();
}

void SendWindow::resend() {
  if (!resend_callback_) return;
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // A snapshot (the views share the stored bytes): an output callback that
  // feeds an acknowledgement straight back may erase from this bucket.
  const auto& bucket = buckets_[(current_ + 3) % 4];
  std::vector<std::pair<uint16_t, DataView>> due(bucket.begin(), bucket.end());
  for (auto& [seq, segment] : due) resend_callback_(seq, segment);
  // A segment written while current_ is 0 is passed over by the next pass, which serves bucket 3,
  // and sent by the one after, which serves bucket 0.
  current_ = (current_ + 1) % 4;
}

}  // namespace uvr
