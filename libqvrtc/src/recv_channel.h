// The receive side of one remote stream. The caller feeds it the RTP, FlexFEC
// and RTCP packets that arrive from the network; it relays every media packet
// to its attached send channels (a forwarding node), hands video and audio to
// its attached play channels, keeps the receive statistics, sends a receiver
// report pair every 2000 ms and key-frame requests on demand, and grades the
// network quality.
//
// Lost media is rebuilt from FlexFEC where the configuration lets it; the
// NACK step (retranse, every 15 ms) asks for the rest again, spaced by the
// round trip measured from the sender's reports (100 ms until one is).
// Video is assembled into frames in the receive video buffer, audio reordered
// in the audio receive buffer. A video stream opens with a parameter set;
// while the channel only relays, it keeps the frames since the last key frame
// (the GOP buffer) for a send channel attached or subscribed later.
//
// Loop thread, except get_stats(), get_report() and get_network_quality().
#ifndef LIBQVRTC_SRC_RECV_CHANNEL_H_
#define LIBQVRTC_SRC_RECV_CHANNEL_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/src/audio_recv_buffer.h"
#include "libqvrtc/src/flex_fec_receiver.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/qos_channel.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/recv_tracker.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtcp_stat.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/video_buffer.h"
#include "qvutils/result_callback.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class EventLoop;
class PlayChannel;
class SendChannel;

class RecvChannel : public QosChannel, public qvutils::enable_shared_from_this<RecvChannel> {
 public:
  using PacketHook = qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>;
  static constexpr double kReportIntervalMs = 2000;
  static constexpr double kNackIntervalMs = 15;
  // The round trip assumed for NACK spacing until a sender report has
  // measured one: asking every 10 ms on a path of unknown length repeats
  // every request many times over.
  static constexpr float kUnknownRttMs = 100;
  static constexpr int kAudioLevelSlots = 100;

  static qvutils::shared_ptr<RecvChannel> create();
  ~RecvChannel() override;

  // Starts the report timer and the tracker. The channel must be held by a
  // shared_ptr already.
  void start();
  // Stops the channel and destroys every channel attached to it.
  void destroy() override;
  void reset_video();
  void reset_audio();

  // A send channel relays what this channel receives; a play channel plays
  // it. Attaching one twice feeds it twice.
  void attach_send_channel(const qvutils::shared_ptr<SendChannel>& send);
  void attach_play_channel(const qvutils::shared_ptr<PlayChannel>& play);

  void set_uid(const std::string& src_uid, const std::string& dst_uid);
  void set_gop_buffer_ms(int ms) { gop_buffer_ms_ = static_cast<uint32_t>(ms); }
  uint32_t gop_buffer_ms() const { return gop_buffer_ms_; }
  // FlexFEC receivers (rebuilt packets come back through the two callbacks).
  void enable_video_fec();
  void enable_audio_fec();
  void got_recoverd_video_packet(qvutils::shared_ptr<RtpPacket> packet);
  void got_recoverd_audio_packet(qvutils::shared_ptr<RtpPacket> packet);
  // The audio buffer's packet-ready callback: to every play channel.
  void pop_audio_packet(qvutils::shared_ptr<RtpPacket> packet);
  // The caller's forced key-frame request.
  void send_fir() { request_idr(); }
  // Every received RTP packet (kinds 0, 1, 2, 6, 7) passes the hook, which
  // returns the packet to go on with or an empty handle to drop it. An empty
  // hook switches it off. Network-probe packets pass it too, and end there.
  void set_recvpacket_callback(PacketHook hook) { recvpacket_callback_ = hook; }

