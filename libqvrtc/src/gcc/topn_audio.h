// Which audio streams of a send transport group may send: at most N channels
// at a time, the loudest. A channel takes a free slot with its first audio
// packet; a louder channel (by more than 5 on the loudness scale) takes the
// quietest slot through its representative level; channels whose level has
// not been refreshed for 3 s are forgotten every 500 ms once at least N are
// known. Loudness is 127 - L for an RTP audio level L (0 loudest, 127
// silence, RFC 6464); higher is louder, and L = 0 reads as no level.
//
// Transport loop thread only.
#ifndef LIBQVRTC_SRC_GCC_TOPN_AUDIO_H_
#define LIBQVRTC_SRC_GCC_TOPN_AUDIO_H_

#include <stdint.h>

#include <map>

#include "libqvrtc/network/timer_queue.h"

namespace qvrtc {

class EventLoop;

class TopNAudio {
 public:
  static constexpr int32_t k_max_top_n = 25;
  static constexpr uint32_t kExpiryIntervalMs = 500;
  static constexpr uint32_t kLevelLifetimeMs = 3000;
  // A newcomer must be louder than a slot's channel by more than this.
  static constexpr float kReplaceMargin = 5.0f;

  struct AudioLevelSt {
    float level = 0;
    uint32_t pushms = 0;
  };

  // 0 < top_n < 25; the configuration refuses other counts.
  TopNAudio(EventLoop* loop, int32_t top_n);
  TopNAudio(const TopNAudio&) = delete;
  TopNAudio& operator=(const TopNAudio&) = delete;

  void reset();
  void set_ccid(int id) { cc_id_ = id; }
  // The 500 ms expiry timer; stop() must run before the selection goes.
  void start();
  void stop();

  // Per audio packet with RTP audio level L: true when the channel holds a
  // slot or has just taken a free one.
  bool check_output_level(int32_t channel_id, uint32_t audio_level);
  // A channel's representative loudness (higher is louder).
  void set_top_level(int32_t channel_id, float level);
  void check_top_n(int32_t channel_id, float level);
  void process_output_level();
  void remove_channel(int32_t channel_id);

  // The loudness scale of a raw RTP audio level.
  static float loudness(float audio_level) {
    return audio_level > 0 ? 127.0f - (audio_level < 127.0f ? audio_level : 127.0f) : 0.0f;
  }

  int32_t top_n() const { return top_n_; }
  int32_t slot_channel(int32_t index) const { return slot_channels_[index]; }
  float slot_level(int32_t index) const { return slot_levels_[index]; }
  const std::map<int32_t, AudioLevelSt>& levels() const { return levels_; }

 private:
  void clear_slots_of(int32_t channel_id);

  EventLoop* loop_;
  TimerPtr timer_;
  int32_t cc_id_ = 0;
  int32_t slot_channels_[k_max_top_n] = {};
  float slot_levels_[k_max_top_n] = {};
  std::map<int32_t, AudioLevelSt> levels_;
  int32_t top_n_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_TOPN_AUDIO_H_
