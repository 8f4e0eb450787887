// The local origin of one outgoing stream. The caller hands it packetised RTP
// (video and audio), SEI strings and private data; it gives every packet a
// continuous sequence number of its own, keeps the sent packets for
// retransmission and hands each packet to every send channel attached to it.
// In the other direction it turns the send channels' bitrate and key-frame
// requests into channel events for the caller's encoder.
//
// Video is assembled into frames and leaves frame by frame, from the first
// key frame on: each earlier frame asks the caller for a key frame (event 1)
// and is dropped. Later, a stall of the video buffer (late frames, or frames
// held behind one that cannot complete) asks for a key frame at most once per
// kStallRequestMs. Each frame's packets carry its frame index and their
// fragment index and count. Pending SEI strings leave, one packet each,
// right before the next frame. Probe packets skip all of this.
//
// Loop thread, except get_stats() and get_network_quality().
#ifndef LIBQVRTC_SRC_SOURCE_CHANNEL_H_
#define LIBQVRTC_SRC_SOURCE_CHANNEL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/network_probe.h"
#include "libqvrtc/src/qos_channel.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/source_tracker.h"
#include "libqvrtc/src/source_video_buffer.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/unique_ptr.h"
#include "qvutils/smart_ptr/weak_ptr.h"

namespace qvrtc {

class EventLoop;
class SendChannel;

class SourceChannel : public QosChannel, public qvutils::enable_shared_from_this<SourceChannel> {
 public:
  static constexpr uint16_t kFirstVideoSeq = 65500;
  static constexpr uint32_t kDefaultBitrateKbps = 2000;
  static constexpr uint32_t kStallRequestMs = 200;

  static qvutils::shared_ptr<SourceChannel> create();
  ~SourceChannel() override;

  // Starts the tracker's statistics under the channel id.
  void start();
  void destroy() override;

  // Hands the send channel this channel's packet stores, RTP clocks, events
  // and bitrate, and feeds it every packet from now on. Attaching one twice
  // feeds it twice.
  void attach_send_channel(const qvutils::shared_ptr<SendChannel>& send);

  // Payload types 96 (codec detected until H.264 is seen) and 97 (H.265);
  // others, and access-unit delimiters, are dropped. Empty handles are ignored.
  void video_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  void audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  void private_data_in(const std::string& data);
  // Makes an SEI NAL unit (payload type 101, emulation-prevented) into a
  // packet of its own that leaves right before the next frame; one that
  // would not fit a packet is refused (logged). Dropped when that frame is
  // H.265.
  void sei_data_in(const std::string& data);

  // kbit/s; applied to every live send channel.
  void set_bitrate(unsigned kbps);
  void reset_video();
  void reset_audio();
  // The number the next video packet will carry; setting it lets a channel
  // that takes over from an earlier one of the same source go on with its
  // numbering.
  uint16_t next_video_seq() const { return video_seq_; }
  void set_next_video_seq(uint16_t seq) { video_seq_ = seq; }
  // Synthetic video at kbps until stop_probe(); estimates that arrive in the
  // meantime become the probe's bitrate.
  void start_probe(int kbps);
  void stop_probe();

  // Caller's thread.
  QvrtcSourceStats get_stats() { return source_tracker_.get_stats(); }
  // Entries of the send-channel list, gone ones not yet pruned included.
  size_t send_channel_count() {
    qvutils::guard<qvutils::mutex> hold(send_channels_lock_);
    return send_channels_.size();
  }
  QvrtcNetworkQuality get_network_quality();

  // Installed on the attached send channels.
  qvutils::shared_ptr<RtpPacket> read_packet_in_loop(uint16_t seq);
  qvutils::shared_ptr<RtpPacket> read_audio_packet_in_loop(uint16_t seq);
  unsigned now_in_rtp_clock();
  unsigned now_in_audio_rtp_clock();
  // Events 0 (video bitrate), 1 (key frame), 3 (control data) and 5 (audio
  // bitrate) reach the caller under the channel mutex.
  void source_event(QvrtcChannelEvent event, void* value);

  // Probe packets enter the video path like the caller's.
  void probe_data_in(void* data, int length);

 private:
  SourceChannel();

  void stop();
  void send_video_packet_in_loop(const qvutils::shared_ptr<RtpPacket>& packet);
  void send_audio_packet_in_loop(const qvutils::shared_ptr<RtpPacket>& packet);
  // The video buffer's callback: the key-frame wait, then the frame out.
  void on_frame_complete(qvutils::shared_ptr<Frame> frame);
  void send_pending_sei(const RtpPacket& first);
  // The video buffer's stall callback: a rate-limited key-frame request.
  void on_video_stall();
  // The live send channel at *index or after it; dead entries are skipped
  // and, with prune, removed. Empty at the end of the list.
  qvutils::shared_ptr<SendChannel> next_send_channel(size_t* index, bool prune);

  bool key_frame_seen_ = false;
  bool stall_requested_ = false;
  uint32_t stall_request_tick_ = 0;
  RingBuffer video_store_;
  RingBuffer audio_store_;
  SourceVideoBuffer video_buffer_;
  // Read on the caller's thread by get_network_quality(): guarded.
  qvutils::mutex send_channels_lock_;
  std::vector<qvutils::weak_ptr<SendChannel>> send_channels_;
  uint16_t video_seq_ = kFirstVideoSeq;
  uint16_t audio_seq_ = 0;
  EventLoop* loop_;
  uint32_t last_video_timestamp_ = 0;
  uint32_t last_video_tick_ = 0;
  uint32_t video_clock_ = 0;
  uint32_t last_audio_timestamp_ = 0;
  uint32_t last_audio_tick_ = 0;
  uint32_t audio_clock_ = 0;
  uint32_t frame_index_ = 0;
  SourceTracker source_tracker_;
  QvVideoCodec video_codec_ = QV_VIDEO_CODEC_UNKNOWN;
  std::atomic<uint32_t> target_bitrate_{kDefaultBitrateKbps};
  std::atomic<uint32_t> abr_bitrate_{kDefaultBitrateKbps};
  // SEI strings waiting for the next frame, at most kMaxPendingSei.
  static constexpr size_t kMaxPendingSei = 64;
  std::vector<qvutils::shared_ptr<RtpPacket>> pending_sei_;
  size_t sei_dropped_ = 0;  // since the last frame took the backlog
  // The packets of the frame being sent (kept to spare the allocation).
  std::vector<qvutils::shared_ptr<RtpPacket>> frame_packets_;
  qvutils::unique_ptr<NetworkProbe> probe_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SOURCE_CHANNEL_H_
