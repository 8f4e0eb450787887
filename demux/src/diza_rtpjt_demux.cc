/*
 * Turns a stream header followed by RTP packets into video and audio frames, at most one per
 * InputData call. The header names the codecs, and their payload types configure the RTP core,
 * which is built once the header has been read. InputData feeds the core and passes its output to
 * Take, which gathers payloads in video_ or audio_ until a marker ends the frame. InputData then
 * stops, so codec_ and timestamp_ still describe that frame when OutputData fetches it. The caller
 * must fetch it before the next InputData, and pass the bytes counted in remain again.
 */
#include "diza_rtpjt_demux.h"

#include <string.h>

#include "diza_engine_memory.h"

namespace {

// Keep this set and the video one in step with CodecTypeToMediaType: a type admitted here but not
// mapped there would get codec 0.
bool IsAudioPayloadType(uint32_t pt) {
  switch (pt) {
    case 2:
    case 6:
    case 7:
    case 8:
    case 17:
    case 19:
    case 23:
    case 26:
      return true;
    default:
      return false;
  }
}

bool IsVideoPayloadType(uint32_t pt) { return pt == 98 || pt == 99 || pt == 101; }

bool IsVideoFrameCodec(uint32_t codec) {
  // The range test depends on the numeric order of the codec constants, so a new constant between
  // these two counts as video.
  return (codec >= DIZA_CODEC_MPEG2 && codec <= DIZA_CODEC_SVAC) || codec == DIZA_CODEC_H264;
}

bool IsAudioFrameCodec(uint32_t codec) {
  switch (codec) {
    case DIZA_CODEC_DVI4:
    case DIZA_CODEC_MPA:
    case DIZA_CODEC_AAC:
    case DIZA_CODEC_AMR_NB:
    case DIZA_CODEC_PCM:
    case DIZA_CODEC_PCM_RTP:
    case DIZA_CODEC_G711U:
    case DIZA_CODEC_G711A:
    case DIZA_CODEC_G7221:
    case DIZA_CODEC_G723:
    case DIZA_CODEC_G726:
    case DIZA_CODEC_G726_1:
    case DIZA_CODEC_G726_2:
    case DIZA_CODEC_G729:
      return true;
    default:
      return false;
  }
}

// The stream header: 4 bytes not looked at, then the media header.
bool ReadStreamHeader(const uint8_t* data, uint32_t length, uint32_t output_type,
                      VEK_MEDIAINFO* header) {
  // The size test must come first: length is unsigned, so with 3 bytes length - 4 would wrap to a
  // huge count.
  if (length < DIZARTPJTDemux::kStreamHeaderSize ||
      !VEKReadMediaHeader(data + 4, length - 4, header)) {
    return false;
  }
  // With DIZA_OUT_NO_KEY_WAIT set, a video format does not count, and the header passes only if it
  // also names an audio format.
  const bool video = header->video_format != 0 && (output_type & DIZA_OUT_NO_KEY_WAIT) == 0;
  return video || header->audio_format != 0;
}

}  // namespace

DIZARTPJTDemux::~DIZARTPJTDemux() { DestoryHandle(); }

uint32_t DIZARTPJTDemux::CodecTypeToPayloadType(uint32_t codec) {
  switch (codec) {
    case DIZA_CODEC_LEGACY_H264:
    case DIZA_CODEC_H264:
      return 98;
    case DIZA_CODEC_H265:
      return 99;
    case DIZA_CODEC_SVAC:
      return 101;
    case DIZA_CODEC_DVI4:
      return 26;
    case DIZA_CODEC_MPA:
      return 17;
    case DIZA_CODEC_AAC:
      return 19;
    case DIZA_CODEC_PCM:
    case DIZA_CODEC_PCM_RTP:
      return 23;
    case DIZA_CODEC_G711U:
      return 7;
    case DIZA_CODEC_G711A:
      return 6;
    case DIZA_CODEC_G7221:
      return 2;
    case DIZA_CODEC_G726:
    case DIZA_CODEC_G726_1:
    case DIZA_CODEC_G726_2:
      return 8;
    default:
      return 0;
  }
}

