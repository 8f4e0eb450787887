/*
 * Feeds elementary frames to the streaming ASF packer and gathers the bytes it emits until the
 * caller fetches them. The first InputData creates the packer from that call's parameters. The
 * packer hands finished pieces to a static callback, which forwards them to the object and appends
 * them to one growing buffer. OutputData returns that buffer and marks it empty, so frames put in
 * without a fetch between them accumulate. SetStreamEnd flushes the rest through the same
 * callback, and one more OutputData must collect it.
 */
#include "asf_muxer.h"

#include <string.h>

#include <new>

#include "mx_helpers.h"

namespace {

constexpr uint32_t kFrameBuffer = 2u * 1024 * 1024;
constexpr uint32_t kMaxBitRate = 4096000;

}  // namespace

CASFMuxer::~CASFMuxer() { Release(); }

// The packer goes first, while the header and packet buffers it was given still exist. Every
// pointer ends up null, so the destructor can run this again after a failed Init.
void CASFMuxer::Release() {
  if (packer_ != nullptr) ASFMux_Detroy(packer_);
  packer_ = nullptr;
  header_buffer_.reset();
  packet_buffer_.reset();
  index_.reset();
  frame_buffer_.reset();
  frame_size_ = 0;
  collected_ = 0;
}

uint32_t CASFMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  ASFMUX_PARAM& a = param_;
  a = ASFMUX_PARAM{};
  a.mode = ASFMUX_MODE_STREAMING;
  a.callback = &CASFMuxer::PayloadCb;
  // The packer keeps this address for its callbacks, so the object must stay where it is while the
  // packer exists.
  a.user = this;
  a.video_codec = param->video_codec;
  a.audio_codec = param->audio_codec;
  a.video_stream = 1;
  a.audio_stream = param->audio_codec != 0 ? 2 : 0;
  a.bit_rate = param->bit_rate;
  a.channels = param->channels;
  a.sample_rate = param->sample_rate;
  a.bits_per_sample = param->bits_per_sample;
  a.max_bit_rate = kMaxBitRate;
  a.packet_size = param->pack_size;
  a.width = param->width;
  a.height = param->height;
  if (ASFMux_GetMemSize(&a) != ASFMUX_OK) return IMUX_E_ARGUMENT;
  header_buffer_.reset(new (std::nothrow) uint8_t[a.header_buffer_size]);
  packet_buffer_.reset(new (std::nothrow) uint8_t[a.packet_buffer_size]);
  // One byte gives OutputIndex a non-null pointer to return beside its zero length.
  index_.reset(new (std::nothrow) uint8_t[1]);
  frame_buffer_.reset(new (std::nothrow) uint8_t[kFrameBuffer]);
  if (header_buffer_ == nullptr || packet_buffer_ == nullptr || index_ == nullptr ||
      frame_buffer_ == nullptr) {
    return IMUX_E_MEMORY;
  }
  frame_size_ = kFrameBuffer;
  collected_ = 0;
  a.header_buffer = header_buffer_.get();
  a.packet_buffer = packet_buffer_.get();
  if (ASFMux_Create(&a, &packer_) != ASFMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

void CASFMuxer::PayloadCb(const ASFMUX_OUTPUT* out, void* user) {
  static_cast<CASFMuxer*>(user)->ProcessPayload(out);
}

void CASFMuxer::ProcessPayload(const ASFMUX_OUTPUT* out) {
  // The callback returns nothing, so a failed append is remembered in lost_; InputData and
  // SetStreamEnd clear it before calling the packer and test it afterwards.
  if (!AddToFrameBuf(out->data, out->length)) lost_ = true;
  // Each piece overwrites these values, so OutputData reports those of the last piece in the
  // buffer.
  key_frame_ = out->key_frame;
  time_stamp_ = out->index_time;  // 0 in streaming mode
  index_length_ = 0;
}

bool CASFMuxer::AddToFrameBuf(const uint8_t* data, uint32_t length) {
  // The sum is 64-bit so that it cannot wrap. With 2097000 bytes collected and 1000 arriving,
  // 2098000 exceeds the initial 2097152, and the buffer grows to 2099024. If the allocation fails,
  // the bytes already collected stay intact.
  const uint64_t need = static_cast<uint64_t>(collected_) + length;
  if (need > frame_size_) {
    if (need + 1024 > 0xFFFFFFFFull) return false;
    const uint32_t size = static_cast<uint32_t>(need + 1024);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
    if (grown == nullptr) return false;
    memcpy(grown.get(), frame_buffer_.get(), collected_);
    frame_buffer_ = std::move(grown);
    frame_size_ = size;
  }
  memcpy(frame_buffer_.get() + collected_, data, length);
  collected_ += length;
  return true;
}

uint32_t CASFMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (param == nullptr || data == nullptr || length == 0) return IMUX_E_ARGUMENT;
  if (packer_ == nullptr) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      // Leaves packer_ null, so the next InputData starts initialisation afresh.
      Release();
      return r;
    }
  }
  if (length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  ASFMUX_PROCESS p{};
  p.data = data;
  p.length = length;
  switch (param->frame_type) {
    case IMUX_FRAME_I:
      p.frame_kind = ASFMUX_FRAME_I;
      break;
    case IMUX_FRAME_P:
      p.frame_kind = ASFMUX_FRAME_P;
      break;
    case IMUX_FRAME_B:
      p.frame_kind = ASFMUX_FRAME_B;
      break;
    case IMUX_FRAME_AUDIO:
    case IMUX_FRAME_AUDIO_2:
      p.frame_kind = ASFMUX_FRAME_AUDIO;
      break;
    default:
      p.frame_kind = 0;
      break;
  }
  p.width = param->width;
  p.height = param->height;
  p.frame_interval = param->frame_interval;
  data_type_ = p.frame_kind == ASFMUX_FRAME_AUDIO ? IMUX_DATA_AUDIO
               : p.frame_kind != 0                ? IMUX_DATA_VIDEO
                                                  : 0;
  lost_ = false;
  if (ASFMux_Process(&p, packer_) != ASFMUX_OK) return IMUX_E_PACKER;
  return lost_ ? IMUX_E_MEMORY : IMUX_OK;
}

uint32_t CASFMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (frame_buffer_ == nullptr) return IMUX_E_STATE;
  *data = frame_buffer_.get();
  *length = collected_;
  param->data_type = data_type_;
  param->key_frame = key_frame_;
  param->time_stamp = time_stamp_;
  // Only the count is reset; the returned bytes stay in the muxer's buffer and must be used before
  // the next InputData or SetStreamEnd, which may overwrite or free them.
  collected_ = 0;
  return IMUX_OK;
}

uint32_t CASFMuxer::SetStreamEnd() {
  if (packer_ == nullptr) return IMUX_E_ARGUMENT;
  lost_ = false;
  if (ASFMux_Stop(packer_) != ASFMUX_OK) return IMUX_E_MEMORY;
  return lost_ ? IMUX_E_MEMORY : IMUX_OK;
}

uint32_t CASFMuxer::OutputIndex(uint8_t** data, uint32_t* length) {
  if (data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  *data = index_.get();
  *length = index_length_;
  return IMUX_OK;
}
