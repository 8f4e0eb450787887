#include "diza_flv_demux.h"

#include <string.h>

#include "byte_order.h"
#include "diza_engine_memory.h"
#include "diza_stream_helpers.h"

namespace {

using qv::demux::Get16;
using qv::demux::Get32;

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kAdts = 7;

bool IsKeyUnit(uint32_t codec, uint8_t header) {
  if (codec == DIZA_CODEC_H265) {
    const uint32_t type = (header >> 1) & 0x3F;
    return type >= 16 && type <= 21;
  }
  return (header & 0x1F) == 5;
}

// The NAL units of a picture tag: the first behind the length field that
// precedes the payload, the others behind their own 4-byte lengths. A
// length that runs past the tag gives the rest of the tag.
template <typename F>
void ForEachUnit(const FLV_DEMUX_OUTPUT& out, F&& f) {
  const uint8_t* p = out.payload;
  const uint32_t n = out.payload_length;
  uint64_t length = Get32(p - 4);
  uint32_t at = 0;
  for (;;) {
    const uint32_t take = length < n - at ? static_cast<uint32_t>(length) : n - at;
    if (take > 0) f(p + at, take);
    at += take;
    if (n - at < 4) return;
    length = Get32(p + at);
    at += 4;
  }
}

}  // namespace

DIZAFLVDemux::DIZAFLVDemux() = default;

DIZAFLVDemux::~DIZAFLVDemux() { DestoryHandle(); }

int32_t DIZAFLVDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  return SetOutputType(param->output_type);
}

int32_t DIZAFLVDemux::SetOutputType(uint32_t output_type) {
  if ((output_type & 0xFFFFFF21u) != 0) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZAFLVDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  if (data == nullptr) return length == DIZA_FLUSH_LENGTH ? EndOfStream() : DIZA_E_ARGUMENT;
  if (remain == nullptr) return DIZA_E_ARGUMENT;
  uint32_t at = 0;
  if (!header_taken_) {
    VEK_MEDIAINFO h;
    if (VEKReadMediaHeader(data, length, &h)) {
      const bool video = h.video_format != 0 && (output_type_ & DIZA_OUT_NO_KEY_WAIT) == 0;
      if (video || h.audio_format != 0) {
        header_ = h;
        header_taken_ = true;
        at = VEK_MEDIA_HEADER_SIZE;
        if (at == length) {
          *remain = 0;
          return DIZA_E_NEED_DATA;
        }
      }
    } else if (length < VEK_MEDIA_HEADER_SIZE && VEKMayBeginMediaHeader(data, length)) {
      *remain = length;  // a media header may still be arriving
      return DIZA_E_NEED_DATA;
    }
  }
  if (core_ == nullptr) {
    FLV_DEMUX_PARAM p{};
    const int64_t size = FLVDemux_GetMemSize(&p) == 0 ? p.memory_size : -1;
    const int32_t r = qv::demux::CreateEngineInMemory(size, &core_memory_, &core_,
                                                      [&p](void* memory, void** core) {
                                                        p.memory = memory;
                                                        return FLVDemux_Create(&p, core) == 0;
                                                      });
    if (r != DIZA_OK) return r;
  }
  for (;;) {
    FLV_DEMUX_PROCESS io{data + at, length - at, 0, nullptr};
    const int32_t r = FLVDemux_Process(&io, core_);
    if (r == FLV_DEMUX_E_NEED_DATA) {
      *remain = length - at;
      return DIZA_E_NEED_DATA;
    }
    if (r != FLV_DEMUX_OK) {
      *remain = io.remaining;  // a refused tag is consumed
      header_taken_ = true;
      return r;
    }
    header_taken_ = true;  // FLV bytes came: no media header can follow
    if (io.output != nullptr) {
      const FLV_DEMUX_OUTPUT& out = *io.output;
      if (StartsNewFrame(out)) {
        const int32_t c = Classify();
        if (c != DIZA_OK) {
          frame_.Clear();
          *remain = length - at;
          return c;
        }
        if (video_ready_ || audio_ready_) {
          *remain = length - at;  // the tag is taken again after the frame
          return DIZA_OK;
        }
      }
      const int32_t t = Take(out);
      if (t != DIZA_OK) {
        *remain = io.remaining;
        return t;
      }
    }
    at = length - io.remaining;
    if (at == length) {
      *remain = 0;
      return DIZA_E_NEED_DATA;
    }
  }
}

bool DIZAFLVDemux::StartsNewFrame(const FLV_DEMUX_OUTPUT& out) const {
  if (frame_.empty()) return false;
  switch (kind_) {
    case Kind::kVideo:
      return !(out.frame_type == FLV_FRAME_PARAM_SETS && out.timestamp == 0);
    case Kind::kAudio:
      return out.codec != DIZA_CODEC_AAC || out.timestamp != timestamp_;
    default:
      return false;
  }
}

