#include "rtmp_muxer.h"

#include <string.h>

#include <new>

#include "mx_helpers.h"

namespace {

constexpr uint32_t kOutputSize = 2u * 1024 * 1024;

}  // namespace

void CRTMPMuxer::Release() {
  packer_ = nullptr;
  packer_memory_.reset();
  output_.reset();
  output_length_ = 0;
}

uint32_t CRTMPMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  RTMPMUX_PARAM& c = create_;
  c = RTMPMUX_PARAM{};
  c.rtmp_message_stream_id = param->rtmp_message_stream_id;
  c.rtmp_chunk_stream_id = param->rtmp_chunk_stream_id;
  c.pack_size = param->pack_size;
  c.rtmp_aggregate = param->rtmp_aggregate;
  c.video_codec = param->video_codec;
  c.audio_codec = param->audio_codec;
  c.sample_rate = param->sample_rate;
  c.bits_per_sample = param->bits_per_sample;
  c.channels = param->channels;
  aggregate_ = param->rtmp_aggregate;
  if (rtmpmux_get_memsize(&c, param) != RTMPMUX_OK) return IMUX_E_PACKER;
  packer_memory_.reset(new (std::nothrow) uint64_t[(c.memory_size + 7) / 8]);
  output_.reset(new (std::nothrow) uint8_t[kOutputSize]);
  if (packer_memory_ == nullptr || output_ == nullptr) return IMUX_E_MEMORY;
  c.memory = packer_memory_.get();
  if (rtmpmux_create(&packer_, &c) != RTMPMUX_OK) return IMUX_E_PACKER;
  // The packer drops the units RTMP does not carry as it walks the frame.
  if (rtmpmux_keep_carried_units(packer_) != RTMPMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  if (packer_ == nullptr) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
  }
  return PackOneFrame(param, data, length);
}

uint32_t CRTMPMuxer::PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  const uint32_t type = param->frame_type;
  const bool key = type == IMUX_FRAME_I;
  const bool video = key || type == IMUX_FRAME_P;
  const bool audio = type == IMUX_FRAME_AUDIO || type == IMUX_FRAME_AUDIO_2;
  if (!video && !audio) return IMUX_E_UNSUPPORTED;
  // With aggregation the output carries the time of the I frame that opened it.
  const uint32_t time = aggregate_ == 0 || key ? param->time_stamp : time_stamp_;
  RTMPMUX_PROCESS_PARAM p{};
  p.time_stamp = param->time_stamp;
  p.output = output_.get();
  p.output_size = kOutputSize;
  if (video) {
    if (length < 4) return IMUX_E_DATA;
    p.frame_type = key ? RTMPMUX_FRAME_KEY : RTMPMUX_FRAME_VIDEO;
    p.data = data;
    p.length = length;
  } else {
    p.frame_type = RTMPMUX_FRAME_AUDIO;
    p.data = data;
    p.length = length;
  }
  // The packer writes from the start of the output at every call, over what
  // the last frame left there: those bytes are gone whatever the result.
  output_length_ = 0;
  if (rtmpmux_process(packer_, &p) != RTMPMUX_OK) return IMUX_E_PACKER;
  output_length_ = p.written;
  data_type_ = video ? IMUX_DATA_VIDEO : IMUX_DATA_AUDIO;
  if (key) key_frame_ = true;
  time_stamp_ = time;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (packer_ == nullptr) return IMUX_E_STATE;
  *data = output_.get();
  *length = output_length_;
  param->data_type = data_type_;
  param->key_frame = key_frame_ ? 1 : 0;
  param->time_stamp = time_stamp_;
  key_frame_ = false;
  output_length_ = 0;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::SetStreamEnd() {
  if (packer_ == nullptr) return IMUX_E_STATE;
  // Bytes the last frame left ready and nobody took yet go out in front of
  // the closed aggregate; the flush moves that aggregate to the front of
  // the output, so they wait aside meanwhile.
  const uint32_t ready = output_length_;
  std::unique_ptr<uint8_t[]> held;
  if (ready != 0) {
    held.reset(new (std::nothrow) uint8_t[ready]);
    if (held == nullptr) return IMUX_E_MEMORY;
    memcpy(held.get(), output_.get(), ready);
  }
  RTMPMUX_PROCESS_PARAM p{};
  p.output = output_.get();
  p.output_size = kOutputSize;
  if (rtmpmux_flush(packer_, &p) != RTMPMUX_OK) return IMUX_E_PACKER;
  // Both were in the output before, so together they fit it.
  if (ready != 0) {
    memmove(output_.get() + ready, output_.get(), p.written);
    memcpy(output_.get(), held.get(), ready);
  }
  output_length_ = ready + p.written;
  return IMUX_OK;
}

uint32_t CRTMPMuxer::Reset(MX_INPUT_PARAM* param) {
  if (param == nullptr || packer_ == nullptr) return IMUX_E_ARGUMENT;
  RTMPMUX_PROCESS_PARAM p{};
  p.time_stamp = param->time_stamp;
  rtmpmux_Reset(packer_, &p);
  return IMUX_OK;
}
