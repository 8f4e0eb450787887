/*
 * Wraps frames into AVI chunks through the AVI packer, one frame at a time. The first InputData
 * creates the packer and fixes the stream description; later calls only pack. Each packed frame
 * replaces the previous one in a fixed output buffer, so OutputData has to follow each InputData
 * whose result is wanted. The index and the updated file header come straight from the packer and
 * can be requested once it exists.
 */
#include "avi_muxer.h"

#include <new>

#include "mx_helpers.h"

namespace {

constexpr uint32_t kOutputSize = 2u * 1024 * 1024;
constexpr uint32_t kAdtsHeader = 7;

}  // namespace

CAVIMuxer::~CAVIMuxer() { Release(); }

// The packer works inside packer_memory_, so it is destroyed before that block is freed. Assigning
// a new vector gives back the grouping storage, which clear() would keep.
void CAVIMuxer::Release() {
  if (packer_ != nullptr) AVIMUX_Detroy(packer_);
  packer_ = nullptr;
  output_.reset();
  packer_memory_.reset();
  grouping_ = std::vector<uint8_t>();
  output_length_ = 0;
}

uint32_t CAVIMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  const uint32_t video = MxConvertStreamType(param->video_codec);
  const uint32_t audio = MxConvertStreamType(param->audio_codec);
  const uint32_t priv = MxConvertStreamType(param->private_codec);
  AVIMUX_STREAM_INFO& s = stream_info_;
  s = AVIMUX_STREAM_INFO{};
  s.stream_flags = AVIMUX_STREAM_VIDEO;
  s.video_stream_type = video;
  s.video_codec_type = video;
  s.width = param->width;
  s.height = param->height;
  const float rate = param->frame_rate;
  // Ticks of a 90 kHz clock per frame, truncated: 25 fps gives 3600 and 480 fps gives 187. A rate
  // outside the range, zero and NaN included, falls back to 3600, the 25 fps value.
  s.frame_duration =
      rate >= 0.0625f && rate <= 480.0f ? static_cast<uint32_t>(90000.0f / rate) : 3600;
  if (audio != 0) {
    s.stream_flags |= AVIMUX_STREAM_AUDIO;
    s.audio_stream_type = audio;
    s.audio_codec_type = audio;
    s.channels = param->channels;
    s.sample_rate = param->sample_rate;
    s.bit_rate = param->bit_rate;
    s.bits_per_sample = param->bits_per_sample;
  }
  if (priv != 0) {
    s.stream_flags |= AVIMUX_STREAM_PRIVATE;
    s.private_stream_type = 0xBD;
  }
  AVIMUX_PARAM p{};
  if (AVIMUX_GetMemSize(&p, &s) != AVIMUX_OK) return IMUX_E_PACKER;
  // Allocated as 64-bit words to give the packer 8-byte alignment, with the size rounded up: 100
  // bytes take 13 words.
  packer_memory_.reset(new (std::nothrow) uint64_t[(p.memory_size + 7) / 8]);
  output_.reset(new (std::nothrow) uint8_t[kOutputSize]);
  if (packer_memory_ == nullptr || output_ == nullptr) return IMUX_E_MEMORY;
  p.memory = packer_memory_.get();
  p.stream_info = s;
  if (AVIMUX_Create(&p, &packer_) != AVIMUX_OK) return IMUX_E_PACKER;
  // Set only after every step has succeeded, so a failed Init is attempted again at the next
  // InputData.
  started_ = true;
  return IMUX_OK;
}

uint32_t CAVIMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  if (!started_) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
  }
  return PackOneFrame(param, data, length);
}

uint32_t CAVIMuxer::PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  AVIMUX_PROCESS_PARAM p{};
  uint32_t data_type = IMUX_DATA_VIDEO;
  bool key = false;
  switch (param->frame_type) {
    case IMUX_FRAME_I:
      p.frame_kind = AVIMUX_FRAME_I;
      key = true;
      break;
    case IMUX_FRAME_P:
      p.frame_kind = AVIMUX_FRAME_P;
      break;
    case IMUX_FRAME_B:
      p.frame_kind = AVIMUX_FRAME_B;
      break;
    case IMUX_FRAME_AUDIO:
    case IMUX_FRAME_AUDIO_2:
      p.frame_kind = AVIMUX_FRAME_AUDIO;
      data_type = IMUX_DATA_AUDIO;
      if (param->audio_codec == 0x2001) {
        // AVI carries raw AAC: the ADTS header goes.
        if (length < kAdtsHeader) return IMUX_E_ARGUMENT;
        // Only the local pointer and length move; the caller's buffer is unchanged. A frame of
        // exactly 7 bytes passes the check and reaches the packer with length 0.
        data += kAdtsHeader;
        length -= kAdtsHeader;
      }
      break;
    case IMUX_FRAME_PRIVATE: {
      p.frame_kind = AVIMUX_FRAME_PRIVATE;
      data_type = IMUX_DATA_PRIVATE;
      // Takes the addresses of data and length so that the grouped unit can replace the caller's
      // frame; this is why p.data and p.length are filled in only after the switch.
      if (const uint32_t r = GroupPrivtFrame(param, &grouping_, &data, &length, true);
          r != IMUX_OK) {
        return r;
      }
      break;
    }
    default:
      return IMUX_E_UNSUPPORTED;
  }
  p.data = data;
  p.length = length;
  p.output = output_.get();
  p.output_size = kOutputSize;
  if (AVIMUX_Process(packer_, &p) != AVIMUX_OK) return IMUX_E_PACKER;
  if (key && !have_first_key_) {
    have_first_key_ = true;
    first_key_time_ = param->time_stamp;
  }
  // The result fields change only once packing has succeeded, so after a failure they still
  // describe the previous frame.
  key_frame_ = key;
  data_type_ = data_type;
  output_length_ = p.written;
  time_stamp_ = param->time_stamp;
  return IMUX_OK;
}

uint32_t CAVIMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  // A zero length means nothing is waiting, so a second call without a new frame in between fails.
  if (output_ == nullptr || output_length_ == 0) return IMUX_E_STATE;
  *data = output_.get();
  *length = output_length_;
  param->data_type = data_type_;
  param->key_frame = key_frame_ ? 1 : 0;
  param->time_stamp = time_stamp_;
  // Marks the frame as fetched; its bytes remain valid until the next InputData packs over them.
  output_length_ = 0;
  return IMUX_OK;
}

uint32_t CAVIMuxer::OutputIndex(uint8_t** data, uint32_t* length) {
  if (data == nullptr || length == nullptr || packer_ == nullptr) return IMUX_E_ARGUMENT;
  AVIMUX_BuildIndex(packer_, &index_);
  *data = index_.data;
  *length = index_.length;
  return IMUX_OK;
}

uint32_t CAVIMuxer::UpdateFileHeader(uint8_t** data, uint32_t* length) {
  if (data == nullptr || length == nullptr || packer_ == nullptr) return IMUX_E_ARGUMENT;
  // A local record is enough, since only the pointer and length set by the packer are passed on.
  AVIMUX_OUTPUT header{};
  if (AVIMUX_UpdateHeader(packer_, &header) != AVIMUX_OK) return IMUX_E_PACKER;
  *data = header.data;
  *length = header.length;
  return IMUX_OK;
}
