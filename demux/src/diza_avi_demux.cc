/*
 * Reads frames from an AVI file through a parser that opens the file by its path, so no data is
 * pushed in. CreateHandle allocates the frame buffer and the parser's memory, and each OutputData
 * call then asks the parser for one frame and describes it in the packet. Seek only records a
 * request, which the next OutputData carries out. param_ carries requests to the parser and
 * results back, and end_state_ controls how the end of the file is reported.
 */
#include "diza_avi_demux.h"

#include <string.h>

#include <new>

#include "byte_order.h"
#include "diza_engine_memory.h"
#include "diza_stream_helpers.h"

DIZAAVIDemux::DIZAAVIDemux() = default;

DIZAAVIDemux::~DIZAAVIDemux() { ReleaseDemux(); }

int32_t DIZAAVIDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr || param->file_path == nullptr) return DIZA_E_ARGUMENT;
  const int32_t r = SetOutputType(param->output_type);
  if (r != DIZA_OK) return r;
  return InitDemux(param->file_path);
}

void DIZAAVIDemux::ReleaseDemux() {
  // The parser must be destroyed before the memory it lives in is released. Null checks and
  // cleared pointers make repeated calls harmless.
  if (parser_ != nullptr) AVIDEMUX_Detroy(parser_);
  parser_ = nullptr;
  instance_memory_.reset();
  frame_buffer_.reset();
}

int32_t DIZAAVIDemux::InitDemux(const char* path) {
  if (path == nullptr) return DIZA_E_ARGUMENT;
  // Frees an earlier parser first, so a second call does not leak it and a failure below leaves no
  // old parser behind.
  ReleaseDemux();
  param_ = _AVIDEMUX_PARAM_{};
  const size_t n = strnlen(path, sizeof(param_.file_path));
  // A path that fills the whole field is refused, because the last byte must stay 0 from the
  // clearing above.
  if (n >= sizeof(param_.file_path)) return DIZA_E_ARGUMENT;
  memcpy(param_.file_path, path, n);
  // Must come before the allocations, which take their sizes from param_.
  if (AVIDEMUX_GetMemSize(&param_) != AVIDEMUX_OK) return DIZA_E_CORE;
  frame_buffer_.reset(new (std::nothrow) uint8_t[param_.frame_buffer_size]);
  if (!frame_buffer_) {
    ReleaseDemux();
    return DIZA_E_MEMORY;
  }
  param_.frame_buffer = frame_buffer_.get();
  const int32_t r = qv::demux::CreateEngineInMemory(
      param_.instance_size, &instance_memory_, &parser_, [this](void* memory, void** parser) {
        param_.instance_memory = memory;
        return AVIDEMUX_Create(&param_, parser) == AVIDEMUX_OK;
      });
  if (r != DIZA_OK) {
    ReleaseDemux();
    return r;
  }
  // Makes the first OutputData ask for frame 0 explicitly.
  restart_ = true;
  seek_mode_ = 0;
  end_state_ = 0;
  return DIZA_OK;
}

uint32_t DIZAAVIDemux::GetMediaType(uint32_t codec) {
  switch (codec) {
    case DIZA_CODEC_MPEG4:
    case DIZA_CODEC_MJPEG:
    case DIZA_CODEC_H265:
    case DIZA_CODEC_H264:
    case DIZA_CODEC_RAW_PICTURE:
    case DIZA_CODEC_AAC:
    case DIZA_CODEC_PCM_RTP:
    case DIZA_CODEC_G711U:
    case DIZA_CODEC_G711A:
      return codec;
    case AVIDEMUX_CODEC_PRIVATE:
      return DIZA_CODEC_PRIVATE;
    default:
      return 0;
  }
}

int32_t DIZAAVIDemux::InputData(const uint8_t*, uint32_t, uint32_t*) { return DIZA_E_UNSUPPORTED; }

