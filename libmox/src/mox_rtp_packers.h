// RTP packers of the local frames: H.264 (single NAL unit or FU-A),
// G.711 and Opus, AAC (RFC 3640 AU headers). Each builds its packets in one
// fixed buffer of its own and hands them out without allocating; the callee
// copies what it keeps. A packer is used by one thread at a time.
#ifndef LIBMOX_SRC_MOX_RTP_PACKERS_H_
#define LIBMOX_SRC_MOX_RTP_PACKERS_H_

#include <stddef.h>
#include <stdint.h>

#include "libmox/src/mox_qos_type.h"
#include "mox_client.h"

inline constexpr uint32_t kMoxVideoSsrc = 0x11223344;
inline constexpr uint32_t kMoxAacSsrc = 0x22334455;
// The RTC runtime takes no larger packet.
inline constexpr size_t kMoxMaxRtpPacket = 1500;
// Every full video packet is this long; a NAL unit that fits is sent whole.
inline constexpr size_t kMoxVideoPacketSize = 1116;
// The audio packers' packet buffer.
inline constexpr size_t kMoxAudioPacketSize = 1440;

class H264RtpCode {
 public:
  using Output = void (*)(unsigned char* packet, unsigned length, void* user);

  explicit H264RtpCode(uint32_t ssrc = kMoxVideoSsrc);
  void SetOutput(Output output, void* user);

  // Packs one access unit: 0, or 1 when the data (or what follows a NAL
  // unit) does not begin with a start code; what was packed before that was
  // sent. `rotation` in degrees adds the rotation extension when not 0.
  int input_frame(const uint8_t* data, size_t length, uint32_t rtp_timestamp, int rotation);
  // 4 for 00 00 00 01, 3 for 00 00 01, else 0.
  static int check_start_code(const uint8_t* p, size_t n);

 private:
  // `marker`: the unit is the access unit's last slice; its last packet
  // carries the RTP marker.
  void input_nalu(const uint8_t* nal, size_t length, int rotation, bool marker);
  void single_nal(const uint8_t* nal, size_t length, size_t header, bool marker);
  void fragment_nal(const uint8_t* nal, size_t length, size_t header, bool marker);
  void packet_ready(size_t length);
  // Pads the packet to a multiple of 4 bytes; the new length.
  size_t padding(size_t length);

  uint8_t m_packet[kMoxVideoPacketSize];
  uint16_t m_sequence = 65500;
  Output m_output = nullptr;
  void* m_user = nullptr;
};

enum MOX_AUDIO_RTP_TYPE {
  MOX_AUDIO_RTP_G711U = 0,
  MOX_AUDIO_RTP_G711A = 8,
  MOX_AUDIO_RTP_OPUS = 105,
};

// G.711 and Opus. Each call returns 0 with `out` pointing at the packet
// (valid until the next call), or -1 for a frame whose packet would not fit
// the buffer (nothing is advanced).
class CAudioRtpPacket {
 public:
  explicit CAudioRtpPacket(MOX_AUDIO_RTP_TYPE type = MOX_AUDIO_RTP_G711U);

  int ProcessG711UData(uint32_t timestamp, const uint8_t* data, unsigned length,
                       unsigned char** out, unsigned& out_length);
  int ProcessG711AData(uint32_t timestamp, const uint8_t* data, unsigned length,
                       unsigned char** out, unsigned& out_length);
  int ProcessOpusData(const SMoxInputAudioData& frame, unsigned char** out, unsigned& out_length);

  // RTP time stamp step of one G.711 block.
  uint32_t m_uG711Step = 160;

 private:
  int ProcessG711(uint8_t payload_type, uint32_t timestamp, const uint8_t* data, unsigned length,
                  unsigned char** out, unsigned& out_length);

  uint8_t m_packet[kMoxAudioPacketSize];
  uint8_t m_payloadType;
  uint16_t m_sequence = 0;
  uint32_t m_timestamp = 0;
  bool m_started = false;
};

class CMoxAacRtpPacket {
 public:
  CMoxAacRtpPacket();

  // One ADTS frame (7-byte header, no CRC): 0 with `out` pointing at the
  // packet, or -1 for a frame shorter than 7 or longer than 1394 bytes.
  int ProcessAudioAacFrame(const SMoxInputAudioData& frame, unsigned char** out,
                           unsigned& out_length, eMoxQosType qos);
  // Writes the RTP header for a frame of `length` bytes behind the head; the
  // header area's size (16, or 24 with the level extension).
  size_t RtpPacketAacFrame(uint32_t timestamp, uint8_t level, size_t length);

  // RTP time stamp step of one frame.
  uint32_t uAFrameInterval = 1024;

 private:
  uint8_t m_packet[kMoxAudioPacketSize];
  uint16_t m_sequence = 0;
  uint32_t m_timestamp = 0;
  bool m_started = false;
};

#endif  // LIBMOX_SRC_MOX_RTP_PACKERS_H_
