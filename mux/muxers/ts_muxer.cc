/*
 * Turns frames into MPEG-2 transport stream packets by way of the TSMUX packer. The first
 * InputData creates the packer and puts the media header in the output buffer; each InputData then
 * replaces the list of units that make up the current frame. OutputData returns the header once,
 * then packs one PES per call, moving through the units until none is left. A caller therefore
 * drains OutputData after each InputData, since a new frame drops whatever units remain. Returned
 * pointers lead into one shared buffer that the next OutputData overwrites.
 */
#include "ts_muxer.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

constexpr uint32_t kOutputSize = 9216;
constexpr uint32_t kLargePes = 2u * 1024 * 1024;
constexpr uint32_t kTsChunkFiller = 8;
constexpr uint8_t kAvcDelimiter[] = {0, 0, 0, 1, 0x09, 0x30, 0, 0};
// H.265 needs its own delimiter (NAL type 35, any picture type): the H.264
// form reads there as a reserved NAL type.
constexpr uint8_t kHevcDelimiter[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

// Room for the packets of the largest PES and the PAT and PMT in front:
// the first packet carries at least 170 bytes of it, the others 181.
uint32_t OutputSizeFor(uint32_t max_pes) {
  // Adding 180 before dividing rounds up: a PES of 5,120 bytes needs 29 shares of 181, so room is
  // made for 31 packets. The sum is 64-bit so that a large max_pes cannot wrap it.
  const uint64_t packets = 2 + (static_cast<uint64_t>(max_pes) + 180) / 181;
  return std::max<uint64_t>(kOutputSize, packets * TSMUX_PACKET_SIZE + TSMUX_PSI_SIZE);
}

// NAL header byte after the start code at the frame's start; -1 without one.
int FirstNalByte(const uint8_t* d, uint32_t n) {
  // The length test covers the NAL header byte as well, so a bare start code gives -1, a value no
  // byte can equal.
  if (n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return d[4];
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1) return d[3];
  return -1;
}

}  // namespace

CTSMuxer::~CTSMuxer() { Release(); }

// Drops the handle together with the memory it was created in. Assigning new vectors lets go of
// their storage, which clear() would keep. With packer_ null the next InputData runs Init again,
// and with output_ null OutputData answers IMUX_E_STATE.
void CTSMuxer::Release() {
  packer_ = nullptr;
  packer_memory_.reset();
  output_.reset();
  grouping_ = std::vector<uint8_t>();
  delimited_ = std::vector<uint8_t>();
  output_length_ = 0;
}

uint32_t CTSMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  // Kept in a member because param->target_type is overwritten below for target 9, while TakeFrame
  // still has to tell the two targets apart.
  target_ = param->target_type;
  const bool large = target_ == IMUX_TARGET_TS_ANY_SIZE;
  TSMUX_STREAM_INFO& s = stream_info_;
  s = TSMUX_STREAM_INFO{};
  s.video_stream_type = MxConvertStreamType(param->video_codec);
  s.audio_stream_type = MxConvertStreamType(param->audio_codec);
  s.private_stream_type = MxConvertStreamType(param->private_codec);
  s.max_pes_size = param->pack_size;
  s.stream_flags = TSMUX_STREAM_VIDEO;
  if (s.audio_stream_type != 0) s.stream_flags |= TSMUX_STREAM_AUDIO;
  if (s.private_stream_type != 0 && !large) s.stream_flags |= TSMUX_STREAM_PRIVATE;
  s.descriptor_flags = 0x4F | (s.audio_stream_type != 0 ? TSMUX_DSC_AUDIO : 0);
  TSMUX_VIDEO_INFO& v = s.video;
  v.encoder_version = 19800;
  v.year = 2019;
  v.month = 11;
  v.day = 4;
  v.width = param->width;
  v.height = param->height;
  v.attr_present = param->video_attr_present;
  v.reorder_depth = param->reorder_depth;
  v.attr_bit = param->video_attr_bit;
  v.lean_coding = param->lean_coding;
  v.coding_kind = 2;
  v.marker = 1;
  // The duration below counts ticks of a 90 kHz clock: 25 frames per second give 3600 and 29.97
  // give 3003. A rate that is out of range, zero or NaN fails the comparison and also gets 3600.
  const float rate = param->frame_rate;
  v.frame_duration =
      rate >= 0.0625f && rate <= 480.0f ? static_cast<uint32_t>(90000.0f / rate) : 3600;
  v.rate_mode = param->video_rate_mode;
  s.clip_switch = 1;
  s.clip[2] = param->clip_width;
  s.clip[3] = param->clip_height;
  if (s.audio_stream_type != 0) {
    // Zero channels would wrap around when one is subtracted, so it is stored as 0, the same as
    // mono.
    s.audio.channels_minus1 = param->channels == 0 ? 0 : param->channels - 1u;
    s.audio.sample_rate = param->sample_rate;
    s.audio.bit_rate = param->bit_rate;
  }
  if (large) {
    s.max_pes_size = kLargePes;
    s.private_stream_type = 0;
    s.descriptor_flags = 0;
    s.clip_switch = 0;
    param->target_type = IMUX_TARGET_TS;  // the media header announces a TS
  }

  TSMUX_PARAM p{};
  if (TSMUX_GetMemSize(&p) != TSMUX_OK) return IMUX_E_PACKER;
  // Computed after the target 9 override, so the buffer follows the 2 MiB limit and not pack_size.
  output_size_ = OutputSizeFor(s.max_pes_size);
  // The byte count is rounded up to 32-bit words, 10 bytes becoming 3, and the trailing
  // parentheses zero the memory.
  packer_memory_.reset(new (std::nothrow) uint32_t[(p.memory_size + 3) / 4]());
  output_.reset(new (std::nothrow) uint8_t[output_size_]);
  if (packer_memory_ == nullptr || output_ == nullptr) return IMUX_E_MEMORY;
  memset(media_header_, 0, sizeof(media_header_));
  if (const uint32_t r = MxBuildMediaHdr(param, media_header_); r != IMUX_OK) return r;
  memcpy(output_.get(), media_header_, sizeof(media_header_));
  output_length_ = sizeof(media_header_);
  header_pending_ = true;
  p.memory = packer_memory_.get();
  p.stream_info = &s;
  p.large_pes = large ? 1 : 0;
  if (TSMUX_Create(&p, &packer_) != TSMUX_OK) return IMUX_E_PACKER;
  return IMUX_OK;
}

