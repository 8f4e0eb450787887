/*
 * Sorts the input of one local stream by its stream type and sends it down one of three paths:
 * encoded video to the H.264 packer, encoded audio to the packer chosen by sAudioFormat, and
 * ready-made RTP or stream headers straight through. The paths meet in Output, which calls the
 * callback given to Init with the client id, role and transfer type. Init therefore has to come
 * before any input, and SetAudioInfo may then refine the audio format and timestamp steps.
 */
#include "libmox/src/mox_sys_tsm.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "libmox/src/mox_log.h"

namespace {

constexpr size_t kHeaderAudioCodec = 12;

// Returns 0 for an unknown codec; no packer format has that value, so callers can take it as "keep
// the current format".
uint16_t FormatOfCodec(uint16_t codec) {
  switch (codec) {
    case 0x2001:
      return kMoxAudioAac;
    case 0x3002:
      return kMoxAudioOpus;
    case 0x7110:
      return kMoxAudioG711U;
    case 0x7111:
      return kMoxAudioG711A;
    default:
      return 0;
  }
}

// These types carry encoded frames that still need packing; the matching Rtp types below are
// already packets and skip the packers.
bool IsVideo(uint32_t type) {
  return type == MOX_CLIENT_STREAM_VIDEO || type == MOX_CLIENT_STREAM_SHARE_VIDEO ||
         type == MOX_CLIENT_STREAM_SMALL_VIDEO;
}

bool IsVideoRtp(uint32_t type) {
  return type == MOX_CLIENT_STREAM_VIDEO_RTP || type == MOX_CLIENT_STREAM_SHARE_VIDEO_RTP ||
         type == MOX_CLIENT_STREAM_SMALL_VIDEO_RTP;
}

bool IsAudio(uint32_t type) {
  return type == MOX_CLIENT_STREAM_AUDIO || type == MOX_CLIENT_STREAM_SHARE_AUDIO;
}

bool IsAudioRtp(uint32_t type) {
  return type == MOX_CLIENT_STREAM_AUDIO_RTP || type == MOX_CLIENT_STREAM_SHARE_AUDIO_RTP;
}

}  // namespace

CMoxSysTsm::CMoxSysTsm(void* manager) : m_pManager(manager) {
  // The packer keeps this object's address for its callbacks, so the object must stay where it was
  // built.
  m_oVideoRtpCode.SetOutput(&CMoxSysTsm::OutputCallbackOf, this);
}

int CMoxSysTsm::Init(const uint8_t* header, unsigned length, uint8_t mode, OutputCallback callback,
                     unsigned role, unsigned transfer_type) {
  if (m_bInit) return 1;
  m_bInit = true;
  m_szOnlyTalk = mode;
  m_pCallback = callback;
  m_uStreamRole = role;
  m_uTransferType = transfer_type;
  // At most 40 bytes are copied. A shorter or null header leaves the remaining bytes zero, and a
  // zero codec maps to no format.
  if (header != nullptr) memcpy(m_szHeader, header, std::min<size_t>(length, kMoxMediaHeaderSize));
  const uint16_t codec =
      static_cast<uint16_t>(m_szHeader[kHeaderAudioCodec] | m_szHeader[kHeaderAudioCodec + 1] << 8);
  // An unknown codec leaves the format as it was, AAC by default. Header bytes 01 20 read as
  // 0x2001, which also selects AAC.
  if (const uint16_t format = FormatOfCodec(codec); format != 0) sAudioFormat = format;
  MOX_LOGI("CMoxSysTsm::Init header_audio_format:%x, audioFormat:%d", codec, sAudioFormat);
  return 1;
}

uint16_t CMoxSysTsm::HeaderAudioFormat() const {
  return FormatOfCodec(static_cast<uint16_t>(m_szHeader[kHeaderAudioCodec] |
                                             m_szHeader[kHeaderAudioCodec + 1] << 8));
}

void CMoxSysTsm::SetAudioInfo(std::shared_ptr<Audio_Info>& info) {
  if (m_szOnlyTalk == 1) {
    // Returning here keeps the previous format and steps in force.
    if (info == nullptr || info->sAudioFormat == 0) {
      MOX_LOGE("audio_format is invalid audio_format:%d", info ? info->sAudioFormat : 0);
      return;
    }
    sAudioFormat = info->sAudioFormat;
    // Samples per frame, used as the RTP timestamp step: 48000 Hz with 20 ms frames gives 960. The
    // product is taken in 64 bits because two large 32-bit values would wrap, and the result is
    // capped before it is narrowed.
    const uint64_t step = uint64_t{info->uAudioSamplesrate} * info->uAFrameInterval / 1000;
    uAFrameInterval =
        static_cast<uint32_t>(std::min<uint64_t>(step, std::numeric_limits<uint32_t>::max()));
    // Both packers hold their own copy of the step, so it has to be passed on whenever it changes.
    m_oAacRtpPacket.uAFrameInterval = uAFrameInterval;
    m_oAudioRtpPacket.m_uG711Step = uAFrameInterval;
  } else if (const uint16_t format = HeaderAudioFormat(); format != 0) {
    sAudioFormat = format;
  } else {
    MOX_LOGE("audio_format is invalid audio_format:%d", format);
  }
  MOX_LOGI(
      "SetAudioInfo m_szOnlyTalk:%d pMoxAudioInfo.sAudioFormat:%d sAudioFormat:%d "
      "uAFrameInterval:%d m_oAacRtpPacket.uAFrameInterval:%d",
      m_szOnlyTalk, info ? info->sAudioFormat : 0, sAudioFormat, uAFrameInterval,
      m_oAacRtpPacket.uAFrameInterval);
}

