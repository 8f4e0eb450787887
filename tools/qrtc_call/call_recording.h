// What a client of the engine call received of the other, made into an MP4 once its talk has
// ended: the engine keeps no media of its own for the host, so the recording is made from the
// client's debug dumps (the other's video RTP as it arrived, behind that client's 40-byte
// media header, and the room's mixed PCM) through the conference demo's FC_* recorder.
#ifndef QV_TOOLS_QRTC_CALL_CALL_RECORDING_H_
#define QV_TOOLS_QRTC_CALL_CALL_RECORDING_H_

#include <stdint.h>

#include <string>

namespace qv::tools {

struct CallRecording {
  bool ok = false;
  uint32_t frames = 0;  // video frames demultiplexed into the file
  std::string error;    // why nothing (or a broken file) was written
};

// `dumps`: the client's dump folder (Documents/QVMOXClient of its home); `mix_rate`: the rate
// of the room's mono 16-bit mix. Writes `path`.
CallRecording RecordReceivedCall(const std::string& dumps, const std::string& path,
                                 uint32_t mix_rate);

// Writes the other's video as the client received it (its dump: the 40-byte media header, then
// each RTP packet behind its length as a 4-byte little-endian integer, the .rtps form qvplay
// plays) to `path`; false with the reason.
bool SaveReceivedStream(const std::string& dumps, const std::string& path, std::string* error);

// Copies the client's own sent video (its newest send_<room>_video_<time>.h264 dump, Annex B) to
// `path`; false with the reason.
bool SaveSentVideo(const std::string& dumps, const std::string& path, std::string* error);

// Writes the other's video as the client received it as Annex B H.264, from its first parameter
// set or key picture on (single units, STAP-A and FU-A taken apart), to `path`; false with the
// reason.
bool SaveReceivedVideo(const std::string& dumps, const std::string& path, std::string* error);

}  // namespace qv::tools

#endif  // QV_TOOLS_QRTC_CALL_CALL_RECORDING_H_
