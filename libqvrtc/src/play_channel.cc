#include "libqvrtc/src/play_channel.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {
// The video jitter buffer never waits for less.
constexpr uint32_t kMinTargetDelayMs = 100;
}  // namespace

qvutils::shared_ptr<PlayChannel> PlayChannel::create() {
  QVRTC_LOG(4, "create play channel");
  return qvutils::shared_ptr<PlayChannel>(new PlayChannel());
}

PlayChannel::PlayChannel() : loop_(main_loop()), play_tracker_(loop_, 0) {
  tracker_ = &play_tracker_;
}

PlayChannel::~PlayChannel() {
  QVRTC_LOG(4, "PlayChannel destroyed");
  close_pcm_dump();
}

void PlayChannel::start() {
  play_tracker_.set_channel_id(channel_id_);
  if (!qvutils::singleton<QvrtcConfig>::instance()->rtp_dump_folder().empty()) {
    enable_rtp_writer();
  }
}

void PlayChannel::destroy() {
  QVRTC_LOG(2, "destroy play channel");
  if (destroyed()) return;
  set_destroyed();
  stop();
}

void PlayChannel::stop() {
  QVRTC_LOG(2, "stop play channel");
  play_tracker_.stop();
  close_pcm_dump();
  QVRTC_LOG(2, "stop play channel end");
}

void PlayChannel::enable_rtp_writer() {
  const std::string folder = qvutils::singleton<QvrtcConfig>::instance()->rtp_dump_folder();
  char date[64];
  RtpTime::get_date_time(date, sizeof(date));
  QVRTC_LOG(3, "PlayChannel::enable_rtp_writer, channel-id: %d, date: %s, file_path: %s",
            channel_id_, date, folder.c_str());
  char name[256];
  snprintf(name, sizeof(name), "qvrtc_out_audio_%d_%s.rtp", channel_id_, date);
  rtp_writer_.reset(new RtpWriter());
  rtp_writer_->start((folder + name).c_str());

  snprintf(name, sizeof(name), "qvrtc_out_audio_%d_%s.pcm", channel_id_, date);
  const std::string path = folder + name;
  close_pcm_dump();
  // Call audio: readable by its owner only, also when the file already existed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pcm_dump_ = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "wb") : nullptr;
  if (pcm_dump_ == nullptr) {
    if (fd >= 0) close(fd);
    QVRTC_LOG(2, "cannot open file %s", path.c_str());
  }
}

void PlayChannel::close_pcm_dump() {
  if (pcm_dump_ == nullptr) return;
  fclose(pcm_dump_);
  pcm_dump_ = nullptr;
}

qvutils::shared_ptr<RtpPacket> PlayChannel::copy_for_output(
    const qvutils::shared_ptr<RtpPacket>& packet, bool is_audio) {
  if (packet->has_extension()) return remove_rtp_extension(packet);
  return create_rtp_packet(packet->data(), packet->len(), is_audio);
}

void PlayChannel::play_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  QVRTC_LOG(5, "channel-id: %d play video packet seq %u,pt %u timestamp %u,len %u, extension %d",
            channel_id_, static_cast<unsigned>(packet->seq()),
            static_cast<unsigned>(packet->payloadtype()), packet->timestamp(),
            static_cast<unsigned>(packet->len()), static_cast<int>(packet->has_extension()));
  qvutils::shared_ptr<RtpPacket> copy = copy_for_output(packet, false);
  if (!copy) return;
  copy->set_seq(static_cast<uint16_t>(video_seq_++));
  play(QV_DATA_VIDEO_RTP, *copy);
}

void PlayChannel::audio_packet_in(const qvutils::shared_ptr<RtpPacket>& packet) {
  // The audio jitter buffer would start here; without it audio goes out as
  // it comes, whatever the switch says.
  audio_started_ = true;
  if (rtp_writer_) rtp_writer_->write(packet->data(), packet->len());
  play_tracker_.on_audio_in(*packet);
  play_tracker_.on_audio_pt(packet->payloadtype());
  play_audio_packet(packet);
}

void PlayChannel::play_audio_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  QVRTC_LOG(4, "channel-id: %d play audio packet seq %u,pt %u timestamp %u,len %u, extension %d",
            channel_id_, static_cast<unsigned>(packet->seq()),
            static_cast<unsigned>(packet->payloadtype()), packet->timestamp(),
            static_cast<unsigned>(packet->len()), static_cast<int>(packet->has_extension()));
  play_tracker_.on_play_audio(*packet, get_audio_rtp_timestamp());
  qvutils::shared_ptr<RtpPacket> copy = copy_for_output(packet, true);
  if (!copy) return;
  copy->set_seq(static_cast<uint16_t>(audio_seq_++));
  if (pcm_dump_ != nullptr && copy->len() > RtpPacketBase::kFixedHeaderSize) {
    fwrite(copy->data() + RtpPacketBase::kFixedHeaderSize, 1,
           copy->len() - RtpPacketBase::kFixedHeaderSize, pcm_dump_);
  }
  play(QV_DATA_AUDIO_RTP, *copy);
}

void PlayChannel::private_data_in(const std::string& data) {
  output_to_caller(QV_DATA_PRIVATE, data.data(), static_cast<int>(data.size()), false);
}

void PlayChannel::play(QvDataType type, const RtpPacket& packet) {
  output_to_caller(type, packet.data(), static_cast<int>(packet.len()), false);
}

void PlayChannel::set_jitter_delay(unsigned ms) {
  QVRTC_LOG(4, "channel-id: %d, set_jitter_delay %u", channel_id_, ms);
  target_delay_ = std::max<uint32_t>(ms, kMinTargetDelayMs);
  play_tracker_.set_jitter(static_cast<int>(std::min<unsigned>(ms, 0x7fffffff)));
}

void PlayChannel::reset_video() {
  video_seq_ = 0;
  target_delay_ = 0;
  play_tracker_.reset_video();
}

void PlayChannel::reset_audio() {
  audio_seq_ = 0;
  audio_started_ = false;
  play_tracker_.reset_audio();
}

unsigned PlayChannel::get_rtp_timestamp() {
  return rtp_timestamp_callback_ ? rtp_timestamp_callback_() : 0;
}

unsigned PlayChannel::get_audio_rtp_timestamp() {
  return audio_rtp_timestamp_callback_ ? audio_rtp_timestamp_callback_() : 0;
}

}  // namespace qvrtc
