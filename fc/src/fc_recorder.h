// One conversion session of today's road: a pushed RTP stream (media header
// first, then one packet per block) demultiplexed by the demux library and
// muxed into an MP4 file, index first. The media data wait in a side file
// next to the target ("<target without extension>.fctmp") until the stop,
// which writes the index and copies them behind it.
#ifndef QV_FC_SRC_FC_RECORDER_H_
#define QV_FC_SRC_FC_RECORDER_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "diza_api.h"
#include "fc_api.h"

namespace fc {

class Recorder {
 public:
  ~Recorder();
  uint32_t SetSource(int protocol, const FC_SESSION_INFO_STRU* info);
  uint32_t SetTarget(const FC_MEDIA_INFO_STRU* info);
  uint32_t Start(const char* source_path, const char* target_path);
  uint32_t Input(const uint8_t* data, uint32_t length);
  uint32_t Stop();

  // What went into the file (tests and tools).
  uint64_t video_frames() const { return video_frames_; }
  uint64_t audio_frames() const { return audio_frames_; }

 private:
  uint32_t Demux(const uint8_t* data, uint32_t length);
  uint32_t Mux(const _DIZA_FRMAE_INFO& frame);
  bool TakeOutput();
  void Release();

  std::vector<uint8_t> header_;
  uint32_t video_codec_ = 0, audio_codec_ = 0;
  bool target_set_ = false;
  bool keep_audio_ = false;
  bool running_ = false;
  std::string path_, side_path_;
  FILE* out_ = nullptr;
  FILE* side_ = nullptr;
  void* demux_ = nullptr;
  void* mux_ = nullptr;
  bool key_seen_ = false;
  bool write_failed_ = false;
  uint64_t video_frames_ = 0, audio_frames_ = 0;
};

}  // namespace fc

#endif  // QV_FC_SRC_FC_RECORDER_H_
