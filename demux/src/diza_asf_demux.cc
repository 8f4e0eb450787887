/*
 * Joins the payload fragments that the ASF core finds in the input into complete video and audio
 * frames. InputData creates the core on first use, feeds it until a frame is complete or the bytes
 * run out, and reports the unused rest through remain. Take assigns each fragment to the video or
 * audio object and checks that it fits, and OutputData hands over the finished frame. The caller
 * should fetch a frame before the next InputData, which discards one still waiting.
 */
#include "diza_asf_demux.h"

#include "diza_engine_memory.h"

namespace {

constexpr uint32_t kMinimumFirstInput = 24;

bool IsVideoFrameCodec(uint32_t codec) {
  return codec == DIZA_CODEC_MPEG2 || codec == DIZA_CODEC_MPEG4 || codec == DIZA_CODEC_MJPEG ||
         codec == DIZA_CODEC_H264;
}

bool IsAudioFrameCodec(uint32_t codec) {
  switch (codec) {
    case DIZA_CODEC_MPA:
    case DIZA_CODEC_AAC:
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

}  // namespace

DIZAASFDemux::~DIZAASFDemux() { DestoryHandle(); }

int32_t DIZAASFDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  return SetOutputType(param->output_type);
}

int32_t DIZAASFDemux::SetOutputType(uint32_t output_type) {
  // Only bits 1 to 4, 6 and 7 may be set: 0x02 passes, while 0x01, 0x20 and 0x100 are refused and
  // the old type stays.
  if ((output_type & 0xFFFFFF21u) != 0) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZAASFDemux::CreateCore() {
  ASF_DEMUX_PARAM p{};
  p.mode = 1;
  // A failed size query is passed on as -1. The memory can be entered into p only in the callback,
  // once it has been allocated.
  const int64_t size = ASFDemux_GetMemSize(&p) == ASF_DEMUX_OK ? p.memory_size : -1;
  return qv::demux::CreateEngineInMemory(size, &core_memory_, &core_,
                                         [&p](void* memory, void** core) {
                                           p.memory = memory;
                                           return ASFDemux_Create(&p, core) == ASF_DEMUX_OK;
                                         });
}

int32_t DIZAASFDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  // Frames end with their object's last fragment: there is nothing to flush.
  if (data == nullptr || remain == nullptr) return DIZA_E_ARGUMENT;
  *remain = length;
  // The minimum applies only until the core has reported a header; later inputs may be shorter.
  if (length == 0 || (header_length_ == 0 && length < kMinimumFirstInput)) {
    return DIZA_E_NEED_DATA;  // nothing consumed: the bytes come again with more
  }
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) return r;
  }
  // Only finished frames are dropped. A partly joined one has ready == false and keeps growing
  // across calls.
  if (video_.ready) video_.frame.Clear();  // a frame not fetched is overwritten
  if (audio_.ready) audio_.frame.Clear();
  video_.ready = audio_.ready = false;
  uint32_t at = 0;
  for (;;) {
    ASF_DEMUX_PROCESS io{data + at, length - at, 0, 0, nullptr};
    const int32_t r = ASFDemux_Process(&io, core_);
    if (header_length_ == 0) header_length_ = io.header_done;
    // With length 1000, at 200 and 650 bytes remaining, 150 were used and at moves to 350.
    const uint32_t used = (length - at) - io.remaining;
    at += used;
    *remain = length - at;
    if (r == static_cast<int32_t>(ASF_DEMUX_END))
      return DIZA_E_NEED_DATA;  // the index: no more data
    if (r != ASF_DEMUX_OK) {
      // An error without progress counts as missing data, so the same bytes can come again with
      // more behind them. If bytes were used, it is a data error.
      return used == 0 || r == ASF_DEMUX_NEED_DATA ? DIZA_E_NEED_DATA : DIZA_E_DATA;
    }
    if (io.output != nullptr) {
      const int32_t t = Take(*io.output);
      // *remain already lies behind this fragment, so the caller can continue after an error
      // without meeting it again.
      if (t != DIZA_OK) return t;
      if (video_.ready || audio_.ready) return DIZA_OK;
    }
    // Stops when the core makes no progress, which would otherwise loop forever.
    if (used == 0 || at == length) return DIZA_E_NEED_DATA;
  }
}