// Not an exact inverse of CodecTypeToPayloadType, where several codecs share a type:
// DIZA_CODEC_G726 becomes 8, and 8 comes back as DIZA_CODEC_G726_1.
uint32_t DIZARTPJTDemux::CodecTypeToMediaType(uint32_t payload_type) {
  switch (payload_type) {
    case 98:
      return DIZA_CODEC_H264;
    case 99:
      return DIZA_CODEC_H265;
    case 101:
      return DIZA_CODEC_SVAC;
    case 26:
      return DIZA_CODEC_DVI4;
    case 17:
      return DIZA_CODEC_MPA;
    case 19:
      return DIZA_CODEC_AAC;
    case 23:
      return DIZA_CODEC_PCM_RTP;
    case 7:
      return DIZA_CODEC_G711U;
    case 6:
      return DIZA_CODEC_G711A;
    case 2:
      return DIZA_CODEC_G7221;
    case 8:
      return DIZA_CODEC_G726_1;
    default:
      return 0;
  }
}

int32_t DIZARTPJTDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  return SetOutputType(param->output_type);
}

int32_t DIZARTPJTDemux::SetOutputType(uint32_t output_type) {
  // The mask leaves only the bits of 0xDE free: 0x02 is accepted, while 0x20 or 0x100 is refused
  // and the old setting stays.
  if ((output_type & 0xFFFFFF21u) != 0) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZARTPJTDemux::EnableCapacity(uint32_t capability, uint32_t) {
  // The option can only be switched on, and only CreateCore reads it, so it has to be set before
  // the input that builds the core. Other capabilities are accepted without effect.
  if (capability == kCapabilityOption) option_ = true;
  return DIZA_OK;
}

int32_t DIZARTPJTDemux::CreateCore() {
  RTPJT_DEMUX_PARAM p{};
  for (uint32_t codec :
       {static_cast<uint32_t>(header_.video_format), static_cast<uint32_t>(header_.audio_format)}) {
    // A missing codec takes no slot: H.264 with G.711A gives {98, 6}, while G.711A alone gives {6}
    // with a count of 1.
    if (codec != 0) p.payload_types[p.payload_type_count++] = CodecTypeToPayloadType(codec);
  }
  p.variant_2019 = option_ ? 1 : 0;
  const int64_t size = RTPJTDemux_GetMemSize(&p) == RTPJT_DEMUX_OK ? p.memory_size : -1;
  return qv::demux::CreateEngineInMemory(size, &core_memory_, &core_,
                                         [&p](void* memory, void** core) {
                                           p.memory = memory;
                                           return RTPJTDemux_Create(&p, core) == RTPJT_DEMUX_OK;
                                         });
}

int32_t DIZARTPJTDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  // Frames end with their last packet: there is nothing to flush.
  if (data == nullptr || remain == nullptr) return DIZA_E_ARGUMENT;
  uint32_t at = 0;
  if (!header_taken_) {
    if (!ReadStreamHeader(data, length, output_type_, &header_)) {
      // A header still arriving waits; anything else is no JT/T stream of ours.
      if (length < kStreamHeaderSize &&
          (length <= 4 || VEKMayBeginMediaHeader(data + 4, length - 4))) {
        *remain = length;
        // Nothing is consumed, so the caller must come back with these same bytes plus more. Up to
        // 4 bytes hold nothing of the media header and cannot be judged yet.
        return DIZA_E_NEED_DATA;
      }
      *remain = length;
      return DIZA_E_STREAM_HEADER;
    }
    header_taken_ = true;
    at = kStreamHeaderSize;
  }
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) return r;
  }
  // Only finished frames are dropped here; one still waiting for its marker keeps its payloads
  // across calls.
  if (video_ready_) video_.Clear();  // a frame not fetched is overwritten
  if (audio_ready_) audio_.Clear();
  video_ready_ = audio_ready_ = false;
  for (;;) {
    *remain = length - at;
    if (at == length) return DIZA_E_NEED_DATA;
    RTPJT_DEMUX_PROCESS io{data + at, length - at, 0, nullptr};
    const int32_t r = RTPJTDemux_Process(&io, core_);
    if (r < 0) return r;
    // With length 1000, at 100 and 700 bytes remaining, used is 900 - 700 = 200, and at moves to
    // 300.
    const uint32_t used = (length - at) - io.remaining;
    at += used;
    *remain = length - at;
    if (io.output != nullptr) {
      const int32_t t = Take(*io.output);
      if (t != DIZA_OK) return t;
      if (video_ready_ || audio_ready_) return DIZA_OK;
    } else if (used == 0) {
      // The core neither took bytes nor gave a packet, so looping again would never end; the rest
      // stays in remain until more input arrives.
      return DIZA_E_NEED_DATA;
    }
  }
}

