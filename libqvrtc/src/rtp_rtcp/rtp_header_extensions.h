// Value formats of the header extensions: one descriptor type per kind, with
// its URI and, for the kinds this system reads or writes, the size of the
// value and its Parse/Write. Parse takes a view of exactly one element's
// value; Write a view that the packet reserved with ValueSize.
//
//   packet.set_extension<AudioLevel>(false, 42);
//   bool voice; uint8_t level;
//   if (packet.get_extension<AudioLevel>(&voice, &level)) ...
#ifndef LIBQVRTC_SRC_RTP_RTCP_RTP_HEADER_EXTENSIONS_H_
#define LIBQVRTC_SRC_RTP_RTCP_RTP_HEADER_EXTENSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/common/array_view.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extension_map.h"

namespace qvrtc {

// Clockwise rotation of a video frame, in degrees.
enum VideoRotation : int {
  kVideoRotation_0 = 0,
  kVideoRotation_90 = 90,
  kVideoRotation_180 = 180,
  kVideoRotation_270 = 270,
};

// Registered nowhere; known so that the kind table is complete.
class TransmissionOffset {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionTransmissionTimeOffset;
  static constexpr char kUri[] = "urn:ietf:params:rtp-hdrext:toffset";
};

// Client-to-mixer audio level (RFC 6464): a voice-activity flag and the level
// in -dBov, 0 (loudest) to 127.
class AudioLevel {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAudioLevel;
  static constexpr char kUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

  static constexpr size_t ValueSize(bool /*voice_activity*/, int /*audio_level*/) { return 1; }
  static bool Parse(ArrayView<const uint8_t> data, bool* voice_activity, uint8_t* audio_level);
  // The level must be at most 127 (a 7-bit field).
  static bool Write(ArrayView<uint8_t> data, bool voice_activity, int audio_level);
};

// Registered in every packet (id 3) but never read or written here.
class AbsoluteSendTime {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAbsoluteSendTime;
  static constexpr char kUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
};

// Coordination of video orientation (3GPP): only the rotation bits are used;
// the camera and flip bits are ignored on reading and written as 0.
class VideoOrientation {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoRotation;
  static constexpr char kUri[] = "urn:3gpp:video-orientation";

  static constexpr size_t ValueSize(VideoRotation /*rotation*/) { return 1; }
  static bool Parse(ArrayView<const uint8_t> data, VideoRotation* rotation);
  // A rotation other than 90, 180 or 270 is written as 0.
  static bool Write(ArrayView<uint8_t> data, VideoRotation rotation);
};

// Transport-wide sequence number that congestion control stamps on every sent
// packet: 16 bits, big-endian.
class TransportSequenceNumber {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionTransportSequenceNumber;
  static constexpr char kUri[] =
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

  static constexpr size_t ValueSize(uint16_t /*transport_sequence_number*/) { return 2; }
  static bool Parse(ArrayView<const uint8_t> data, uint16_t* transport_sequence_number);
  static bool Write(ArrayView<uint8_t> data, uint16_t transport_sequence_number);
};

class PlayoutDelayLimits {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionPlayoutDelay;
  static constexpr char kUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
};

class VideoContentTypeExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoContentType;
  static constexpr char kUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type";
};

class FrameMarkingExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionFrameMarking;
  static constexpr char kUri[] = "http://tools.ietf.org/html/draft-ietf-avtext-framemarking-07";
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTP_RTCP_RTP_HEADER_EXTENSIONS_H_
