/*
 * Turns an RTMP chunk stream into single video, audio and private frames. InputData takes an
 * optional media header in front of the stream, creates the core in memory the object owns and
 * feeds it until a frame is ready; Take sorts each output into frame_ or params_, and Complete
 * decides which ready flag to raise. The three flags share the one buffer frame_, so a frame has
 * to be fetched with OutputData before the next InputData, which discards it otherwise.
 */
#include "diza_rtmp_demux.h"

#include "diza_engine_memory.h"

namespace {

constexpr uint32_t kCodecAvc = 7;
constexpr uint32_t kCodecHevc = 8;
constexpr uint32_t kCodecAac = 10;

}  // namespace

DIZARTMPDemux::~DIZARTMPDemux() { DestoryHandle(); }

uint32_t DIZARTMPDemux::MediaTypeToCodecType(uint32_t codec_id) {
  switch (codec_id) {
    case kCodecAvc:
      return DIZA_CODEC_H264;
    case kCodecHevc:
      return DIZA_CODEC_H265;
    case kCodecAac:
      return DIZA_CODEC_AAC;
    case DIZA_CODEC_PRIVATE:
      return DIZA_CODEC_PRIVATE;
    default:
      return 0;
  }
}

// The count field of the parameters carries the chunk size here. 128 is the protocol's default
// chunk size and the smallest accepted. The core itself is created at the first input.
int32_t DIZARTMPDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  const int32_t r = SetOutputType(param->output_type);
  if (r != DIZA_OK) return r;
  chunk_size_ = static_cast<uint32_t>(param->count);
  return chunk_size_ < 128 ? DIZA_E_ARGUMENT : DIZA_OK;
}

int32_t DIZARTMPDemux::SetOutputType(uint32_t output_type) {
  // Only bits 1 to 4 may be set: 0x1E passes, 0x01 and 0x20 are refused.
  if ((output_type & 0xFFFFFFE1u) != 0) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZARTMPDemux::CreateCore() {
  RTMP_DEMUX_PARAM p{};
  // A failed size query is passed on as -1.
  const int64_t size = RTMPDemux_GetMemSize(&p) == RTMP_DEMUX_OK ? p.memory_size : -1;
  p.chunk_size = chunk_size_;
  return qv::demux::CreateEngineInMemory(size, &core_memory_, &core_,
                                         [&p](void* memory, void** core) {
                                           p.memory = memory;
                                           return RTMPDemux_Create(&p, core) == RTMP_DEMUX_OK;
                                         });
}

int32_t DIZARTMPDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  // The flush completes whatever frame_ holds and needs no remain. With nothing collected it asks
  // for data.
  if (data == nullptr) {
    if (length != DIZA_FLUSH_LENGTH) return DIZA_E_ARGUMENT;
    if (frame_.empty()) return DIZA_E_NEED_DATA;
    const int32_t r = Complete();
    if (r != DIZA_OK) return r;
    return video_ready_ || audio_ready_ || private_ready_ ? DIZA_OK : DIZA_E_NEED_DATA;
  }
  if (remain == nullptr) return DIZA_E_ARGUMENT;
  uint32_t at = 0;
  if (!stream_started_) {
    VEK_MEDIAINFO h;
    if (VEKReadMediaHeader(data, length, &h)) {
      const bool video = h.video_format != 0 && (output_type_ & DIZA_OUT_NO_KEY_WAIT) == 0;
      // The header is kept because Complete falls back on its sample rate and channel count when
      // an AAC message brings none.
      if (video || h.audio_format != 0) {
        header_ = h;
        header_taken_ = true;
        at = VEK_MEDIA_HEADER_SIZE;
      }
    } else if (length < VEK_MEDIA_HEADER_SIZE && VEKMayBeginMediaHeader(data, length)) {
      *remain = length;  // a media header may still be arriving
      return DIZA_E_NEED_DATA;
    }
  }
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) return r;
  }
  if (at == length) {
    *remain = 0;
    return DIZA_E_NEED_DATA;
  }
  if (video_ready_ || audio_ready_ || private_ready_) {
    frame_.Clear();  // a frame not fetched is overwritten
    video_ready_ = audio_ready_ = private_ready_ = false;
  }
  for (;;) {
    RTMP_DEMUX_PROCESS io{data + at, length - at, 0, nullptr};
    const int32_t r = RTMPDemux_Process(&io, core_);
    // The core reports what it left over, so the bytes used are the difference: 1000 offered with
    // 400 remaining moves at forward by 600.
    const uint32_t used = (length - at) - io.remaining;
    at += used;
    *remain = length - at;
    if (at > 0) stream_started_ = true;  // no media header can follow RTMP bytes
    if (r != RTMP_DEMUX_OK) {
      if (used == 0) return DIZA_E_NEED_DATA;  // the next chunk is not complete yet
      // Chunks of an unfinished message were taken in; commands, metadata
      // and messages the core cannot read are no damage: stepped over. A
      // message larger than the core's buffer was lost: reported.
      if (r != static_cast<int32_t>(RTMP_DEMUX_E_BUFFER)) continue;
      return DIZA_E_DATA;
    }
    if (io.output != nullptr) {
      // A message of parameter sets leaves complete false, so the loop goes on to the picture they
      // belong to.
      bool complete = false;
      int32_t t = Take(*io.output, &complete);
      if (t == DIZA_OK && complete) t = Complete();
      if (t != DIZA_OK) return t;
      if (video_ready_ || audio_ready_ || private_ready_) return DIZA_OK;
      continue;  // an aggregate message may hold further tags
    }
    // Without progress the loop would spin, so a pass that used nothing also ends the call.
    if (at == length || used == 0) return DIZA_E_NEED_DATA;
  }
}