int32_t DIZAASFDemux::Take(const ASF_DEMUX_OUTPUT& out) {
  Object* o;
  switch (out.kind) {
    case 1:
    case 2:
    case 3:
      o = &video_;
      break;
    case ASF_KIND_AUDIO:
      o = &audio_;
      break;
    default:
      return DIZA_E_UNSUPPORTED;
  }
  // A fragment that does not continue the object in progress (another
  // object began, or one went missing) ends it as damaged: it is dropped
  // rather than grown without end.
  const bool starts = out.object_offset == 0;
  // With 1400 bytes joined, the next fragment must have offset 1400 and the same time; offset 2800
  // means that one is missing.
  const bool continues =
      !o->frame.empty() && out.presentation_time == o->time && out.object_offset == o->frame.size();
  if (!o->frame.empty() && !continues) {
    o->frame.Clear();
    if (o == &video_) discontinuity_ = true;
  }
  // A fragment from the middle of an object whose start is not held. It is skipped with DIZA_OK so
  // that input goes on to the next object.
  if (!starts && !continues) {
    o->broken = true;
    return DIZA_OK;
  }
  if (starts) {
    o->broken = false;
    o->size = out.object_size;
    o->time = out.presentation_time;
  }
  if (o->broken) return DIZA_OK;
  if (o == &video_) {
    o->codec = out.video.codec;
    width_ = out.video.width;
    height_ = out.video.height;
  } else {
    o->codec = out.audio.codec;
    audio_desc_.channels = out.audio.channels;
    audio_desc_.bits_per_sample = out.audio.bits_per_sample;
    audio_desc_.sample_rate = out.audio.sample_rate;
    audio_desc_.bit_rate = out.audio.bit_rate;
  }
  // Added in 64 bits so that a huge payload_length cannot wrap past the check.
  if (static_cast<uint64_t>(o->frame.size()) + out.payload_length > o->size) {
    o->frame.Clear();  // the fragments pass the object's size
    o->broken = true;
    if (o == &video_) discontinuity_ = true;
    return DIZA_E_DATA;
  }
  if (!o->frame.Append(out.payload, out.payload_length)) return DIZA_E_MEMORY;
  if (o->frame.size() != o->size) return DIZA_OK;
  const bool known = o == &video_ ? IsVideoFrameCodec(o->codec) : IsAudioFrameCodec(o->codec);
  if (!known) {
    o->frame.Clear();
    return DIZA_E_UNSUPPORTED;
  }
  // An object of size 0 completes with an empty frame and is not offered for output.
  o->ready = !o->frame.empty();
  return DIZA_OK;
}

int32_t DIZAASFDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  Object* o = video_.ready ? &video_ : audio_.ready ? &audio_ : nullptr;
  if (o == nullptr) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  packet->data = o->frame.data();
  packet->length = o->frame.size();
  packet->codec = o->codec;
  packet->container_time = o->time;
  packet->time_stamp = o->time;
  if (o == &video_) {
    // Reported once, with the first video frame after the loss.
    packet->discontinuity = discontinuity_ ? 1 : 0;
    discontinuity_ = false;
  } else {
    packet->stream.audio = audio_desc_;
  }
  // packet->data still points into this frame, so Clear() must leave the storage in place, and the
  // caller must use the data before the next InputData.
  o->frame.Clear();
  o->size = 0;
  o->ready = false;
  return DIZA_OK;
}

int32_t DIZAASFDemux::DestoryHandle() {
  // The core lives inside core_memory_, so its pointer is dropped together with that memory. The
  // next InputData creates a new core and expects a header again.
  core_ = nullptr;
  core_memory_.reset();
  header_length_ = 0;
  for (Object* o : {&video_, &audio_}) {
    o->frame.Free();
    o->size = 0;
    o->ready = false;
  }
  return DIZA_OK;
}

int32_t DIZAASFDemux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
      return DIZA_OK;
    case 1:
    case 2:
      for (Object* o : {&video_, &audio_}) {
        // Zeroing the time in mode 1 also ends a partly joined object: its next fragment no longer
        // matches, unless its time is 0, and Take drops it. The core itself is not reset.
        o->codec = 0;
        o->time = 0;
        if (mode == 2) {
          o->frame.Clear();
          o->size = 0;
          o->broken = false;
          o->ready = false;
        }
      }
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

int32_t DIZAASFDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZAASFDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