  // Entries, one per data type.
  void recv_send_video_rtp(const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_retrans_send_video_rtp(const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_send_video_flexfec(const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_send_audio_rtp(const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_send_audio_flexfec(const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_send_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp);
  void recv_send_audio_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp);
  void recv_send_private_rtp(const std::string& data);
  // Straight to the caller's output callback as data type 10.
  void control_data_in(const std::string& data);

  // RTCP towards the sender, under the channel mutex and not once destroyed
  // or ended. Unforced video RTCP waits for the first media packet.
  void send_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp, bool force);
  void send_audio_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp);
  void send_transparent_rtcp(qvutils::shared_ptr<RtcpCompoundPacket> rtcp);
  // Asks the sender for a key frame (a PLI), at most once per 200 ms.
  void request_idr();
  // The NACK step (audio, then video): the lost numbers due now, one
  // feedback packet per medium.
  void retranse();
  // Hands a send channel the buffered frames since the last key frame, or
  // asks for a key frame when there are none.
  void fetch_gop_buffer(SendChannel* send);
  size_t gop_frames() const { return gop_buffer_.size(); }
  // The report step: statistics, jitter to the play channels, the loudest
  // audio level to the send channels, then the receiver reports.
  void sr_interval();

  // Caller's thread.
  QvrtcRecvStats get_stats() { return recv_tracker_.get_stats(); }
  void get_report(QvReport* report);
  QvrtcNetworkQuality get_network_quality();
  // The grade from the sender's last bitrate report (fraction lost 0 to 255,
  // kbit/s, overuse count) and the measured round trip and jitter.
  static QvrtcNetworkQuality grade_network(uint32_t fraction_lost, uint32_t target_kbps,
                                           uint32_t estimate_kbps, uint32_t overuse_count,
                                           float rtt_ms, uint32_t jitter);
  // How long a lost number waits before it is asked for again.
  static uint32_t video_nack_interval(float rtt_ms);
  static uint32_t audio_nack_interval(float rtt_ms);

  // Installed on attached channels: the sender's current RTP time of each
  // stream (0 before a sender report), and its events.
  unsigned get_relative_time();
  unsigned get_audio_relative_time();
  void source_event(QvrtcChannelEvent event, void* value);
  // The packet lookups of attached send channels (their NACK answers).
  qvutils::shared_ptr<RtpPacket> read_packet(uint16_t seq) const {
    return video_buffer_.read_packet(seq);
  }
  qvutils::shared_ptr<RtpPacket> read_audio_packet(uint16_t seq) const {
    return audio_buffer_.read_packet(seq);
  }

 private:
  // Index loop with a handle copy: a callback down the road may attach more
  // channels to this one. A destroyed channel stays listed until the report
  // step prunes it, and gets nothing meanwhile.
  template <typename Channel, typename Deliver>
  static void deliver_to_live(const std::vector<qvutils::shared_ptr<Channel>>& channels,
                              Deliver deliver) {
    for (size_t i = 0; i < channels.size(); ++i) {
      const qvutils::shared_ptr<Channel> channel = channels[i];
      if (!channel || channel->destroyed()) continue;
      deliver(*channel);
    }
  }

  RecvChannel();

  void stop();
  void video_entry(const qvutils::shared_ptr<RtpPacket>& packet, QvDataType type);
  // Video payload types 96 and 97 give the codec; false for other types.
  bool classify_video(RtpPacket* packet);
  void recv_video_rtp_packet(const qvutils::shared_ptr<RtpPacket>& packet, bool is_recovery);
  void recv_audio_rtp_packet(const qvutils::shared_ptr<RtpPacket>& packet, bool is_recovery);
  // A stream opens with a parameter-set or aggregation packet; false for a
  // packet that must wait (a key frame is asked for).
  bool stream_open(const RtpPacket& packet);
  // Raises the SEI event for a user SEI (type 101); a malformed one is logged.
  void read_sei(const RtpPacket& packet);
  void first_frame(const Frame& frame);
  void update_gop_buffer(const qvutils::shared_ptr<Frame>& frame);
  // Cuts the GOP buffer before its first frame whose packets the video
  // buffer no longer holds.
  void drop_worn_gop();
  void retranse_audio();
  // The video round trip for NACK spacing: the measured mean, or
  // kUnknownRttMs before the first measurement.
  float nack_rtt();
  void recv_video_flexfec_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_audio_flexfec_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // Media into a FEC receiver, unless the configuration switches FEC input
  // off while the stream's jitter stays below its threshold.
  void feed_fec(FlexFecReceiver* fec, const MediaFecConfig& config, const RtcpStat& stat,
                const qvutils::shared_ptr<RtpPacket>& packet);
  void recv_rtcp_packet(const RtcpCompoundPacket& rtcp);
  void recv_audio_rtcp_packet(const RtcpCompoundPacket& rtcp);
  void send_sr_packet();
  void build_sr_packet(RtcpSRPacket* sr, bool audio);
  // Under mutex_: hands the loudest recent audio level to the send channels.
  void audio_level_summary();
  // Tags the packet and runs the received-packet hook: the packet itself
  // without a hook, else what the hook handed back (kept in `*hooked`);
  // empty when dropped.
  const qvutils::shared_ptr<RtpPacket>& admit(const qvutils::shared_ptr<RtpPacket>& packet,
                                              QvDataType type,
                                              qvutils::shared_ptr<RtpPacket>* hooked);

  PacketHook recvpacket_callback_;
  VideoBuffer video_buffer_;
  AudioRecvBuffer audio_buffer_;
  // Written on the loop thread, read by the caller's-thread queries.
  qvutils::mutex stat_lock_;
  RtcpStat video_stat_;
  RtcpStat audio_stat_;
  uint32_t target_bitrate_ = 0;
  uint32_t estimate_bitrate_ = 0;
  uint32_t fraction_lost_ = 0;
  uint32_t overuse_count_ = 0;
  QvVideoCodec video_codec_ = QV_VIDEO_CODEC_UNKNOWN;
  std::vector<qvutils::shared_ptr<PlayChannel>> play_channels_;
  std::vector<qvutils::shared_ptr<SendChannel>> send_channels_;
  std::string src_uid_;
  std::string dst_uid_;
  EventLoop* loop_;
  uint32_t gop_buffer_ms_;
  TimerPtr sr_timer_;
  TimerPtr retranse_timer_;
  std::vector<qvutils::shared_ptr<Frame>> gop_buffer_;
  bool got_first_packet_ = false;
  bool got_key_frame_ = false;
  qvutils::unique_ptr<FlexFecReceiver> audio_fec_receiver_;
  qvutils::unique_ptr<FlexFecReceiver> video_fec_receiver_;
  bool media_received_ = false;
  RecvTracker recv_tracker_;
  uint32_t last_idr_tick_ = 0;
  uint16_t next_frame_id_ = 0;
  int32_t audio_levels_[kAudioLevelSlots] = {};
  uint32_t last_audio_tick_ = 0;
  int32_t audio_level_count_ = 0;
  uint32_t video_retrans_count_ = 0;
  uint32_t audio_retrans_count_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RECV_CHANNEL_H_
