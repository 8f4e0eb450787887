// The process-wide configuration of the transport, created with its defaults
// on first use and never destroyed. The C API writes it from any thread;
// channels and controllers read it on the loop thread: switches and numbers
// are atomic, the configuration record and the dump folder sit behind a lock.
#ifndef LIBQVRTC_SRC_QVRTC_CONFIG_H_
#define LIBQVRTC_SRC_QVRTC_CONFIG_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "qvrtc.h"
#include "qvutils/mutex.h"
#include "qvutils/singleton.h"

namespace qvrtc {

// FEC settings of one medium.
struct MediaFecConfig {
  bool fec_enabled = true;
  bool use_jitter_threshold = true;
  uint32_t jitter_threshold = 300;
  bool auto_fec_rate = true;
  uint32_t fec_rate_percent = 0;

  bool operator==(const MediaFecConfig&) const = default;
};
using VideoConfig = MediaFecConfig;
using AudioConfig = MediaFecConfig;

// Read by the send congestion controller of a send transport group and its
// pacers.
struct CongestionControlConfig {
  bool pace_budget_enabled = true;
  uint32_t pace_delay_ms = 3000;
  uint32_t abr_hold_s = 2;
  uint32_t min_bitrate_kbps = 50;
  uint32_t default_bitrate_kbps = 4000;
  uint32_t top_n = 3;

  bool operator==(const CongestionControlConfig&) const = default;
};

// The part that the C record carries, word by word.
struct QvConfig {
  // Largest number of top audio streams a send group can keep.
  static constexpr uint32_t kMaxTopN = 24;

  uint32_t reserved = 0;
  VideoConfig video;
  AudioConfig audio;
  CongestionControlConfig congestion_control;

  // Flags become true when non-zero; numbers are copied as they are.
  QvConfig& operator=(const QvConfiguration& record);
  // Flags as 0 or 1.
  void to_record(QvConfiguration* record) const;

  bool operator==(const QvConfig&) const = default;
};

class QvrtcConfig : public qvutils::singleton<QvrtcConfig> {
 public:
  QvrtcConfig() = default;

  // Stored for the send and play channels; none of them reads these yet.
  bool pacer_on() const { return pacer_on_.load(std::memory_order_relaxed); }
  void set_pacer_on(bool on) { pacer_on_.store(on, std::memory_order_relaxed); }
  bool jitter_buffer_on() const { return jitter_buffer_on_.load(std::memory_order_relaxed); }
  void set_jitter_buffer_on(bool on) { jitter_buffer_on_.store(on, std::memory_order_relaxed); }
  // Unhandled input the runtime loop may hold (qvrtc_input_data).
  static constexpr int kDefaultInputQueuePackets = 8192;
  static constexpr int kDefaultInputQueueBytes = 16 << 20;
  int input_queue_packets() const { return input_queue_packets_.load(std::memory_order_relaxed); }
  int input_queue_bytes() const { return input_queue_bytes_.load(std::memory_order_relaxed); }
  // Values below 1 keep the current limit.
  void set_input_queue_limit(int packets, int bytes) {
    if (packets > 0) input_queue_packets_.store(packets, std::memory_order_relaxed);
    if (bytes > 0) input_queue_bytes_.store(bytes, std::memory_order_relaxed);
  }
  int gop_buffer_ms() const { return gop_buffer_ms_.load(std::memory_order_relaxed); }
  void set_gop_buffer_ms(int ms) { gop_buffer_ms_.store(ms, std::memory_order_relaxed); }

  // A copy: safe against a concurrent change.
  std::string rtp_dump_folder() const;
  void set_rtp_dump_folder(const std::string& folder);

  QvConfig config() const;
  // Takes the record; a top-N count outside 1 to kMaxTopN would stop a send
  // group later, so the previous count is kept and the refusal logged.
  void set_config(const QvConfiguration& record);

 private:
  std::atomic<bool> pacer_on_{true};
  std::atomic<bool> jitter_buffer_on_{true};
  std::atomic<int> gop_buffer_ms_{500};
  std::atomic<int> input_queue_packets_{kDefaultInputQueuePackets};
  std::atomic<int> input_queue_bytes_{kDefaultInputQueueBytes};
  qvutils::mutex lock_;
  std::string rtp_dump_folder_;
  QvConfig config_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_QVRTC_CONFIG_H_
