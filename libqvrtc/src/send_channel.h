// The send side of one stream towards one peer. It takes packetised RTP from
// the attached source channel, or from a receive channel that relays, tags it
// with its data type and hands it to the caller's output callback; it
// exchanges RTCP reports with the far receiver (a report pair every 2000 ms
// and with the first packet), answers NACKs from the attached channel's packet
// store and turns picture-loss indications into key-frame requests.
//
// Video and audio are protected by FlexFEC as configured. Standalone, video
// waits for a key frame (each earlier packet is dropped), the key frame goes
// out at once up to its marker packet, and everything after it, FEC and
// retransmissions included, is paced by the channel's own SendPacer; audio
// is never gated nor paced. In a send transport group the group's sent
// function takes every packet and hands it back to send_out() when its pacer
// releases it; the group also feeds the channel its bitrate, overuse, RTT and
// loss and receives the far receiver's feedback. A channel that leaves its
// group paces on its own again.
//
// Loop thread, except get_stats(), get_report() and get_overuse().
#ifndef LIBQVRTC_SRC_SEND_CHANNEL_H_
#define LIBQVRTC_SRC_SEND_CHANNEL_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/flex_fec_sender.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/qos_channel.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtcp_stat.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_writer.h"
#include "libqvrtc/src/send_pacer.h"
#include "libqvrtc/src/send_tracker.h"
#include "qvutils/callback.h"
#include "qvutils/result_callback.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class EventLoop;

class SendChannel : public QosChannel, public qvutils::enable_shared_from_this<SendChannel> {
 public:
  using PacketLookup = qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>;
  static constexpr double kReportIntervalMs = 2000;
  static constexpr int kMaxAudioTarget = 10000;
  // Retransmissions of one stored packet; later requests for it are dropped.
  static constexpr int kMaxRetransmissions = 10;
  // A stored packet is answered again after kResendSpacingMs + step x its
  // answers so far (video 5, audio 2) and, once answered, after a round
  // trip at the least.
  static constexpr int kResendSpacingMs = 20;
  static constexpr int kVideoResendStepMs = 5;
  static constexpr int kAudioResendStepMs = 2;
  // The key-frame gate of a standalone channel.
  enum KeyFrameState { kWaitKeyFrame = 0, kSendingKeyFrame = 1, kPacing = 2 };

  static qvutils::shared_ptr<SendChannel> create();
  ~SendChannel() override;

  // Starts the report timer and the tracker; opens the audio dump when a dump
  // folder is configured.
  void start();
  void destroy() override;
  void subscribe(QvrtcSUBS mode) override;
  void set_uid(const std::string& src_uid, const std::string& dst_uid);
  void reset_video();
  void reset_audio();
  void enable_rtp_writer();
  // FlexFEC protection from the configuration: -1 (and nothing built) when
  // the medium's FEC is off, else 0.
  int enable_video_fec();
  int enable_audio_fec();
  // Output of the FEC senders.
  void generate_video_fec_packet(qvutils::shared_ptr<RtpPacket> packet);
  void generate_audio_fec_packet(qvutils::shared_ptr<RtpPacket> packet);