int32_t DIZAFLVDemux::Take(const FLV_DEMUX_OUTPUT& out) {
  if (!(out.frame_type == FLV_FRAME_PARAM_SETS && out.timestamp == 0)) timestamp_ = out.timestamp;
  const FLV_STREAM_INFO& info = *out.info;
  if (out.codec == DIZA_CODEC_H265 || out.codec == DIZA_CODEC_H264) {
    codec_ = out.codec;
    kind_ = Kind::kVideo;
    width_ = info.width;
    height_ = info.height;
    frame_rate_ = info.frame_rate;
  } else if (out.codec == DIZA_CODEC_AAC) {
    codec_ = out.codec;
    kind_ = Kind::kAudio;
    channels_ = info.channels;
    bits_per_sample_ = info.bits_per_sample;
    sample_rate_ = info.sample_rate;
  }
  switch (out.frame_type) {
    case FLV_FRAME_KEY:
    case FLV_FRAME_INTER:
      return AppendPicture(out) ? DIZA_OK : DIZA_E_MEMORY;
    case FLV_FRAME_AAC:
      if (frame_.empty() && frame_.Grow(kAdts) == nullptr) return DIZA_E_MEMORY;
      return frame_.Append(out.payload, out.payload_length) ? DIZA_OK : DIZA_E_MEMORY;
    case FLV_FRAME_PARAM_SETS:
      if (!RebuildParameterFrame(out)) return DIZA_E_MEMORY;
      params_pending_ = true;
      return DIZA_OK;
    default:
      return DIZA_OK;
  }
}

bool DIZAFLVDemux::AppendPicture(const FLV_DEMUX_OUTPUT& out) {
  if (out.frame_type == FLV_FRAME_KEY && params_pending_) {
    // x264 and x265 open their first picture with an SEI: look at every
    // unit for the random-access one.
    bool key = false;
    ForEachUnit(out,
                [&](const uint8_t* unit, uint32_t) { key = key || IsKeyUnit(out.codec, *unit); });
    if (key) {
      if (!frame_.Append(params_.data(), params_.size())) return false;
      params_pending_ = false;
    }
  }
  bool ok = true;
  ForEachUnit(out, [&](const uint8_t* unit, uint32_t n) {
    ok = ok && frame_.Append(kStartCode, sizeof(kStartCode)) && frame_.Append(unit, n);
  });
  return ok;
}

bool DIZAFLVDemux::RebuildParameterFrame(const FLV_DEMUX_OUTPUT& out) {
  params_.Clear();
  uint32_t at = 0;
  while (out.payload_length - at >= 2) {
    const uint32_t n = Get16(out.payload + at);
    if (n > out.payload_length - at - 2) break;
    if (!params_.Append(kStartCode, sizeof(kStartCode)) ||
        !params_.Append(out.payload + at + 2, n)) {
      return false;
    }
    at += 2 + n;
  }
  return true;
}

int32_t DIZAFLVDemux::Classify() {
  if (frame_.empty()) return DIZA_OK;
  if (codec_ == DIZA_CODEC_H265 || codec_ == DIZA_CODEC_H264) {
    video_ready_ = true;
  } else if (codec_ == DIZA_CODEC_AAC) {
    if (frame_.size() < kAdts) return DIZA_E_DATA;
    const uint32_t rate =
        sample_rate_ != 0 ? sample_rate_
                          : (header_.audio_samplesrate != 0 ? header_.audio_samplesrate : 16000);
    const uint32_t channels =
        channels_ != 0 ? channels_ : (header_.audio_channels != 0 ? header_.audio_channels : 1);
    DIZAAddADTSHeader(frame_.data(), frame_.size(), rate, channels);
    channels_ = channels;
    sample_rate_ = rate;
    if (bit_rate_ == 0) bit_rate_ = header_.audio_bitrate;
    if (bits_per_sample_ == 0) bits_per_sample_ = header_.audio_bits_per_sample;
    audio_ready_ = true;
  }
  return DIZA_OK;
}

int32_t DIZAFLVDemux::EndOfStream() {
  video_ready_ = false;
  audio_ready_ = false;
  const int32_t r = Classify();
  if (r != DIZA_OK) {
    frame_.Clear();
    return r;
  }
  return video_ready_ || audio_ready_ ? DIZA_OK : DIZA_E_NEED_DATA;
}

int32_t DIZAFLVDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (!video_ready_ && !audio_ready_) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  packet->data = frame_.data();
  packet->length = frame_.size();
  packet->codec = codec_;
  packet->container_time = timestamp_;
  packet->time_stamp = timestamp_;
  if (video_ready_) {
    packet->stream.video.width = width_;
    packet->stream.video.height = height_;
    packet->stream.video.frame_rate = frame_rate_;
    params_pending_ = true;
  } else {
    packet->stream.audio.channels = channels_;
    packet->stream.audio.bits_per_sample = bits_per_sample_;
    packet->stream.audio.sample_rate = sample_rate_;
    packet->stream.audio.bit_rate = bit_rate_;
  }
  frame_.Clear();
  video_ready_ = false;
  audio_ready_ = false;
  return DIZA_OK;
}

int32_t DIZAFLVDemux::DestoryHandle() {
  core_ = nullptr;
  core_memory_.reset();
  frame_.Free();
  params_.Free();
  video_ready_ = false;
  audio_ready_ = false;
  return DIZA_OK;
}

int32_t DIZAFLVDemux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
    case 1:
      return DIZA_OK;
    case 2:
      frame_.Clear();
      codec_ = 0;
      timestamp_ = 0;
      kind_ = Kind::kNone;
      video_ready_ = false;
      audio_ready_ = false;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

int32_t DIZAFLVDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) {
  return DIZA_E_UNSUPPORTED;
}

int32_t DIZAFLVDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
