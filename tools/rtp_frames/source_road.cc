/*
 * Feeds packets into one source channel and gathers what each attached send channel puts out. The
 * transport calls on_output with the Sink given at creation, which files the bytes as video or
 * audio under that Sink's mutex. The accessors hand out the vectors without locking, so call
 * finish() after the last input and before reading them.
 */
#include "tools/rtp_frames/source_road.h"

#include "libqvrtc/src/qvrtc_thread.h"
#include "qvutils/callback.h"

namespace rtp_frames {

namespace {

constexpr uint8_t kH264PayloadType = 96;
constexpr uint8_t kH265PayloadType = 97;

}  // namespace

SourceRoad::SourceRoad(int send_channels) {
  qvrtc_open_pacer(0);
  source_ = qvrtc_create_source_channel();
  for (int i = 0; i < send_channels; ++i) {
    // The unique_ptr keeps each Sink at a fixed address while sinks_ grows; the transport holds
    // that address as user data.
    sinks_.push_back(std::make_unique<Sink>());
    sends_.push_back(qvrtc_create_send_channel(&SourceRoad::on_output, sinks_.back().get()));
    qvrtc_attach(source_, sends_.back());
  }
}

SourceRoad::~SourceRoad() {
  for (int id : sends_) qvrtc_destroy_channel(id);
  qvrtc_destroy_channel(source_);
  // Waits for the main loop while the Sinks still exist; the members are freed only after this
  // body.
  finish();
}

int SourceRoad::on_output(QvDataType type, const char* data, int length, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(sink->mutex);
  if (type == QV_DATA_VIDEO_RTP || type == QV_DATA_VIDEO_RTX) {
    sink->video.emplace_back(bytes, bytes + length);
  } else if (type == QV_DATA_AUDIO_RTP) {
    sink->audio.emplace_back(bytes, bytes + length);
  }
  return length;
}

int SourceRoad::input(const uint8_t* data, size_t len) {
  // The low seven bits of byte 1 are the payload type and the top one is RTP's marker, so 0x60 and
  // 0xE0 both give 96. Under two bytes the type is 0, which goes in as audio.
  const uint8_t pt = len >= 2 ? data[1] & 0x7F : 0;
  const QvDataType type =
      pt == kH264PayloadType || pt == kH265PayloadType ? QV_DATA_VIDEO_RTP : QV_DATA_AUDIO_RTP;
  return qvrtc_input_data(source_, type, reinterpret_cast<const char*>(data),
                          static_cast<int>(len));
}

int SourceRoad::sei(const std::string& text) {
  return qvrtc_input_data(source_, QV_DATA_SEI, text.data(), static_cast<int>(text.size()));
}

void SourceRoad::finish() {
  qvrtc::main_loop()->wait(qvutils::Function([] {}));
}

}  // namespace rtp_frames
