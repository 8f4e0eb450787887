/*
 * Converts the values of header extensions to and from their wire bytes. Parse answers false for a
 * received value of the wrong size and leaves its outputs alone, while Write treats a wrong size
 * as a broken contract, since its view was reserved with ValueSize.
 */
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"

#include "libqvrtc/src/common/byte_io.h"
#include "qvutils/check.h"

namespace qvrtc {
namespace {
constexpr char kFile[] = "libqvrtc/src/rtp_rtcp/rtp_header_extensions";
}  // namespace

bool AudioLevel::Parse(ArrayView<const uint8_t> data, bool* voice_activity, uint8_t* audio_level) {
  if (data.size() != 1) return false;
  *voice_activity = (data[0] & 0x80) != 0;
  *audio_level = data[0] & 0x7F;
  return true;
}

bool AudioLevel::Write(ArrayView<uint8_t> data, bool voice_activity, int audio_level) {
  QV_CHECK(data.size() == 1, kFile);
  QV_CHECK(audio_level <= 0x7f, kFile);
  // The flag takes the top bit and the level the other seven: true with 42 gives 0x80 | 0x2A, or
  // 0xAA. A level above 0x7F would spill into the flag.
  data[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0x00) | audio_level);
  return true;
}

bool VideoOrientation::Parse(ArrayView<const uint8_t> data, VideoRotation* rotation) {
  if (data.size() != 1) return false;
  // Indexed by the two rotation bits, so the mask keeps the index within the four entries: 0x0A &
  // 0x03 is 2, which means 180 degrees.
  static constexpr VideoRotation kRotations[] = {kVideoRotation_0, kVideoRotation_90,
                                                 kVideoRotation_180, kVideoRotation_270};
  *rotation = kRotations[data[0] & 0x03];
  return true;
}

bool VideoOrientation::Write(ArrayView<uint8_t> data, VideoRotation rotation) {
  QV_CHECK(data.size() == 1, kFile);
  uint8_t bits = 0;
  // The reverse of the table in Parse; both must change together.
  switch (rotation) {
    case kVideoRotation_90:
      bits = 1;
      break;
    case kVideoRotation_180:
      bits = 2;
      break;
    case kVideoRotation_270:
      bits = 3;
      break;
    default:
      bits = 0;
      break;
  }
  data[0] = bits;
  return true;
}

bool TransportSequenceNumber::Parse(ArrayView<const uint8_t> data,
                                    uint16_t* transport_sequence_number) {
  // ValueSize ignores its argument, so any number gives the fixed size of 2.
  if (data.size() != ValueSize(0)) return false;
  *transport_sequence_number = ByteReader<uint16_t>::ReadBigEndian(data.data());
  return true;
}

bool TransportSequenceNumber::Write(ArrayView<uint8_t> data, uint16_t transport_sequence_number) {
  QV_CHECK(data.size() == ValueSize(transport_sequence_number), kFile);
  ByteWriter<uint16_t>::WriteBigEndian(data.data(), transport_sequence_number);
  return true;
}

}  // namespace qvrtc
