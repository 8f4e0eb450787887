// The send road through the transport's C API: one source channel feeding N
// standalone send channels, with what each send channel puts out collected.
// Pacing is switched off (qvrtc_open_pacer(0)), so that a recording can be
// fed as fast as it is read.
//
//   SourceRoad road(2);
//   road.input(bytes, len);            // RTP of payload type 96/97 is video
//   road.sei("text");                  // leaves before the next frame
//   road.finish();
//   for (const auto& packet : road.video(0)) ...
#ifndef TOOLS_RTP_FRAMES_SOURCE_ROAD_H_
#define TOOLS_RTP_FRAMES_SOURCE_ROAD_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvrtc.h"

namespace rtp_frames {

class SourceRoad {
 public:
  using Packets = std::vector<std::vector<uint8_t>>;

  explicit SourceRoad(int send_channels);
  // Destroys the channels.
  ~SourceRoad();
  SourceRoad(const SourceRoad&) = delete;
  SourceRoad& operator=(const SourceRoad&) = delete;

  // One RTP packet of the caller: payload types 96 and 97 as video, any
  // other as audio. The transport's result (0, or -2 when it is no RTP).
  int input(const uint8_t* data, size_t len);
  int sei(const std::string& text);
  // Returns once the transport has worked off everything handed in.
  void finish();

  int send_channels() const { return static_cast<int>(sinks_.size()); }
  // What send channel i put out, in order: video (data types 0 and 1) and
  // audio RTP.
  const Packets& video(int i) const { return sinks_[i]->video; }
  const Packets& audio(int i) const { return sinks_[i]->audio; }

 private:
  struct Sink {
    std::mutex mutex;
    Packets video;
    Packets audio;
  };
  static int on_output(QvDataType type, const char* data, int length, void* user);

  int source_ = 0;
  std::vector<int> sends_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

}  // namespace rtp_frames

#endif  // TOOLS_RTP_FRAMES_SOURCE_ROAD_H_