int32_t DIZARTPJTDemux::Take(const RTPJT_DEMUX_OUTPUT& out) {
  const bool video = IsVideoPayloadType(out.payload_type);
  if (!video && !IsAudioPayloadType(out.payload_type)) return DIZA_E_UNSUPPORTED;
  codec_ = CodecTypeToMediaType(out.payload_type);
  timestamp_ = out.timestamp_low;
  qv::demux::DizaFrameBuffer& frame = video ? video_ : audio_;
  // A loss condemns the whole frame being gathered, up to its marker. discontinuity_ outlives the
  // dropped frame and is reported with the next video frame handed out.
  if (video && out.loss != 0) {
    video_damaged_ = true;
    discontinuity_ = true;
  }
  if (!frame.Append(out.payload, out.payload_length)) return DIZA_E_MEMORY;
  if (out.marker == 0) return DIZA_OK;
  if (video) {
    if (!IsVideoFrameCodec(codec_)) return DIZA_E_UNSUPPORTED;
    if (video_damaged_) {
      video_.Clear();  // a frame with a hole does not decode
      video_damaged_ = false;
      return DIZA_OK;
    }
    // A marker that ends an empty frame makes nothing ready, and InputData goes on to the next
    // packet.
    video_ready_ = !video_.empty();
  } else {
    if (!IsAudioFrameCodec(codec_)) return DIZA_E_UNSUPPORTED;
    audio_ready_ = !audio_.empty();
  }
  return DIZA_OK;
}

int32_t DIZARTPJTDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (!video_ready_ && !audio_ready_) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  packet->codec = codec_;
  packet->container_time = timestamp_;
  packet->time_stamp = timestamp_;
  if (video_ready_) {
    // The packet borrows the buffer's bytes instead of owning a copy, so it relies on Clear
    // leaving them in place and is valid only until more input or DestoryHandle.
    packet->data = video_.data();
    packet->length = video_.size();
    packet->discontinuity = discontinuity_ ? 1 : 0;
    discontinuity_ = false;
    video_.Clear();
  } else {
    packet->data = audio_.data();
    packet->length = audio_.size();
    // The audio format comes from the stream header, so it stays the same for all frames of the
    // stream.
    packet->stream.audio.channels = header_.audio_channels;
    packet->stream.audio.bits_per_sample = header_.audio_bits_per_sample;
    packet->stream.audio.sample_rate = header_.audio_samplesrate;
    packet->stream.audio.bit_rate = header_.audio_bitrate;
    audio_.Clear();
  }
  video_ready_ = audio_ready_ = false;
  return DIZA_OK;
}

int32_t DIZARTPJTDemux::DestoryHandle() {
  // The core lives inside core_memory_, so its pointer goes first; a null core_ also makes the
  // next InputData build a new core.
  core_ = nullptr;
  core_memory_.reset();
  video_.Free();
  audio_.Free();
  video_ready_ = audio_ready_ = false;
  return DIZA_OK;
}

int32_t DIZARTPJTDemux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
    case 1:
      return DIZA_OK;
    case 2:
      // The header and the core are kept, so input after this reset continues with packets, not
      // with another stream header.
      video_.Clear();
      codec_ = 0;
      timestamp_ = 0;
      video_damaged_ = false;
      video_ready_ = false;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

// The callback is not stored; a video loss shows only as the discontinuity flag in OutputData.
int32_t DIZARTPJTDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZARTPJTDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
