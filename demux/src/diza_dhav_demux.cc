#include "diza_dhav_demux.h"

#include "diza_engine_memory.h"
#include "media_header.h"

DIZADHAVDemux::~DIZADHAVDemux() { DestoryHandle(); }

int32_t DIZADHAVDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  return SetOutputType(param->output_type);
}

int32_t DIZADHAVDemux::SetOutputType(uint32_t output_type) {
  return (output_type & 0x21) != 0 ? DIZA_E_ARGUMENT : DIZA_OK;
}

int32_t DIZADHAVDemux::CreateCore() {
  DHAV_DEMUX_PARAM p{};
  const int64_t size = DHAVDemux_GetMemSize(&p) == 0 ? p.memory_size : -1;
  const int32_t r =
      qv::demux::CreateEngineInMemory(size, &core_memory_, &core_, [&p](void* memory, void** core) {
        p.memory = memory;
        return DHAVDemux_Create(&p, core) == 0;
      });
  if (r == DIZA_E_CORE) DestoryHandle();
  return r;
}

int32_t DIZADHAVDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  // No partial frame is kept: there is nothing to flush.
  if (data == nullptr || remain == nullptr) return DIZA_E_ARGUMENT;
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) return r;
  }
  uint32_t at = 0;
  if (!header_seen_) {
    if (VEKIsMediaHeader(data, length)) {
      header_seen_ = true;
      at = VEK_MEDIA_HEADER_SIZE;
    } else if (length < VEK_MEDIA_HEADER_SIZE && VEKMayBeginMediaHeader(data, length)) {
      *remain = length;  // a media header may still be arriving
      return DIZA_E_NEED_DATA;
    }
    if (at == length) {
      *remain = 0;
      return DIZA_E_NEED_DATA;
    }
  }
  if (video_ready_ || audio_ready_) {
    frame_.Clear();  // a frame not fetched is overwritten
    video_ready_ = false;
    audio_ready_ = false;
  }
  for (;;) {
    DHAV_DEMUX_PROCESS io{data + at, length - at, 0, nullptr};
    const int32_t r = DHAVDemux_Process(core_, &io);
    // Once DHAV bytes were taken, a media header can no longer come.
    if (io.remaining < length - at) header_seen_ = true;
    if (r == DHAV_DEMUX_NEED_DATA) {
      *remain = io.remaining;
      return DIZA_E_NEED_DATA;
    }
    if (r != DHAV_DEMUX_OK) {
      *remain = io.remaining;
      return DIZA_E_DATA;
    }
    const DHAV_DEMUX_OUTPUT& o = *io.output;
    if (!frame_.Append(o.payload, o.payload_length)) {
      *remain = length - at;
      return DIZA_E_MEMORY;
    }
    timestamp_ = o.timestamp;
    if (o.frame_type == DHAV_FRAME_VIDEO_I || o.frame_type == DHAV_FRAME_VIDEO_P) {
      codec_ = o.video_codec;
      sequence_ = o.sequence;
      width_ = o.width;
      height_ = o.height;
      frame_rate_ = static_cast<float>(o.frame_rate);
      const uint32_t date[6] = {o.year, o.month, o.day, o.hour, o.minute, o.second};
      for (int i = 0; i < 6; ++i) date_[i] = date[i];
      video_ready_ = true;
    } else if (o.frame_type == DHAV_FRAME_AUDIO) {
      codec_ = o.audio_codec;
      channels_ = o.audio_channels;
      sample_rate_ = o.sample_rate;
      bits_per_sample_ = o.bits_per_sample;
      bit_rate_ = o.bit_rate;
      audio_ready_ = true;
    } else {
      codec_ = 0;  // its payload stays in front of the next frame's
    }
    at = length - io.remaining;
    if (video_ready_ || audio_ready_ || io.remaining == 0) {
      *remain = io.remaining;
      return video_ready_ || audio_ready_ ? DIZA_OK : DIZA_E_NEED_DATA;
    }
  }
}

int32_t DIZADHAVDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (!video_ready_ && !audio_ready_) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  packet->data = frame_.data();
  packet->length = frame_.size();
  packet->codec = codec_;
  packet->container_time = timestamp_;
  packet->time_stamp = timestamp_;
  if (video_ready_) {
    DIZA_VIDEO_DESC& v = packet->stream.video;
    v.frame_number = sequence_;
    v.width = width_;
    v.height = height_;
    v.frame_rate = frame_rate_;
    DIZA_BASIC_DESC& b = packet->basic;
    b.year = date_[0];
    b.month = date_[1];
    b.day = date_[2];
    b.hour = date_[3];
    b.minute = date_[4];
    b.second = date_[5];
  } else {
    DIZA_AUDIO_DESC& a = packet->stream.audio;
    a.channels = channels_;
    a.bits_per_sample = bits_per_sample_;
    a.sample_rate = sample_rate_;
    a.bit_rate = bit_rate_;
  }
  frame_.Clear();
  video_ready_ = false;
  audio_ready_ = false;
  return DIZA_OK;
}

int32_t DIZADHAVDemux::DestoryHandle() {
  core_ = nullptr;
  core_memory_.reset();
  frame_.Free();
  video_ready_ = false;
  audio_ready_ = false;
  return DIZA_OK;
}

int32_t DIZADHAVDemux::Reset(uint32_t) { return DIZA_OK; }

int32_t DIZADHAVDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZADHAVDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