uint32_t CTSMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  // A header not yet collected stays in output_, so its length survives further input.
  if (!header_pending_) output_length_ = 0;
  unit_index_ = 0;
  first_output_ = true;
  key_frame_ = false;
  // Emptied before anything can fail, so a rejected frame leaves no units of the previous one for
  // OutputData.
  units_.count = 0;
  if (packer_ == nullptr) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
  }
  return TakeFrame(param, data, length);
}

uint32_t CTSMuxer::Delimit(const MX_INPUT_PARAM& param, uint8_t** data, uint32_t* length) {
  const bool hevc = param.video_codec == 5;
  if (param.video_codec != 0x100 && !hevc) return IMUX_OK;
  const uint8_t* aud = hevc ? kHevcDelimiter : kAvcDelimiter;
  const uint32_t aud_length = hevc ? sizeof(kHevcDelimiter) : sizeof(kAvcDelimiter);
  const uint8_t* d = *data;
  const uint32_t n = *length;
  // The tests from here on leave the frame as it is and count as success: too short for a start
  // code, too long for one PES once the delimiter is added, no start code or zeros at the front,
  // or nothing but zeros.
  if (n < 3 || static_cast<uint64_t>(n) + aud_length > kLargePes) return IMUX_OK;
  if (!(d[0] == 0 && d[1] == 0 && (d[2] == 0 || d[2] == 1))) return IMUX_OK;
  if (std::all_of(d, d + n, [](uint8_t b) { return b == 0; })) return IMUX_OK;
  const int nal = FirstNalByte(d, n);
  // 0x46 is NAL type 35 shifted left by one. A frame that already opens with its delimiter does
  // not get a second.
  if (nal == (hevc ? 0x46 : 0x09)) return IMUX_OK;
  try {
    // A member holds the copy because the caller's data pointer leads into it after the return; it
    // stays valid until the next delimited frame or Release.
    delimited_.resize(static_cast<size_t>(n) + aud_length);
  } catch (const std::bad_alloc&) {
    return IMUX_E_MEMORY;
  }
  memcpy(delimited_.data(), aud, aud_length);
  memcpy(delimited_.data() + aud_length, d, n);
  *data = delimited_.data();
  *length = n + aud_length;
  return IMUX_OK;
}

