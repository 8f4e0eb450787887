/*
 * Turns video, audio and private frames into FLV tags through the FLVMUX packer. InputData creates
 * the packer on the first call and packs from the next one on. PackOneFrame picks a path by frame
 * type, and Pack appends the resulting tag to one 2 MiB output buffer. OutputData hands that
 * buffer out and rewinds it, so frames put in without a pull between them pile up and are
 * described by the last one packed. OutputIndex needs a live packer and writes the head into a
 * buffer of its own.
 */
#include "flv_muxer.h"

#include <new>

#include "private_descriptors.h"

namespace {

constexpr uint32_t kOutputSize = 2u * 1024 * 1024;
constexpr uint32_t kHeadSize = 512;
constexpr uint32_t kAdtsHeader = 7;
constexpr int32_t kCapabilityPrivate = 3;

}  // namespace

// There is no destroy call: the packer was created over packer_memory_, so its handle is dropped
// together with that memory. The null handle makes the next InputData run Init again, while
// capability_ keeps its value.
void CFLVMuxer::Release() {
  packer_ = nullptr;
  output_.reset();
  head_.reset();
  packer_memory_.reset();
  output_length_ = 0;
}

uint32_t CFLVMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  FLVMUX_STREAM_INFO& s = stream_info_;
  s = FLVMUX_STREAM_INFO{};
  s.stream_flags = FLVMUX_STREAM_VIDEO;
  s.video_stream_type = MxConvertStreamType(param->video_codec);
  stream_type_ = s.video_stream_type;
  s.width = param->width;
  s.height = param->height;
  const float rate = param->frame_rate;
  // Duration in 90 kHz ticks, truncated: 25 frames a second give 3600, 29.97 give 3003. A rate
  // outside the range, zero and NaN included, falls back to 3600, which also keeps the division
  // away from zero.
  s.frame_duration =
      rate >= 0.0625f && rate <= 480.0f ? static_cast<uint32_t>(90000.0f / rate) : 3600;
  // A codec that converts to 0 means no audio: the flag stays off and the audio fields stay zero.
  const uint32_t audio = MxConvertStreamType(param->audio_codec);
  if (audio != 0) {
    s.stream_flags |= FLVMUX_STREAM_AUDIO;
    s.audio_stream_type = audio;
    s.channels = param->channels;
    s.sample_rate = param->sample_rate;
    s.bit_rate = param->bit_rate;
    s.bits_per_sample = param->bits_per_sample;
  }
  FLVMUX_PARAM p{};
  if (FLVMUX_GetMemSize(&p.memory_size, &s) != FLVMUX_OK) return IMUX_E_PACKER;
  // The size is rounded up to whole 8-byte words, so 20 bytes take 3 words; the word type also
  // gives the packer 8-byte alignment.
  packer_memory_.reset(new (std::nothrow) uint64_t[(p.memory_size + 7) / 8]);
  output_.reset(new (std::nothrow) uint8_t[kOutputSize]);
  head_.reset(new (std::nothrow) uint8_t[kHeadSize]);
  if (packer_memory_ == nullptr || output_ == nullptr || head_ == nullptr) return IMUX_E_MEMORY;
  p.memory = packer_memory_.get();
  p.stream_info = s;
  if (FLVMUX_Create(&p, &packer_) != FLVMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CFLVMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length == 0 || length > MX_FRAME_LIMIT) {
    return IMUX_E_ARGUMENT;
  }
  if (packer_ == nullptr) {
    // The first frame only sets up; the caller hands it in again.
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
    if (FLVMUX_SetStreamInfo(packer_, &stream_info_) != FLVMUX_OK) return IMUX_E_ARGUMENT;
    return IMUX_OK;
  }
  return PackOneFrame(param, data, length);
}

// Appends one tag behind what output_ already holds and offers the packer only the space left.
// This is what lets a private record and the picture after it leave in a single OutputData call.
uint32_t CFLVMuxer::Pack(uint32_t kind, bool key, uint32_t time, int32_t composition, uint8_t* data,
                         uint32_t length) {
  FLVMUX_PROCESS_PARAM p{};
  p.frame_kind = kind;
  p.key_frame = key ? 1 : 0;
  p.time_stamp = time;
  p.composition_time = composition;
  p.data = data;
  p.length = length;
  p.output = output_.get() + output_length_;
  p.space = kOutputSize - output_length_;
  const uint32_t r = FLVMUX_Process(packer_, &p);
  output_length_ += p.written;  // tags of earlier units stay on a failure
  return r == FLVMUX_OK ? IMUX_OK : IMUX_E_PACKER;
}