// Copies one core output into the collecting state. Setting *complete while frame_ stays empty
// means the message is skipped: Complete then raises no flag.
int32_t DIZARTMPDemux::Take(const RTMPDEMUX_OUTPUT& out, bool* complete) {
  switch (out.data_type) {
    case RTMP_DATA_PRIVATE:
      codec_id_ = DIZA_CODEC_PRIVATE;
      private_type_ = out.private_type;
      timestamp_ = out.timestamp;
      *complete = true;
      return frame_.Append(out.data, out.length) ? DIZA_OK : DIZA_E_MEMORY;
    case RTMP_DATA_AUDIO:
      codec_id_ = out.audio_sound_format;
      timestamp_ = out.timestamp;
      sample_rate_ = out.audio_sample_rate;
      channels_ = out.audio_channels;
      *complete = true;
      // Sound formats share codec_id_ with the video ids, and formats 7 and 8 have the same
      // numbers as AVC and HEVC. Their bytes are not appended, so Complete stops at the empty
      // frame before it looks at the id.
      if (codec_id_ != kCodecAac) return DIZA_OK;
      return frame_.Append(out.data, out.length) ? DIZA_OK : DIZA_E_MEMORY;
    case RTMP_DATA_VIDEO:
      if (out.video_codec_id != kCodecAvc && out.video_codec_id != kCodecHevc) {
        codec_id_ = out.video_codec_id;
        *complete = true;
        return DIZA_OK;
      }
      if (out.video_frame_type == RTMP_FRAME_PARAMETER_SETS) {
        // New parameter sets replace those still waiting. codec_id_ and timestamp_ stay as they
        // are, since no frame starts here.
        params_.Clear();
        return params_.Append(out.data, out.length) ? DIZA_OK : DIZA_E_MEMORY;
      }
      codec_id_ = out.video_codec_id;
      timestamp_ = out.timestamp;
      *complete = true;
      // Waiting sets of 40 bytes in front of a picture of 3000 give one frame of 3040. They are
      // then cleared, so later pictures go without them until new sets arrive.
      if (!params_.empty()) {
        if (!frame_.Append(params_.data(), params_.size())) return DIZA_E_MEMORY;
        params_.Clear();
      }
      return frame_.Append(out.data, out.length) ? DIZA_OK : DIZA_E_MEMORY;
    default:
      return DIZA_E_UNSUPPORTED;
  }
}

// Raises the ready flag that fits codec_id_. An empty frame is no error and leaves the flags down,
// which keeps InputData reading.
int32_t DIZARTMPDemux::Complete() {
  if (frame_.empty()) return DIZA_OK;
  switch (codec_id_) {
    case kCodecAvc:
    case kCodecHevc:
      video_ready_ = true;
      return DIZA_OK;
    case kCodecAac: {
      // A rate or channel count the message left at 0 comes from the media header, if one was
      // taken.
      if (sample_rate_ == 0) sample_rate_ = header_taken_ ? header_.audio_samplesrate : 0;
      if (channels_ == 0) channels_ = header_taken_ ? header_.audio_channels : 0;
      if (sample_rate_ == 0 || channels_ == 0) {
        frame_.Clear();  // undecodable without them: dropped, not kept growing
        return DIZA_E_ARGUMENT;
      }
      audio_ready_ = true;
      return DIZA_OK;
    }
    case DIZA_CODEC_PRIVATE:
      private_ready_ = true;
      return DIZA_OK;
    default:
      frame_.Clear();
      return DIZA_OK;
  }
}

int32_t DIZARTMPDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (!video_ready_ && !audio_ready_ && !private_ready_) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  packet->data = frame_.data();
  packet->length = frame_.size();
  packet->codec = MediaTypeToCodecType(codec_id_);
  packet->container_time = timestamp_;
  packet->time_stamp = timestamp_;
  if (audio_ready_) {
    packet->stream.audio.channels = channels_;
    packet->stream.audio.sample_rate = sample_rate_;
  } else if (private_ready_) {
    // The block's own type tells the handle what the frame holds.
    packet->stream.priv.private_type = private_type_;
  }
  // packet->data still points into frame_, so the caller has to use the bytes before the next
  // InputData writes there.
  frame_.Clear();
  video_ready_ = audio_ready_ = private_ready_ = false;
  return DIZA_OK;
}

// The core lives inside core_memory_, so dropping the memory ends it and core_ must be cleared
// with it.
int32_t DIZARTMPDemux::DestoryHandle() {
  core_ = nullptr;
  core_memory_.reset();
  frame_.Free();
  params_.Free();
  video_ready_ = audio_ready_ = private_ready_ = false;
  return DIZA_OK;
}

// Mode 2 drops collected bytes and flags but keeps the core, so the chunk stream goes on where it
// was.
int32_t DIZARTMPDemux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
    case 1:
      return DIZA_OK;
    case 2:
      frame_.Clear();
      params_.Clear();
      codec_id_ = 0;
      timestamp_ = 0;
      video_ready_ = audio_ready_ = private_ready_ = false;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

// The callback is accepted but not stored; nothing is reported through it.
int32_t DIZARTMPDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZARTMPDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
