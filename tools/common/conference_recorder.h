// Records what a conference client receives from one remote client to MP4
// through the FC_* conversion API, as the conference bridge does: a handle
// opened with the remote client's 40-byte media header, its audio given as
// the room's mixed PCM (the stream's own audio is dropped), an MP4 target
// with H.264 and AAC; every received video RTP packet goes in as stream
// bytes and every mixed 10 ms PCM block as decoded data.
#ifndef QV_TOOLS_COMMON_CONFERENCE_RECORDER_H_
#define QV_TOOLS_COMMON_CONFERENCE_RECORDER_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "fc_api.h"

namespace qv::tools {

class ConferenceRecorder {
 public:
  // `header`: the remote client's 40 bytes; `mix_rate`: the rate of the
  // room's mono 16-bit mixed PCM. ok() tells whether the conversion started.
  ConferenceRecorder(const std::string& path, const uint8_t* header, uint32_t mix_rate);
  ~ConferenceRecorder();
  ConferenceRecorder(const ConferenceRecorder&) = delete;
  ConferenceRecorder& operator=(const ConferenceRecorder&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // The FC code of the set-up's refusal (0 when it started).
  uint32_t error() const { return error_; }
  const std::string& path() const { return path_; }

  // One received video RTP packet of this client. Returns the FC code.
  uint32_t InputVideoRtp(const uint8_t* rtp, uint32_t length);
  // One mixed block of `count` mono samples. Its time stamp continues the
  // video's clock (RTP time / 90) from the first video packet on; blocks
  // before that are not recorded (an MP4 starts with its first picture).
  uint32_t InputPcm(const int16_t* samples, uint32_t count);
  // The same from the bytes of native-endian samples, at any alignment.
  uint32_t InputPcm(const uint8_t* samples, uint32_t count);
  // Finishes the file; later input is ignored. Returns the FC code of
  // FC_Stop (0 when the file is complete).
  uint32_t Stop();

  // Video frames demultiplexed into the recording so far.
  uint32_t frames() const { return frames_.load(); }
  // Calls the conversion refused (other than a full input buffer retried).
  uint32_t refused() const { return refused_.load(); }

 private:
  static void OnMessage(FC_MSGCB_INFO_STRU* info, void* user);

  std::mutex mutex_;  // the handle's input, from the client's receive threads
  void* handle_ = nullptr;
  std::string path_;
  uint32_t error_ = 0;
  uint32_t mix_rate_;
  bool stopped_ = false;
  bool video_seen_ = false;
  uint32_t video_origin_ms_ = 0;  // the first video packet's RTP time in ms
  uint64_t samples_ = 0;          // PCM samples recorded since the first video packet
  uint32_t blocks_ = 0;
  std::atomic<uint32_t> frames_{0}, refused_{0};
};

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_CONFERENCE_RECORDER_H_