uint32_t CFLVMuxer::PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  const uint32_t type = param->frame_type;
  const bool video = type == IMUX_FRAME_I || type == IMUX_FRAME_P || type == IMUX_FRAME_B;
  const bool audio = type == IMUX_FRAME_AUDIO || type == IMUX_FRAME_AUDIO_2;
  const bool priv =
      type == 0x2001 || type == 0x3001 || type == 0x4001 || type == 0x5001 || type == 0x6001;
  if (!video && !audio && !(priv && capability_ == kCapabilityPrivate)) return IMUX_E_UNSUPPORTED;
  const bool key = type == IMUX_FRAME_I;
  if (audio) {
    if (param->audio_codec == 0x2001) {
      // FLV carries raw AAC: the ADTS header goes.
      if (length < kAdtsHeader) return IMUX_E_ARGUMENT;
      data += kAdtsHeader;
      length -= kAdtsHeader;
      // A frame that is nothing but its header is refused, so no empty audio tag is written.
      if (length == 0) return IMUX_E_ARGUMENT;
    }
    if (const uint32_t r = Pack(FLVMUX_FRAME_AUDIO, false, param->time_stamp, 0, data, length);
        r != IMUX_OK) {
      return r;
    }
    data_type_ = IMUX_DATA_AUDIO;
    key_frame_ = false;
    time_stamp_ = param->time_stamp;
    return IMUX_OK;
  }
  if (priv) {
    uint8_t* unit = data;
    uint32_t unit_length = length;
    if (const uint32_t r = GroupPrivtFrame(param, &grouping_, &unit, &unit_length, false);
        r != IMUX_OK) {
      return r;
    }
    if (const uint32_t r =
            Pack(FLVMUX_FRAME_PRIVATE, false, param->time_stamp, 0, unit, unit_length);
        r != IMUX_OK) {
      return r;
    }
    data_type_ = IMUX_DATA_PRIVATE;
    key_frame_ = false;
    time_stamp_ = param->time_stamp;
    return IMUX_OK;
  }
  if (key && capability_ == kCapabilityPrivate) {
    const uint16_t* t = param->abs_time;
    const PSDSC_TIME when{t[0], t[1], t[3], t[4], t[5], t[6], t[7]};
    uint8_t record[16];
    PSDSC_fill_basic_descriptor(record, &when, param->split_without_type_check & 3,
                                ('Z' << 8) | 'Q', param->stream_layout & 0xFF, 0x0100);
    if (const uint32_t r =
            Pack(FLVMUX_FRAME_PRIVATE, false, param->time_stamp, 0, record, sizeof(record));
        r != IMUX_OK) {
      return r;
    }
  }
  // Decode time and composition offset: B frames are shown after frames
  // decoded later, so the tag time follows the decoding order and the offset
  // says when the picture is shown.
  uint32_t time = param->time_stamp;
  int32_t composition = 0;
  // The decode time is frame number times interval: frame 4 at interval 40 gives 160, and a time
  // stamp of 240 then gives an offset of 80. The subtraction is unsigned and read back as signed,
  // so a time stamp of 120 gives -40. A product that does not fit 32 bits counts as 0.
  if (param->reorder_depth != 0) {
    const float decode = static_cast<float>(param->frame_number) * param->frame_interval;
    time = decode >= 0 && decode < 4294967296.0f ? static_cast<uint32_t>(decode) : 0;
    composition = static_cast<int32_t>(param->time_stamp - time);
  }
  units_.count = 0;
  if (const uint32_t r = MxGetNaluInfo(param, stream_type_, &units_, data, length); r != IMUX_OK) {
    return r;
  }
  const uint32_t kind = key                    ? FLVMUX_FRAME_I
                        : type == IMUX_FRAME_P ? FLVMUX_FRAME_P
                                               : FLVMUX_FRAME_B;
  // One picture, one tag: its units but SEI and delimiters, in one run. A
  // picture that keeps every unit in place is packed where it lies.
  picture_.clear();
  const bool hevc = stream_type_ == 0x24;
  // While whole is true, all units so far were kept and lie back to back in memory, and picture_
  // is empty. Once it turns false, picture_ holds the kept units and later ones are appended to
  // it.
  bool whole = units_.count > 0;
  for (uint32_t i = 0; i < units_.count; ++i) {
    const uint8_t* u = units_.pieces[i].data;
    const uint32_t n = units_.pieces[i].length;
    const int32_t at = search_avc_start_code(u, n);
    if (at >= 0) {
      // The NAL header follows a start code of 3 or 4 bytes. For 00 00 00 01 67 the header is at
      // offset 4 and 0x67 & 0x1F is 7, a parameter set, which is kept. A unit that ends at its
      // start code counts as type 0 and is kept too.
      const uint32_t h = static_cast<uint32_t>(at) + (u[at + 2] == 1 ? 3 : 4);
      const uint32_t nal = h < n ? (hevc ? (u[h] >> 1) & 0x3F : u[h] & 0x1F) : 0;
      if (hevc ? nal == 35 || nal == 39 || nal == 40 : nal == 6 || nal == 9) {
        // The first dropped unit breaks the run. The units before it were all kept, so they are
        // copied without testing their types again.
        if (whole) {
          whole = false;
          for (uint32_t k = 0; k < i; ++k) {
            picture_.insert(picture_.end(), units_.pieces[k].data,
                            units_.pieces[k].data + units_.pieces[k].length);
          }
        }
        continue;
      }
    }
    // A gap between two units would put foreign bytes into an in-place run, so copying starts here
    // as well; the current unit is added just below.
    if (whole && i > 0 &&
        units_.pieces[i - 1].data + units_.pieces[i - 1].length != units_.pieces[i].data) {
      whole = false;
      for (uint32_t k = 0; k < i; ++k) {
        picture_.insert(picture_.end(), units_.pieces[k].data,
                        units_.pieces[k].data + units_.pieces[k].length);
      }
    }
    if (!whole) picture_.insert(picture_.end(), u, u + n);
  }
  uint8_t* run = picture_.data();
  uint32_t run_length = static_cast<uint32_t>(picture_.size());
  if (whole) {
    const uint32_t last = units_.count - 1;
    run = units_.pieces[0].data;
    run_length = static_cast<uint32_t>(units_.pieces[last].data + units_.pieces[last].length -
                                       units_.pieces[0].data);
  }
  // A picture of only dropped units makes no tag and is no error. The description of the last
  // packed frame stays as it was.
  if (run_length == 0) return IMUX_OK;
  if (const uint32_t r = Pack(kind, key, time, composition, run, run_length); r != IMUX_OK) {
    return r;
  }
  data_type_ = IMUX_DATA_VIDEO;
  key_frame_ = key;
  time_stamp_ = param->time_stamp;
  return IMUX_OK;
}

// The pointer leads into output_, and the next packed tag starts again at its first byte, so the
// caller must use or copy the data before the next InputData. A second pull with nothing packed in
// between gets IMUX_E_STATE.
uint32_t CFLVMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (output_ == nullptr || output_length_ == 0) return IMUX_E_STATE;
  *data = output_.get();
  *length = output_length_;
  param->data_type = data_type_;
  param->key_frame = key_frame_ ? 1 : 0;
  param->time_stamp = time_stamp_;
  output_length_ = 0;
  return IMUX_OK;
}

uint32_t CFLVMuxer::OutputIndex(uint8_t** data, uint32_t* length) {
  if (data == nullptr || length == nullptr || packer_ == nullptr || head_ == nullptr) {
    return IMUX_E_ARGUMENT;
  }
  // Header mode takes no frame. Writing to head_ leaves tags still waiting in output_ untouched.
  FLVMUX_PROCESS_PARAM p{};
  p.header_mode = 1;
  p.output = head_.get();
  p.space = kHeadSize;
  if (FLVMUX_Process(packer_, &p) != FLVMUX_OK) return IMUX_E_PACKER;
  *data = head_.get();
  *length = p.written;
  return IMUX_OK;
}
