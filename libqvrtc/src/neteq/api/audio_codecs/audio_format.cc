/*
 * Implements construction, copying and comparison of SdpAudioFormat, whose constructors take the
 * name and parameters by value and move them into the members.
 */
#include "libqvrtc/src/neteq/api/audio_codecs/audio_format.h"

#include <strings.h>

#include <utility>

namespace qvrtc_webrtc {

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels)
    : name(std::move(name)), clockrate_hz(clockrate_hz), num_channels(num_channels) {}

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels,
                               Parameters param)
    : name(std::move(name)),
      clockrate_hz(clockrate_hz),
      num_channels(num_channels),
      parameters(std::move(param)) {}

SdpAudioFormat::SdpAudioFormat(const SdpAudioFormat&) = default;
SdpAudioFormat& SdpAudioFormat::operator=(const SdpAudioFormat&) = default;
SdpAudioFormat::~SdpAudioFormat() = default;

// "opus" and "OPUS" with equal rate, channels and parameters match, while a parameter value of "1"
// against "01" does not. The size test also separates names that differ only after an embedded
// NUL, where strcasecmp() stops.
bool operator==(const SdpAudioFormat& a, const SdpAudioFormat& b) {
  return a.name.size() == b.name.size() && strcasecmp(a.name.c_str(), b.name.c_str()) == 0 &&
         a.clockrate_hz == b.clockrate_hz && a.num_channels == b.num_channels &&
         a.parameters == b.parameters;
}

bool operator!=(const SdpAudioFormat& a, const SdpAudioFormat& b) { return !(a == b); }

}  // namespace qvrtc_webrtc