  // Set by the attached source or receive channel. Each is tested before use;
  // an empty one means nothing is attached.
  void set_nack_callback(PacketLookup lookup) { nack_callback_ = lookup; }
  void set_audio_nack_callback(PacketLookup lookup) { audio_nack_callback_ = lookup; }
  void set_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int> f) {
    rtp_timestamp_callback_ = f;
  }
  void set_audio_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int> f) {
    audio_rtp_timestamp_callback_ = f;
  }
  // Called with (QvrtcChannelEvent, void* value).
  void set_source_event_callback(qvutils::Function f) { source_event_callback_ = f; }
  // Replays a relayed stream's buffered group of pictures.
  void set_fetch_gop_callback(qvutils::Function f) { fetch_gop_callback_ = f; }

  // Set by a send transport group. The sent function, called with a
  // shared_ptr<RtpPacket>, takes every packet instead of send_out(); the
  // feedback function gets a FeedbackMsg, the level hook (channel id, audio
  // level) admits audio when it answers non-zero, the top-level hook gets
  // (channel id, float level).
  void set_sent_callback(qvutils::Function f);
  void set_feedback_callback(qvutils::ResultFunc<int> f) { feedback_callback_ = f; }
  void set_level_callback(qvutils::ResultFunc<int> f) { level_callback_ = f; }
  void set_top_level_callback(qvutils::Function f) { top_level_callback_ = f; }

  // Inputs.
  void video_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  // A buffered frame replayed by a relaying receive channel, packet by packet
  // through video_packet_in().
  void video_frame_in(qvutils::shared_ptr<Frame> frame);
  // A packet of the source's network probe: sent as video past the key-frame
  // gate and FEC, paced standalone, straight to the group in a group.
  void probe_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  void audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  void video_fec_packet_in(qvutils::shared_ptr<RtpPacket> packet);
  void audio_fec_packet_in(qvutils::shared_ptr<RtpPacket> packet);
  void private_data_in(const std::string& data);
  // Raises event 3 with the bytes towards the attached channel.
  void control_data_in(const std::string& data);
  void recv_transparent_data(const std::string& data) { (void)data; }
  // RTCP of the far receiver: video (reports, NACK, transport-wide feedback,
  // PLI) and audio (reports, NACK).
  void recv_recv_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp);
  void recv_recv_audio_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp);
  // The loudest far-end level of a relayed stream, for the transport group.
  void audio_level_top_in(float level);

  // Rate adaptation (kbit/s).
  void set_bitrate(uint32_t kbps);
  void send_abr_callback(uint32_t kbps);
  void set_overuse(bool overuse);
  int get_overuse() const { return overuse_.load(std::memory_order_relaxed); }
  void set_rtt(int ms) { rtt_.store(ms, std::memory_order_relaxed); }
  void set_fraction_lost(uint8_t fraction) {
    fraction_lost_.store(fraction, std::memory_order_relaxed);
  }
  uint32_t target_bitrate() const { return target_bitrate_.load(std::memory_order_relaxed); }
  uint32_t estimate_bitrate() const { return estimate_bitrate_.load(std::memory_order_relaxed); }

  // Caller's thread: words 1, 2, 11 and 12 of the report.
  void get_report(QvReport* report);
  QvrtcSendStats get_stats() { return send_tracker_.get_stats(); }
  unsigned get_rtp_timestamp();
  unsigned get_audio_rtp_timestamp();
  int key_frame_state() const { return key_frame_state_; }
  const SendPacer& pacer() const { return pacer_; }
  // For tests and benchmarks that need the budget out of the way.
  SendPacer& pacer() { return pacer_; }

  // The last step before the wire: counts the packet, sends the first report
  // pair before the first packet, stamps the channel id and hands the packet
  // to the group's sent function or to send_out().
  void output(QvDataType type, const qvutils::shared_ptr<RtpPacket>& packet);
  // The caller's output callback, under the channel mutex, unless the channel
  // is destroyed or ended; the packet is counted either way it got here.
  void send_out(const qvutils::shared_ptr<RtpPacket>& packet);
  // The report cycle.
  void send_sr();
  // Asks the encoder for a key frame (source event and the caller's event).
  void request_idr();

 private:
  SendChannel();

  bool in_group() const { return static_cast<bool>(sent_callback_); }
  // Raises the encoder-bitrate event with what FEC and retransmissions leave
  // of kbps.
  // The encoder's part of a bitrate in force of kbps.
  uint32_t encoder_share(uint32_t kbps) const;
  void tell_encoder(uint32_t kbps);
  void stop();
  void send_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void send_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void send_video_fec_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void send_audio_fec_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void send_private_packet(const std::string& data);
  void send_rtcp_packet(const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp);
  void send_audio_rtcp_packet(const qvutils::shared_ptr<RtcpCompoundPacket>& rtcp);
  void build_sr_packet(RtcpSRPacket* sr);
  void build_audio_sr_packet(RtcpSRPacket* sr);
  void recv_rtcp_packet(const RtcpCompoundPacket& rtcp);
  void recv_audio_rtcp_packet(const RtcpCompoundPacket& rtcp);
  void resend_rtp_packet(uint16_t seq);
  void resend_audio_rtp_packet(uint16_t seq);
  void resend_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // The round trip that spaces repeated answers: the group's while in a
  // group, else the mean of the far receiver's reports (0 before one).
  uint32_t resend_rtt_ms(const RtcpStat& stat);
  static bool resend_due(const RtpPacket& packet, int step_ms, uint32_t rtt_ms, uint32_t now);
  void resend_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // The packet as it leaves: itself, or in a transport group (when it has
  // header extensions) a copy without them carrying the side information,
  // made in `*stripped`; the stored original keeps them. Empty when that copy
  // failed.
  const qvutils::shared_ptr<RtpPacket>& strip_for_group(
      const qvutils::shared_ptr<RtpPacket>& packet, qvutils::shared_ptr<RtpPacket>* stripped);
  // The fraction lost of the video (audio) uses: the group's in a group,
  // else the far receiver's last report.
  uint8_t video_fraction_lost();
  uint8_t audio_fraction_lost();
  void audio_target_step(float lost_rate, float send_lost_rate, float rtt, uint32_t jitter);
  // The share of the audio sent since the last report that the far receiver
  // did not count in its interval; 0 when too little was sent, or too late.
  float audio_count_loss(uint32_t received, double rtt_ms);
  // Feeds a sent media packet, without header extensions, to a FEC sender.
  void protect(FlexFecSender* fec, const RtcpStat& stat, uint8_t fraction_lost,
               const qvutils::shared_ptr<RtpPacket>& packet);

  PacketLookup nack_callback_;
  PacketLookup audio_nack_callback_;
  qvutils::Function fetch_gop_callback_;
  qvutils::ResultFunc<unsigned int> rtp_timestamp_callback_;
  qvutils::ResultFunc<unsigned int> audio_rtp_timestamp_callback_;
  qvutils::Function source_event_callback_;
  std::string src_uid_;
  std::string dst_uid_;
  qvutils::unique_ptr<FlexFecSender> audio_fec_;
  qvutils::unique_ptr<FlexFecSender> video_fec_;
  // Written on the loop thread, read by get_report() on the caller's thread.
  qvutils::mutex stat_lock_;
  RtcpStat video_stat_;
  RtcpStat audio_stat_;
  EventLoop* loop_;
  TimerPtr sr_timer_;
  SendPacer pacer_;
  SendTracker send_tracker_;
  qvutils::unique_ptr<RtpWriter> rtp_writer_;
  int output_count_ = 0;
  // FEC and retransmission bytes of the video sent in the current report
  // cycle and the media bytes beside them; the rate of the first and the
  // media's share over the last closed cycle. A group's bitrate in force
  // holds them, so the encoder is told what they leave of it.
  uint64_t video_extra_bytes_ = 0;
  uint64_t video_media_bytes_ = 0;
  uint32_t cycle_start_tick_ = 0;
  uint32_t video_extra_kbps_ = 0;
  double video_media_share_ = 0;
  // The video bitrate last told to the encoder; 0 before.
  uint32_t encoder_kbps_ = 0;
  bool started_ = false;
  uint16_t last_key_frame_seq_ = 0;
  bool key_frame_start_ = true;
  int key_frame_state_ = kWaitKeyFrame;
  std::atomic<int> rtt_{0};
  std::atomic<uint8_t> fraction_lost_{0};
  std::atomic<bool> in_group_{false};
  std::atomic<uint32_t> target_bitrate_{0};
  std::atomic<uint32_t> estimate_bitrate_{0};
  qvutils::Function sent_callback_;
  qvutils::ResultFunc<int> level_callback_;
  qvutils::Function top_level_callback_;
  qvutils::ResultFunc<int> feedback_callback_;
  int audio_target_ = kMaxAudioTarget;
  // Audio packets handed out since the last audio report, and the tick of
  // the first: the far receiver's count of its interval is held against
  // them once they had time to arrive.
  uint32_t audio_sent_since_report_ = 0;
  uint32_t first_audio_since_report_tick_ = 0;
  std::atomic<int> overuse_{0};
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SEND_CHANNEL_H_