int32_t DIZAAVIDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (parser_ == nullptr) return DIZA_E_NO_FRAME;
  // 0 means reading, 1 that the end is known but not yet reported, 2 that it has been reported.
  // After a last frame the next call returns DIZA_OK with end_of_file set, and later calls return
  // DIZA_E_NO_FRAME with the flag still set.
  if (end_state_ != 0) {
    *packet = _DIZA_PACKET_INFO_{};
    packet->end_of_file = 1;
    if (end_state_ == 1) {
      end_state_ = 2;
      return DIZA_OK;
    }
    return DIZA_E_NO_FRAME;
  }
  if (restart_) {
    param_.seek_mode = 1;
    param_.seek_frame = 0;
    restart_ = false;
  } else if (seek_mode_ != 0) {
    param_.seek_mode = seek_mode_;
    param_.seek_frame = seek_frame_;
    param_.seek_time = seek_time_;
    // A seek request is used once; the following calls read on from there.
    seek_mode_ = 0;
  } else {
    param_.seek_mode = 0;
  }
  const uint32_t r = AVIDEMUX_Process(&param_, parser_);
  param_.seek_mode = 0;
  // If a frame came with the flag, it is still delivered now and the end follows on the next call.
  if (param_.end_flag) end_state_ = 1;
  if (param_.end_flag && r == AVIDEMUX_E_RANGE) {
    // Past the last entry: the end of the file, not a refused chunk.
    end_state_ = 2;
    *packet = _DIZA_PACKET_INFO_{};
    packet->end_of_file = 1;
    return DIZA_OK;
  }
  if (r != AVIDEMUX_OK) return static_cast<int32_t>(0x80000008u);
  return ProcessFrame(&param_, packet);
}

int32_t DIZAAVIDemux::ProcessFrame(_AVIDEMUX_PARAM_* p, _DIZA_PACKET_INFO_* packet) {
  if (p == nullptr || packet == nullptr || p->frame_buffer == nullptr) return DIZA_E_ARGUMENT;
  *packet = _DIZA_PACKET_INFO_{};
  // Points into frame_buffer_, which the parser uses again for the next frame, so the caller must
  // use the data before calling OutputData again.
  packet->data = p->frame_buffer;
  packet->length = p->frame_length;
  // The packet gets the translated codec, while the switch below tests the parser's own value. For
  // an unknown type the codec is 0 and the result is DIZA_E_UNSUPPORTED.
  packet->codec = GetMediaType(p->media_type);
  packet->container_time = packet->time_stamp = p->time_stamp;
  switch (p->media_type) {
    case DIZA_CODEC_MPEG4:
    case DIZA_CODEC_MJPEG:
    case DIZA_CODEC_H265:
    case DIZA_CODEC_H264:
    case DIZA_CODEC_RAW_PICTURE: {
      DIZA_VIDEO_DESC& v = packet->stream.video;
      v.frame_number = p->video_frame_number;
      v.width = p->width;
      v.height = p->height;
      v.frame_rate = static_cast<float>(p->frame_rate);
      if (p->media_type == DIZA_CODEC_RAW_PICTURE) v.frame_kind = DIZA_FRAME_I;
      return DIZA_OK;
    }
    case DIZA_CODEC_AAC:
    case DIZA_CODEC_PCM_RTP:
    case DIZA_CODEC_G711U:
    case DIZA_CODEC_G711A: {
      DIZA_AUDIO_DESC& a = packet->stream.audio;
      a.channels = p->channels;
      a.bits_per_sample = p->bits_per_sample;
      a.sample_rate = p->sample_rate;
      a.bit_rate = p->audio_bit_rate;
      return DIZA_OK;
    }
    case AVIDEMUX_CODEC_PRIVATE:
      // A private frame whose type cannot be determined is a data error, although data and length
      // are already set in the packet.
      if (!DIZAPrivateFrameType(p->frame_buffer, p->frame_length,
                                &packet->stream.priv.private_type)) {
        return DIZA_E_DATA;
      }
      return DIZA_OK;
    default:
      return DIZA_E_UNSUPPORTED;
  }
}

int32_t DIZAAVIDemux::SetOutputType(uint32_t output_type) {
  if ((output_type & 0xFFFFFF21u) != 0) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZAAVIDemux::DestoryHandle() {
  ReleaseDemux();
  return DIZA_OK;
}

int32_t DIZAAVIDemux::Reset(uint32_t) { return DIZA_OK; }

int32_t DIZAAVIDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZAAVIDemux::Seek(_DIZA_SEEK_INFO_* seek) {
  if (seek == nullptr) return DIZA_E_ARGUMENT;
  switch (seek->mode) {
    case 0:
      // Mode 0 cancels a seek that has not been carried out yet.
      seek_mode_ = 0;
      return DIZA_OK;
    case 1:
    case 2:
      seek_mode_ = seek->mode;
      seek_frame_ = seek->frame_number;
      seek_time_ = seek->time_ms;
      // A pending restart takes precedence in OutputData and would send the reader to frame 0
      // instead. Clearing end_state_ allows reading again after the end of the file.
      restart_ = false;
      end_state_ = 0;
      return DIZA_OK;
    default:
      return DIZA_E_UNSUPPORTED;
  }
}
