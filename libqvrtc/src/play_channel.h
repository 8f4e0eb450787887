// The playout end of one received stream. The receive channel it is attached
// to hands it video and audio packets and private data; it renumbers the
// packets with its own counters (one per medium, from 0), strips their header
// extensions and hands them to the caller's output callback: video as data
// type 0, audio as 2, private data as 3. Its tracker measures what is played.
// With a dump folder configured, the received audio and the audio handed out
// are written to files.
//
// Video leaves packet by packet and audio as received: the frame jitter
// buffer and the audio jitter buffer are not part of this channel yet.
//
// Loop thread, except get_stats() and get_report().
#ifndef LIBQVRTC_SRC_PLAY_CHANNEL_H_
#define LIBQVRTC_SRC_PLAY_CHANNEL_H_

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "libqvrtc/src/play_tracker.h"
#include "libqvrtc/src/qos_channel.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_writer.h"
#include "qvutils/result_callback.h"
#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class EventLoop;

class PlayChannel : public QosChannel, public qvutils::enable_shared_from_this<PlayChannel> {
 public:
  static qvutils::shared_ptr<PlayChannel> create();
  ~PlayChannel() override;

  // Starts the tracker; opens the dump files when a dump folder is set.
  void start();
  void destroy() override;
  // Whether audio is to go through the audio jitter buffer.
  void enable_neteq() { neteq_enabled_ = true; }
  void disable_neteq() { neteq_enabled_ = false; }
  bool neteq_enabled() const { return neteq_enabled_; }

  // The sender's current RTP time of each stream, from the receive channel.
  void set_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int> f) {
    rtp_timestamp_callback_ = f;
  }
  void set_audio_rtp_timestamp_callback(qvutils::ResultFunc<unsigned int> f) {
    audio_rtp_timestamp_callback_ = f;
  }

  // One video packet out, renumbered and without extensions.
  void play_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // A received audio packet, in order.
  void audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet);
  // One audio packet out, renumbered and without extensions.
  void play_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void private_data_in(const std::string& data);
  // The larger of the receive channel's video and audio jitter, in ms.
  void set_jitter_delay(unsigned ms);
  void reset_video();
  void reset_audio();

  // Caller's thread.
  void get_report(QvReport* report) { play_tracker_.get_report(report); }
  QvrtcPlayStats get_stats() { return play_tracker_.get_stats(); }

  unsigned get_rtp_timestamp();
  unsigned get_audio_rtp_timestamp();
  // Target delay of the video jitter buffer, ms.
  uint32_t target_delay() const { return target_delay_; }

 private:
  PlayChannel();

  void stop();
  void enable_rtp_writer();
  void close_pcm_dump();
  // Under the channel mutex, unless ended.
  void play(QvDataType type, const RtpPacket& packet);
  // A renumbering copy without header extensions; empty when the bytes do not
  // parse again.
  static qvutils::shared_ptr<RtpPacket> copy_for_output(
      const qvutils::shared_ptr<RtpPacket>& packet, bool is_audio);

  qvutils::ResultFunc<unsigned int> rtp_timestamp_callback_;
  qvutils::ResultFunc<unsigned int> audio_rtp_timestamp_callback_;
  uint32_t video_seq_ = 0;
  uint32_t audio_seq_ = 0;
  uint32_t target_delay_ = 0;
  EventLoop* loop_;
  bool audio_started_ = false;
  bool neteq_enabled_ = false;
  qvutils::unique_ptr<RtpWriter> rtp_writer_;
  FILE* pcm_dump_ = nullptr;
  PlayTracker play_tracker_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_PLAY_CHANNEL_H_