// The video packer calls this for its packets, so one input frame may lead to several Output calls
// before input_frame returns.
void CMoxSysTsm::OutputCallbackOf(unsigned char* packet, unsigned length, void* user) {
  static_cast<CMoxSysTsm*>(user)->Output(packet, length, kMoxPackedVideo);
}

void CMoxSysTsm::Output(unsigned char* packet, unsigned length, int data_type) {
  // Without a manager or callback the packet is dropped silently, and the input methods still
  // report success.
  if (m_pManager == nullptr || m_pCallback == nullptr) return;
  m_pCallback(packet, length, data_type, m_uClientId, m_uStreamRole, m_uTransferType, m_pManager);
}

int CMoxSysTsm::PassThrough(const uint8_t* data, unsigned length, int data_type) {
  if (data == nullptr && length > 0) return -1;
  // The runtime takes RTP packets of at most 1500 bytes; the header is not one.
  if (data_type != kMoxPackedHeader && length > kMoxMaxRtpPacket) {
    MOX_LOGE("RTP packet of %u bytes refused", length);
    return -1;
  }
  Output(const_cast<uint8_t*>(data), length, data_type);
  return 0;
}

int CMoxSysTsm::PackVideo(const uint8_t* data, unsigned length, uint32_t timestamp_ms,
                          int rotation) {
  // A null frame of zero length counts as nothing to do, while null with a length is an error.
  if (data == nullptr) return length == 0 ? 0 : -1;
  // Converts milliseconds to the 90 kHz RTP video clock: 40 ms becomes 3600. The product wraps
  // after about 13 hours, which suits RTP timestamps, as they count modulo 2^32.
  return m_oVideoRtpCode.input_frame(data, length, timestamp_ms * 90, rotation);
}

int CMoxSysTsm::InputVideoData(const SMoxInputVideoData& frame) {
  const uint32_t type = frame.m_eStreamType;
  if (IsVideo(type)) {
    const int result =
        PackVideo(frame.m_pData, frame.m_uLength, frame.m_uTimeStamp, frame.m_iRotation);
    if (result != 0) MOX_LOGE("Client InputData is invalid");
    return result;
  }
  if (IsVideoRtp(type)) return PassThrough(frame.m_pData, frame.m_uLength, kMoxPackedVideo);
  if (type == MOX_CLIENT_STREAM_HEADER) {
    return PassThrough(frame.m_pData, frame.m_uLength, kMoxPackedHeader);
  }
  // Types that this entry point doesn't handle, audio among them, are ignored and reported as
  // success.
  return 0;
}

int CMoxSysTsm::InputData(const uint8_t* data, unsigned length, uint32_t timestamp,
                          MOX_CLIENT_STREAM_TYPE type) {
  if (IsVideo(type)) {
    // This overload has no rotation argument, so the frame is packed with rotation 0.
    const int result = PackVideo(data, length, timestamp, 0);
    if (result != 0) MOX_LOGE("Client InputData is invalid iRet:%d", result);
    return result;
  }
  if (IsAudio(type)) return TtsInputData(data, length, timestamp);
  if (IsVideoRtp(type)) return PassThrough(data, length, kMoxPackedVideo);
  if (IsAudioRtp(type)) return PassThrough(data, length, kMoxPackedAudio);
  if (type == MOX_CLIENT_STREAM_HEADER) return PassThrough(data, length, kMoxPackedHeader);
  return 0;
}

int CMoxSysTsm::InputData(const SMoxInputAudioData& frame) {
  const uint32_t type = frame.m_eStreamType;
  if (IsAudio(type)) return TtsInputData(frame);
  if (IsAudioRtp(type)) return PassThrough(frame.m_pData, frame.m_uLength, kMoxPackedAudio);
  if (type == MOX_CLIENT_STREAM_HEADER) {
    return PassThrough(frame.m_pData, frame.m_uLength, kMoxPackedHeader);
  }
  return 0;
}

// Wraps the raw arguments in a frame so that both audio entry points share one packing path; only
// these three fields are set from the caller's values.
int CMoxSysTsm::TtsInputData(const uint8_t* data, unsigned length, uint32_t timestamp) {
  SMoxInputAudioData frame{};
  frame.m_pData = const_cast<uint8_t*>(data);
  frame.m_uLength = length;
  frame.m_uTimeStamp = timestamp;
  return TtsInputData(frame);
}

int CMoxSysTsm::TtsInputData(const SMoxInputAudioData& frame) {
  if (frame.m_pData == nullptr && frame.m_uLength > 0) return -1;
  unsigned char* packet = nullptr;
  unsigned length = 0;
  int result;
  // The stream's own format decides, not anything in the frame, so a wrong format here sends the
  // data to the wrong packer.
  switch (sAudioFormat) {
    case kMoxAudioG711U:
      result = m_oAudioRtpPacket.ProcessG711UData(frame.m_uTimeStamp, frame.m_pData,
                                                  frame.m_uLength, &packet, length);
      break;
    case kMoxAudioG711A:
      result = m_oAudioRtpPacket.ProcessG711AData(frame.m_uTimeStamp, frame.m_pData,
                                                  frame.m_uLength, &packet, length);
      break;
    case kMoxAudioOpus:
      result = m_oAudioRtpPacket.ProcessOpusData(frame, &packet, length);
      break;
    case kMoxAudioAac:
      result = m_oAacRtpPacket.ProcessAudioAacFrame(frame, &packet, length, MOX_QOS_TYPE_QVRTC);
      break;
    default:
      MOX_LOGE("sAudioFormat:%d is invalid", sAudioFormat);
      return -1;
  }
  // A packer's non-zero result goes back to the caller unchanged, and no packet is sent.
  if (result != 0) return result;
  Output(packet, length, kMoxPackedAudio);
  return 0;
}
