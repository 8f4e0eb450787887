/*
 * Keeps a table of top_n_ slots naming the channels that may send, beside a map of each known
 * channel's last level and its time. An audio packet finds its channel's slot or claims a free
 * one; a representative level refreshes the map and may displace the quietest slot; the timer
 * drops stale channels from both. Channel id 0 marks a free slot, so real ids must differ from it.
 */
#include "libqvrtc/src/gcc/topn_audio.h"

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"
#include "qvutils/check.h"

namespace qvrtc {

namespace {
constexpr char kFile[] = "libqvrtc/src/gcc/topn_audio";
}  // namespace

TopNAudio::TopNAudio(EventLoop* loop, int32_t top_n) : loop_(loop), top_n_(top_n) {
  QV_CHECK(top_n > 0 && top_n < k_max_top_n, kFile);
  QVRTC_LOG(2, "TopNAudio: init topN :%d", top_n_);
  reset();
}

void TopNAudio::reset() {
  for (int32_t i = 0; i < k_max_top_n; ++i) {
    slot_channels_[i] = 0;
    slot_levels_[i] = 0;
  }
}

void TopNAudio::start() {
  timer_ = loop_->run_every(kExpiryIntervalMs,
                            qvutils::Function(this, &TopNAudio::process_output_level));
}

void TopNAudio::stop() {
  if (timer_) loop_->cancel_timer(timer_);
}

bool TopNAudio::check_output_level(int32_t channel_id, uint32_t audio_level) {
  const float value = audio_level != 0 ? loudness(static_cast<float>(audio_level)) : 0.0f;
  int32_t free_slot = -1;
  for (int32_t i = 0; i < top_n_; ++i) {
    // A holder returns before the map is touched, so packets alone do not refresh pushms;
    // set_top_level() does.
    if (slot_channels_[i] == channel_id) return true;
    if (free_slot < 0 && slot_channels_[i] == 0) free_slot = i;
  }
  if (free_slot < 0) return false;
  levels_[channel_id] = AudioLevelSt{value, RtpTime::get_curtick()};
  slot_channels_[free_slot] = channel_id;
  slot_levels_[free_slot] = value;
  QVRTC_LOG(2, "TopNAudio: cc_id_ %d, channel[%d] locate:%d", cc_id_, channel_id, free_slot);
  return true;
}

void TopNAudio::set_top_level(int32_t channel_id, float level) {
  levels_[channel_id] = AudioLevelSt{level, RtpTime::get_curtick()};
  check_top_n(channel_id, level);
}

void TopNAudio::check_top_n(int32_t channel_id, float level) {
  int32_t candidate = 0;
  float candidate_level = slot_levels_[0];
  for (int32_t i = 0; i < top_n_; ++i) {
    if (slot_channels_[i] == channel_id) {
      slot_levels_[i] = level;
      candidate = i;
      candidate_level = level;
      break;
    }
    if (slot_levels_[i] < candidate_level) {
      candidate = i;
      candidate_level = slot_levels_[i];
    }
  }
  // With slots at 60, 40 and 70, a newcomer at 45 stays out and one at 46 takes the slot at 40. A
  // channel found in its own slot has candidate_level equal to level, so this test fails and it
  // never takes a second slot.
  if (level > candidate_level + kReplaceMargin) {
    slot_channels_[candidate] = channel_id;
    slot_levels_[candidate] = level;
  }
}

void TopNAudio::process_output_level() {
  // With fewer known channels than slots nobody competes for a place, so even stale entries stay.
  if (levels_.size() < static_cast<size_t>(top_n_)) return;
  const uint32_t now = RtpTime::get_curtick();
  for (auto it = levels_.begin(); it != levels_.end();) {
    // Unsigned difference: survives the wrap of the tick.
    if (now - it->second.pushms > kLevelLifetimeMs) {
      QVRTC_LOG(2, "TopNAudio: cc_id_ %d, channel[%d] pushms %u", cc_id_, it->first,
                it->second.pushms);
      clear_slots_of(it->first);
      it = levels_.erase(it);
    } else {
      ++it;
    }
  }
}

void TopNAudio::remove_channel(int32_t channel_id) {
  levels_.erase(channel_id);
  clear_slots_of(channel_id);
}

void TopNAudio::clear_slots_of(int32_t channel_id) {
  for (int32_t i = 0; i < top_n_; ++i) {
    if (slot_channels_[i] == channel_id) {
      slot_channels_[i] = 0;
      slot_levels_[i] = 0;
    }
  }
}

}  // namespace qvrtc