uint32_t CTSMuxer::TakeFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  process_ = TSMUX_PROCESS_PARAM{};
  const uint32_t kind = MxConvertFrameType(param->frame_type);
  switch (param->frame_type) {
    case IMUX_FRAME_I:
    case IMUX_FRAME_P:
    case IMUX_FRAME_B:
      key_frame_ = param->frame_type == IMUX_FRAME_I;
      data_type_ = IMUX_DATA_VIDEO;
      stream_type_ = stream_info_.video_stream_type;
      if (target_ == IMUX_TARGET_TS_ANY_SIZE) {
        if (const uint32_t r = Delimit(*param, &data, &length); r != IMUX_OK) return r;
      }
      break;
    case IMUX_FRAME_AUDIO:
    case IMUX_FRAME_AUDIO_2:
      data_type_ = IMUX_DATA_AUDIO;
      stream_type_ = stream_info_.audio_stream_type;
      break;
    case IMUX_FRAME_PRIVATE:
      // Target 9's map lists no private stream.
      if (target_ == IMUX_TARGET_TS_ANY_SIZE) return IMUX_E_UNSUPPORTED;
      data_type_ = IMUX_DATA_PRIVATE;
      stream_type_ = stream_info_.private_stream_type;
      // Long units are cut into chunks: the 16-bit word count cannot say
      // where a unit over 65,535 words ends. A TS reader drops 12 bytes of
      // a later chunk whose bytes 4-7 differ from the unit's, so each head
      // is followed by 8 bytes that differ.
      if (const uint32_t r =
              GroupPrivtFrame(param, &grouping_, &data, &length, true, kTsChunkFiller);
          r != IMUX_OK) {
        return r;
      }
      break;
    default:
      return IMUX_E_UNSUPPORTED;
  }
  time_stamp_ = param->time_stamp;
  if (const uint32_t r = MxGetNaluInfo(param, stream_type_, &units_, data, length); r != IMUX_OK) {
    // A partly filled list must not reach OutputData.
    units_.count = 0;
    return r;
  }
  TSMUX_PROCESS_PARAM& p = process_;
  p.frame_kind = kind;
  p.frame_number = param->frame_number;
  p.key_frame = key_frame_ ? 1 : 0;
  // Clock reference and presentation time get the same value; a time stamp of 40 becomes 1800.
  p.pcr = param->time_stamp * 45;
  p.pts = param->time_stamp * 45;
  p.company_mark = ('Z' << 8) | 'Q';
  p.stream_layout = param->stream_layout;
  // Element 2 of abs_time is passed over, so the day comes from element 3.
  p.year = param->abs_time[0];
  p.month = param->abs_time[1];
  p.day = param->abs_time[3];
  p.hour = param->abs_time[4];
  p.minute = param->abs_time[5];
  p.second = param->abs_time[6];
  p.millisecond = param->abs_time[7];
  if (key_frame_) {
    TSMUX_VIDEO_INFO& v = stream_info_.video;
    v.width = param->width;
    v.height = param->height;
    v.attr_present = param->video_attr_present;
    v.reorder_depth = param->reorder_depth;
    v.attr_bit = param->video_attr_bit;
    if (TSMUX_SetStreamInfo(packer_, &stream_info_) != TSMUX_OK) {
      units_.count = 0;
      return IMUX_E_PACKER;
    }
  }
  return IMUX_OK;
}

uint32_t CTSMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (output_ == nullptr) return IMUX_E_STATE;
  if (header_pending_) {
    // The header goes out alone; the units of the frame already taken stay queued for the next
    // call.
    header_pending_ = false;
    param->data_type = IMUX_DATA_HEADER;
    param->key_frame = 0;
    param->time_stamp = 0;
    param->frame_start = 0;
    param->frame_end = 0;
    *data = output_.get();
    *length = MX_MEDIA_HEADER_SIZE;
    output_length_ = 0;
    return IMUX_OK;
  }
  if (unit_index_ >= units_.count) return IMUX_E_NO_OUTPUT;
  // A reference, because a partly packed unit is shortened in place below.
  auto& unit = units_.pieces[unit_index_];
  TSMUX_PROCESS_PARAM& p = process_;
  p.unit = unit.data;
  p.unit_length = unit.length;
  p.output = output_.get();
  p.output_size = output_size_;
  p.written = 0;
  p.one_pes = 1;
  p.consumed = 0;
  // Stays set for each call on the first unit, so a first unit split over three PES asks for the
  // tables three times.
  p.write_psi = unit_index_ == 0 ? 1 : 0;
  // A consumed count above the unit's length would wrap the subtraction below, so it is treated as
  // a packer failure, as is a call that writes nothing.
  if (TSMUX_Process(packer_, &p) != TSMUX_OK || p.written == 0 || p.consumed > unit.length) {
    return IMUX_E_PACKER;
  }
  output_length_ = p.written;
  if (p.consumed == unit.length) {
    ++unit_index_;
  } else {
    // A 12,000-byte unit with 5,000 bytes consumed goes on at its byte 5,000 with 7,000 left.
    unit.data += p.consumed;
    unit.length -= p.consumed;
  }
  param->data_type = data_type_;
  param->key_frame = key_frame_ ? 1 : 0;
  param->time_stamp = time_stamp_;
  param->frame_start = first_output_ ? 1 : 0;
  // Tested after the index has moved, so the PES that ends the last unit carries the mark; a frame
  // of one PES has both start and end set.
  param->frame_end = unit_index_ >= units_.count ? 1 : 0;
  first_output_ = false;
  *data = output_.get();
  *length = output_length_;
  return IMUX_OK;
}
