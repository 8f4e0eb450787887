/*
 * Builds RTP packets from encoded frames, reusing one buffer per packer, so a packet must be
 * consumed or copied before the next one is built. The video path splits an access unit at its
 * start codes, sends a small NAL unit whole and a large one in fragments, and passes each packet
 * through packet_ready to the output callback. The audio paths make one packet per call and return
 * a pointer into the buffer. They take the caller's time stamp for the first frame and afterwards
 * advance by a fixed step, so later input time stamps do not reach the packets.
 */
#include "libmox/src/mox_rtp_packers.h"

#include <string.h>

#include <algorithm>

#include "libmox/src/mox_log.h"
#include "libqvrtc/src/common/byte_io.h"

namespace {

constexpr size_t kRtpHeader = 12;
constexpr size_t kExtension = 8;  // one-byte form, one word of elements
constexpr uint8_t kVersion = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAacPayloadType = 104;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kRotationId = 4;
constexpr uint8_t kAudioLevelId = 2;
constexpr size_t kAdtsHeader = 7;
constexpr size_t kAuSection = 4;  // AU-headers-length and one AU header
// Less its 7 ADTS bytes and with the largest head of 24 bytes, such a frame makes a packet of 1411
// bytes, inside the 1440-byte buffer.
constexpr size_t kMaxAacFrame = 1394;
constexpr uint32_t kOpusStep = 960;

using qvrtc::ByteWriter;

void WriteHeader(uint8_t* p, uint8_t first, uint8_t second, uint16_t sequence, uint32_t timestamp,
                 uint32_t ssrc) {
  p[0] = first;
  p[1] = second;
  ByteWriter<uint16_t>::WriteBigEndian(p + 2, sequence);
  ByteWriter<uint32_t>::WriteBigEndian(p + 4, timestamp);
  ByteWriter<uint32_t>::WriteBigEndian(p + 8, ssrc);
}

// RFC 5285 one-byte form: BE DE, one word, one element with one data byte.
void WriteExtension(uint8_t* p, uint8_t id, uint8_t value) {
  // The low four bits of the element's first byte hold its data length minus one, here 0. The two
  // last zeros fill the word. Rotation 90 gives BE DE 00 01 40 01 00 00.
  const uint8_t extension[kExtension] = {0xBE,  0xDE, 0x00, 0x01, static_cast<uint8_t>(id << 4),
                                         value, 0x00, 0x00};
  memcpy(p, extension, sizeof(extension));
}

// Where the next 00 00 01 at or after `from` begins, or `length`.
size_t NextStartCode(const uint8_t* data, size_t from, size_t length) {
  // Looks for the 01 byte and then checks the two bytes before it. Starting at from + 2 keeps
  // those two reads at or after `from`. In 65 88 00 00 01 with `from` 0, the 01 is found at 4 and
  // 2 is returned.
  for (size_t i = from + 2; i < length;) {
    const auto* one = static_cast<const uint8_t*>(memchr(data + i, 1, length - i));
    if (one == nullptr) break;
    i = static_cast<size_t>(one - data);
    if (data[i - 1] == 0 && data[i - 2] == 0) return i - 2;
    ++i;
  }
  return length;
}

// The low five bits are the NAL unit type: 0x41 gives 1, a non-IDR slice, and 0x65 gives 5, an IDR
// slice.
bool IsSlice(uint8_t nal_header) {
  const int type = nal_header & 0x1F;
  return type == 1 || type == 5;
}

// Where the access unit's last slice NAL unit begins (behind its start code),
// or `length` when it holds none. Searched from the end: the last slice is
// nearly always the last unit, and a unit's own bytes hold no 00 00 01.
size_t LastSliceStart(const uint8_t* data, size_t length) {
  // Stopping at 3 keeps data[one - 2] inside the buffer. The i < length test comes before data[i]
  // is read, because a start code at the very end has no NAL header behind it.
  for (size_t i = length; i >= 3; --i) {
    const size_t one = i - 1;
    if (data[one] == 1 && data[one - 1] == 0 && data[one - 2] == 0 && i < length &&
        IsSlice(data[i])) {
      return i;
    }
  }
  return length;
}

}  // namespace

