// Description of an audio codec as SDP gives it.
#ifndef QV_NETEQ_API_AUDIO_CODECS_AUDIO_FORMAT_H_
#define QV_NETEQ_API_AUDIO_CODECS_AUDIO_FORMAT_H_

#include <cstddef>
#include <map>
#include <string>

namespace qvrtc_webrtc {

struct SdpAudioFormat {
  using Parameters = std::map<std::string, std::string>;

  SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels);
  SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels, Parameters param);
  SdpAudioFormat(const SdpAudioFormat&);
  SdpAudioFormat& operator=(const SdpAudioFormat&);
  ~SdpAudioFormat();

  std::string name;  // the encoding name: "opus", "PCMU", "PCMA", "AAC"
  int clockrate_hz;
  size_t num_channels;
  Parameters parameters;
};

// Names compare without regard to ASCII letter case; parameters exactly.
bool operator==(const SdpAudioFormat& a, const SdpAudioFormat& b);
bool operator!=(const SdpAudioFormat& a, const SdpAudioFormat& b);

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_API_AUDIO_CODECS_AUDIO_FORMAT_H_