H264RtpCode::H264RtpCode(uint32_t ssrc) {
  // The SSRC is written once, here. Later steps change the flags, payload type, sequence and time
  // stamp bytes and leave bytes 8 to 11 as they are.
  WriteHeader(m_packet, kVersion, kVideoPayloadType, m_sequence, 0, ssrc);
}

void H264RtpCode::SetOutput(Output output, void* user) {
  m_output = output;
  m_user = user;
}

int H264RtpCode::check_start_code(const uint8_t* p, size_t n) {
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

int H264RtpCode::input_frame(const uint8_t* data, size_t length, uint32_t rtp_timestamp,
                             int rotation) {
  // One write serves the whole access unit: its packets share this time stamp.
  ByteWriter<uint32_t>::WriteBigEndian(m_packet + 4, rtp_timestamp);
  // The marker goes on the access unit's last slice only, so that the slices
  // of a many-slice picture travel as one frame.
  const size_t last_slice = LastSliceStart(data, length);
  size_t at = 0;
  while (at < length) {
    const int start = check_start_code(data + at, length - at);
    // Reached with a nonzero result just at the front of the data, or never again while units end
    // at start codes; empty data skips the loop and returns 0.
    if (start == 0) return 1;
    at += start;
    // The unit runs to the next 3- or 4-byte start code (a 4-byte one is a
    // zero byte before a 3-byte one) or to the end.
    size_t end = NextStartCode(data, at, length);
    // Gives the extra zero back to the next start code. In 00 00 00 01 67 42 00 00 00 01 68 the
    // search from 4 returns 7; byte 6 is zero, so the unit is bytes 4 and 5 and the next pass
    // begins at 6. The end < length test keeps a final zero of the data in its unit.
    if (end < length && end > at && data[end - 1] == 0) --end;
    // Back-to-back start codes hold no unit: nothing to send.
    if (end > at) input_nalu(data + at, end - at, rotation, at == last_slice);
    at = end;
  }
  return 0;
}

// Needs at least one byte, which input_frame ensures: fragment_nal reads nal[0] and subtracts 1
// from the length.
void H264RtpCode::input_nalu(const uint8_t* nal, size_t length, int rotation, bool marker) {
  size_t header = kRtpHeader;
  if (rotation != 0) {
    m_packet[0] |= kExtensionBit;
    WriteExtension(m_packet + kRtpHeader, kRotationId, static_cast<uint8_t>(rotation / 90));
    header += kExtension;
  } else {
    // The buffer still holds the previous unit's first byte, so the bit must be cleared as well as
    // set.
    m_packet[0] &= static_cast<uint8_t>(~kExtensionBit);
  }
  // The limit is 1104 bytes of NAL unit without the rotation extension and 1096 with it.
  if (header + length <= kMoxVideoPacketSize) {
    single_nal(nal, length, header, marker);
  } else {
    fragment_nal(nal, length, header, marker);
  }
}

void H264RtpCode::single_nal(const uint8_t* nal, size_t length, size_t header, bool marker) {
  m_packet[1] = kVideoPayloadType | (marker ? kMarker : 0);
  memcpy(m_packet + header, nal, length);
  packet_ready(header + length);
}

void H264RtpCode::fragment_nal(const uint8_t* nal, size_t length, size_t header, bool marker) {
  // Two bytes of FU indicator and header: every full packet is 1116 bytes.
  const size_t per_packet = kMoxVideoPacketSize - 2 - header;
  const uint8_t type = nal[0] & 0x1F;
  // The NAL header byte is not sent as such: its top three bits go here and its type into the FU
  // header. 0x65 becomes 0x7C, followed by 0x85 in the first fragment.
  m_packet[header] = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
  const uint8_t* body = nal + 1;
  size_t left = length - 1;
  uint8_t flags = kFuStart;
  // Strictly greater, so the last packet always has something to carry. A 3000-byte unit without
  // extension has 2999 body bytes, sent as 1102, 1102 and 795. A unit that came here is too long
  // for one fragment, so the start and end flags never share a packet.
  while (left > per_packet) {
    m_packet[1] = kVideoPayloadType;
    m_packet[header + 1] = flags | type;
    memcpy(m_packet + header + 2, body, per_packet);
    packet_ready(header + 2 + per_packet);
    body += per_packet;
    left -= per_packet;
    flags = 0;
  }
  m_packet[1] = kVideoPayloadType | (marker ? kMarker : 0);
  m_packet[header + 1] = flags | kFuEnd | type;
  memcpy(m_packet + header + 2, body, left);
  packet_ready(header + 2 + left);
}

size_t H264RtpCode::padding(size_t length) {
  // The last padding byte holds the padding count, itself included: length 1113 gets 00 00 03 and
  // becomes 1116, while 1112 gets none.
  const size_t pad = (4 - length % 4) % 4;
  if (pad == 0) {
    m_packet[0] &= static_cast<uint8_t>(~kPaddingBit);
    return length;
  }
  m_packet[0] |= kPaddingBit;
  memset(m_packet + length, 0, pad - 1);
  m_packet[length + pad - 1] = static_cast<uint8_t>(pad);
  return length + pad;
}

void H264RtpCode::packet_ready(size_t length) {
  // Counts up for every packet, even with no output set, and wraps from 65535 to 0; starting at
  // 65500, that happens after 36 packets.
  ByteWriter<uint16_t>::WriteBigEndian(m_packet + 2, m_sequence++);
  // The largest packet, 1116 bytes, is a multiple of 4: padding stays inside.
  const size_t padded = padding(length);
  if (m_output != nullptr) m_output(m_packet, static_cast<unsigned>(padded), m_user);
}

CAudioRtpPacket::CAudioRtpPacket(MOX_AUDIO_RTP_TYPE type)
    : m_payloadType(static_cast<uint8_t>(type)) {
  WriteHeader(m_packet, kVersion, m_payloadType, 0, 0, kMoxVideoSsrc);
}

int CAudioRtpPacket::ProcessG711(uint8_t payload_type, uint32_t timestamp, const uint8_t* data,
                                 unsigned length, unsigned char** out, unsigned& out_length) {
  // Checked before the sequence and time stamp move, so a refused block leaves no gap. The largest
  // block is 1428 bytes.
  if (kRtpHeader + length > kMoxAudioPacketSize) {
    MOX_LOGE("G.711 block of %u bytes does not fit a packet", length);
    return -1;
  }
  m_payloadType = payload_type;
  // With the default step a first time stamp of 1000 is followed by 1160 and 1320, whatever the
  // caller passes.
  m_timestamp = m_started ? m_timestamp + m_uG711Step : timestamp;
  m_started = true;
  WriteHeader(m_packet, kVersion, payload_type, m_sequence++, m_timestamp, kMoxVideoSsrc);
  if (length > 0) memcpy(m_packet + kRtpHeader, data, length);
  *out = m_packet;
  out_length = static_cast<unsigned>(kRtpHeader + length);
  return 0;
}

int CAudioRtpPacket::ProcessG711UData(uint32_t timestamp, const uint8_t* data, unsigned length,
                                      unsigned char** out, unsigned& out_length) {
  return ProcessG711(MOX_AUDIO_RTP_G711U, timestamp, data, length, out, out_length);
}

int CAudioRtpPacket::ProcessG711AData(uint32_t timestamp, const uint8_t* data, unsigned length,
                                      unsigned char** out, unsigned& out_length) {
  return ProcessG711(MOX_AUDIO_RTP_G711A, timestamp, data, length, out, out_length);
}

int CAudioRtpPacket::ProcessOpusData(const SMoxInputAudioData& frame, unsigned char** out,
                                     unsigned& out_length) {
  // Just the low 8 bits of the level are used, and 0 means that no extension is written.
  const uint8_t level = static_cast<uint8_t>(frame.m_uAudioLevel);
  const size_t header = kRtpHeader + (level != 0 ? kExtension : 0);
  if (header + frame.m_uLength > kMoxAudioPacketSize) {
    MOX_LOGE("Opus frame of %u bytes does not fit a packet", frame.m_uLength);
    return -1;
  }
  m_payloadType = MOX_AUDIO_RTP_OPUS;
  // A first input of 100 gives 4800, then 5760 and 6720. The counters are shared with the G.711
  // calls on the same object.
  m_timestamp = m_started ? m_timestamp + kOpusStep : frame.m_uTimeStamp * 48;
  m_started = true;
  MOX_LOGD("ProcessOpusData frameTimeStamp:%d, Len:%d", frame.m_uTimeStamp, frame.m_uLength);
  WriteHeader(m_packet, kVersion | (level != 0 ? kExtensionBit : 0), MOX_AUDIO_RTP_OPUS | kMarker,
              m_sequence++, m_timestamp, kMoxVideoSsrc);
  if (level != 0) WriteExtension(m_packet + kRtpHeader, kAudioLevelId, level);
  if (frame.m_uLength > 0) memcpy(m_packet + header, frame.m_pData, frame.m_uLength);
  *out = m_packet;
  out_length = static_cast<unsigned>(header + frame.m_uLength);
  return 0;
}

CMoxAacRtpPacket::CMoxAacRtpPacket() {
  WriteHeader(m_packet, kVersion, kAacPayloadType | kMarker, 0, 0, kMoxAacSsrc);
}

// Leaves m_sequence as it is; ProcessAudioAacFrame advances it once the packet is complete.
// `length` is the frame without its ADTS header.
size_t CMoxAacRtpPacket::RtpPacketAacFrame(uint32_t timestamp, uint8_t level, size_t length) {
  size_t header = kRtpHeader;
  WriteHeader(m_packet, kVersion | (level != 0 ? kExtensionBit : 0), kAacPayloadType | kMarker,
              m_sequence, timestamp, kMoxAacSsrc);
  if (level != 0) {
    WriteExtension(m_packet + kRtpHeader, kAudioLevelId, level);
    header += kExtension;
  }
  // 16 bits of AU headers: one, with a 13-bit size and a 3-bit index of 0.
  const uint8_t au[kAuSection] = {0x00, 0x10, static_cast<uint8_t>(length >> 5),
                                  static_cast<uint8_t>(length << 3)};
  memcpy(m_packet + header, au, sizeof(au));
  return header + kAuSection;
}

int CMoxAacRtpPacket::ProcessAudioAacFrame(const SMoxInputAudioData& frame, unsigned char** out,
                                           unsigned& out_length, eMoxQosType qos) {
  // A frame of exactly 7 bytes passes and makes a packet with an empty body.
  if (frame.m_pData == nullptr || frame.m_uLength < kAdtsHeader || frame.m_uLength > kMaxAacFrame) {
    MOX_LOGE("AAC frame of %u bytes refused", frame.m_uLength);
    return -1;
  }
  const uint8_t level = static_cast<uint8_t>(frame.m_uAudioLevel);
  const size_t body = frame.m_uLength - kAdtsHeader;
  // A first input of 100 gives 1600, then 2624 with the default interval.
  m_timestamp = m_started ? m_timestamp + uAFrameInterval : frame.m_uTimeStamp * 16;
  m_started = true;
  MOX_LOGD("ProcessAudioAacFrame QosType:%d,frameTimeStamp:%d,audioLevel:%d,curRtpSeq:%d", qos,
           frame.m_uTimeStamp, level, m_sequence);
  const size_t header = RtpPacketAacFrame(m_timestamp, level, body);
  if (body > 0) memcpy(m_packet + header, frame.m_pData + kAdtsHeader, body);
  ++m_sequence;
  *out = m_packet;
  out_length = static_cast<unsigned>(header + body);
  return 0;
}
