/*
 * Feeds frames to the MP4MUX box writer and hands back what it produces for plain, index-first,
 * segmented and fragmented files. InputData creates the writer on the first frame and packs that
 * same frame; each frame's output replaces the last, so OutputData has to follow each InputData.
 * SetStreamEnd marks the end, and OutputIndex then builds the final index. Only when both have
 * happened does the next frame release everything and begin a new file. Fragment indexes take
 * another way out, through the detail callback.
 */
#include "mp4_muxer.h"

#include <string.h>

#include <new>

#include "mx_helpers.h"

namespace {

constexpr uint32_t kAdtsHeader = 7;
constexpr uint32_t kAdtsHeaderWithCrc = 9;
constexpr uint32_t kIndexLimit = 1u << 30;
constexpr uint32_t kSegmentLimit = 64u * 1024 * 1024;
constexpr uint32_t kMakerCode = 'Z' << 8 | 'Q';

uint32_t WriterMode(uint32_t target) {
  switch (target) {
    case IMUX_TARGET_MP4:
      return MP4MUX_MODE_PLAIN;
    case IMUX_TARGET_FMP4:
      return MP4MUX_MODE_FRAGMENTED;
    case 18:
      return MP4MUX_MODE_SEGMENTED;
    default:
      return MP4MUX_MODE_INDEX_FIRST;  // 11 and 14
  }
}

// Targets for which this is true get a segment buffer in Init. Process and GetFmp4Index later go
// by that buffer, not by the target.
bool Fragmented(uint32_t target) { return target == IMUX_TARGET_FMP4 || target == 18; }

}  // namespace

CMP4Muxer::~CMP4Muxer() { Release(); }

// The writer is destroyed before writer_memory_ goes, because it was created over that memory. The
// callback, the fragment settings and the enabled capabilities are kept, so they carry over to the
// next file.
void CMP4Muxer::Release() {
  if (writer_ != nullptr) MP4MUX_Detroy(writer_);
  writer_ = nullptr;
  writer_memory_.reset();
  output_.reset();
  output_size_ = output_length_ = 0;
  index_.reset();
  index_capacity_ = 0;
  grouping_ = std::vector<uint8_t>();
  segment_buffer_.reset();
  segment_capacity_ = 0;
}

uint32_t CMP4Muxer::Init(MX_INPUT_PARAM* in) {
  if (const uint32_t r = MxCheckCapa(in); r != IMUX_OK) return r;
  target_ = in->target_type;
  const uint32_t mode = WriterMode(target_);
  MP4MUX_PARAM& p = param_;
  p = MP4MUX_PARAM{};
  p.mode = mode;
  MP4MUX_MEDIA_INFO& m = p.media;
  m.video_stream_type = MxConvertStreamType(in->video_codec);
  m.audio_stream_type = MxConvertStreamType(in->audio_codec);
  m.private_stream_type = MxConvertStreamType(in->private_codec);
  m.track_flags = MP4MUX_TRACK_VIDEO;
  if (m.audio_stream_type != 0) m.track_flags |= MP4MUX_TRACK_AUDIO;
  // The test relies on the numeric order of the mode constants. When the track is on, the
  // converted private type serves only as a non-zero check and is replaced by 0xBD.
  if (private_enabled_ && m.private_stream_type != 0 && mode <= MP4MUX_MODE_INDEX_FIRST) {
    m.track_flags |= MP4MUX_TRACK_PRIVATE;
    m.private_stream_type = 0xBD;
  }
  m.encoder_version = 19800;
  m.encoder_date[0] = 2019;
  m.encoder_date[1] = 11;
  m.encoder_date[2] = 4;
  m.video_attr_present = in->video_attr_present;
  m.reorder_depth = in->reorder_depth;
  m.caller_words[0] = 2;
  m.caller_words[1] = 1;
  const float rate = in->frame_rate;
  m.video_sample_duration =
      rate >= 0.0625f && rate <= 480.0f ? static_cast<uint32_t>(90000.0f / rate) : 3600;
  m.clip_width = in->clip_width;
  m.clip_height = in->clip_height;
  m.width = in->width;
  m.height = in->height;
  m.audio_channels_minus_one = in->channels - 1u;
  m.audio_sample_rate = in->sample_rate;
  m.audio_bit_rate = in->bit_rate;
  uint32_t reserved = 0;
  // The reserved area is added to the output buffer as well: with pack_size 0 it is 2 MiB, so the
  // buffer becomes 4 MiB.
  if (target_ == IMUX_TARGET_MP4_RESERVED) {
    reserved = in->pack_size != 0 ? in->pack_size : 2u * 1024 * 1024;
    p.preindex_size = reserved;
  }
  if (Fragmented(target_)) {
    segment_buffer_.reset(new (std::nothrow) uint8_t[kSegmentSize]);
    if (segment_buffer_ == nullptr) return IMUX_E_MEMORY;
    segment_capacity_ = kSegmentSize;
  }
  if (MP4MUX_GetMemSize(&p) != MP4MUX_OK) return IMUX_E_PACKER;
  writer_memory_.reset(new (std::nothrow) uint64_t[(p.memory_size + 7) / 8]);
  output_size_ = kOutputSize + reserved;
  output_.reset(new (std::nothrow) uint8_t[output_size_]);
  index_.reset(new (std::nothrow) uint8_t[kIndexSize]);
  if (writer_memory_ == nullptr || output_ == nullptr || index_ == nullptr) return IMUX_E_MEMORY;
  index_capacity_ = kIndexSize;
  p.memory = writer_memory_.get();
  void* writer = nullptr;
  const uint32_t created = MP4MUX_Create(&p, &writer);
  if (created != MP4MUX_OK) {
    // A failed create may still have set the handle. It is destroyed here, while its memory
    // exists, because writer_ is not set yet and Release would pass it over.
    if (writer != nullptr) MP4MUX_Detroy(writer);
    return IMUX_E_PACKER;
  }
  writer_ = writer;
  if (Fragmented(target_)) {
    // The fragment settings are read only here, so a FMP4PackType call takes effect with the next
    // writer that is created.
    const uint32_t para[2] = {fmp4_.segment_index, fmp4_.fragment_rule};
    MP4MUX_SetFMP4Para(writer_, para);
  }
  return IMUX_OK;
}

uint32_t CMP4Muxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr || length > MX_FRAME_LIMIT) return IMUX_E_ARGUMENT;
  // Both flags are needed. After SetStreamEnd alone the writer has to survive, or OutputIndex
  // would have nothing to build the index from.
  if (ended_ && index_taken_) {
    // The last file is complete: this frame starts the next one.
    Release();
    ended_ = index_taken_ = first_i_seen_ = false;
    base_time_ = last_time_ = data_type_ = key_frame_ = 0;
  }
  if (writer_ == nullptr) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      Release();
      return r;
    }
  }
  return PackOneFrame(param, data, length);
}

// A fragment index larger than its buffer: the writer said how large it is
// and undid the call, so the call goes again with room for it.
template <typename Call>
uint32_t CMP4Muxer::WithSegmentRoom(Call call) {
  // A retry happens only if the writer asks for more than the present capacity, so the buffer
  // grows on each pass and the loop ends. With 3072 bytes and a reported need of 5000, the second
  // pass runs with exactly 5000. Needs above 64 MiB return the writer's error.
  for (;;) {
    // The record is rebuilt on each pass because the buffer may have moved. It carries this object
    // along, so that the static OutputDashIndex can find its way back.
    segment_ = DASH_INDEX_BUF{segment_buffer_.get(),      segment_capacity_, 0, 0, this,
                              &CMP4Muxer::OutputDashIndex};
    const uint32_t r = call(&segment_);
    if (r != MP4MUX_E_MEMORY || segment_.length <= segment_capacity_ ||
        segment_.length > kSegmentLimit) {
      return r;
    }
    // The old buffer is replaced only after the new one exists, so a failed allocation leaves
    // buffer and capacity in agreement.
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[segment_.length]);
    if (grown == nullptr) return IMUX_E_MEMORY;
    segment_buffer_ = std::move(grown);
    segment_capacity_ = segment_.length;
  }
}

uint32_t CMP4Muxer::Process(ProcessRecord* record) {
  MP4MUX_PROCESS_PARAM& p = record->p;
  if (segment_buffer_ == nullptr) return MP4MUX_Process(writer_, &p);
  return WithSegmentRoom([&](DASH_INDEX_BUF* segment) {
    p.segment = segment;
    return MP4MUX_Process(writer_, &p);
  });
}

uint32_t CMP4Muxer::PackOneFrame(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  // Zeroed for each frame, so the composition fields stay 0 on the paths that do not set them.
  ProcessRecord record{};
  MP4MUX_PROCESS_PARAM& p = record.p;
  uint32_t data_type = IMUX_DATA_VIDEO;
  uint32_t key = 0;
  bool video = true;
  switch (param->frame_type) {
    case IMUX_FRAME_I:
      if (!first_i_seen_) {
        first_i_seen_ = true;
        base_time_ = param->time_stamp;
      }
      p.frame_type = MP4MUX_FRAME_I;
      key = 1;
      break;
    case IMUX_FRAME_P:
      p.frame_type = MP4MUX_FRAME_P;
      break;
    case IMUX_FRAME_B:
      p.frame_type = MP4MUX_FRAME_B;
      break;
    case IMUX_FRAME_AUDIO:
    case IMUX_FRAME_AUDIO_2:
      video = false;
      p.frame_type = MP4MUX_FRAME_AUDIO;
      data_type = IMUX_DATA_AUDIO;
      if (param->audio_codec == 0x2001) {
        // MP4 carries raw AAC: the ADTS header goes, with its CRC when the
        // header says one follows.
        if (length < kAdtsHeader) return IMUX_E_ARGUMENT;
        uint32_t header = kAdtsHeader;
        // The mask checks the rest of the sync word and the two layer bits; a clear lowest bit
        // means a CRC follows. FF F1 therefore strips 7 bytes and FF F0 strips 9. Data without the
        // sync word loses 7.
        if (data[0] == 0xFF && (data[1] & 0xF6) == 0xF0 && (data[1] & 1) == 0) {
          header = kAdtsHeaderWithCrc;
        }
        if (length < header) return IMUX_E_ARGUMENT;
        data += header;
        length -= header;
      }
      break;
    case IMUX_FRAME_PRIVATE:
      video = false;
      p.frame_type = MP4MUX_FRAME_PRIVATE;
      data_type = IMUX_DATA_PRIVATE;
      // data and length are passed by address, and what the call leaves in them is packed below.
      // grouping_ is a member, so its bytes outlast this switch.
      if (const uint32_t r = GroupPrivtFrame(param, &grouping_, &data, &length, true);
          r != IMUX_OK) {
        return r;
      }
      break;
    default:
      return IMUX_E_UNSUPPORTED;
  }
  p.key_frame = key;
  if (video) {
    if (param->reorder_depth == 0) {
      p.time_stamp = param->time_stamp;
    } else {
      // Decode time from the frame counter; the presentation time may lie
      // before it (B frames), so the offset is signed. The counter starts at
      // the first key frame, so the presentation time is taken from there.
      const float decode = static_cast<float>(param->frame_number) * param->frame_interval;
      // With a base of 1000, frame 3 at interval 40 decodes at 120; a time stamp of 1080 gives
      // 1080 - 1000 - 120, an offset of -40. The unsigned difference wraps and the cast restores
      // the sign.
      p.time_stamp = decode >= 0 && decode < 4294967296.0f ? static_cast<uint32_t>(decode) : 0;
      p.composition_offset = static_cast<int32_t>(param->time_stamp - base_time_ - p.time_stamp);
      p.composition_flag = 1;
    }
  } else {
    p.time_stamp = param->time_stamp - base_time_;
  }
  const float interval = param->frame_interval;
  p.frame_duration =
      interval >= 0 && interval < 4294967296.0f ? static_cast<uint32_t>(interval) : 0;
  p.frame_number = param->frame_number;
  p.data = data;
  p.length = length;
  p.output = output_.get();
  p.output_capacity = output_size_;
  record.maker = kMakerCode;
  // Entry 2 of abs_time is left out, and the other seven are widened to 32 bits to match the
  // record.
  const uint16_t* t = param->abs_time;
  const uint32_t abs[7] = {t[0], t[1], t[3], t[4], t[5], t[6], t[7]};
  memcpy(record.abs_time, abs, sizeof(abs));
  const uint32_t r = Process(&record);
  if (r == MP4MUX_E_PREINDEX_FULL) return IMUX_E_BOX_BUFFER;
  if (r != MP4MUX_OK) return IMUX_E_PACKER;
  // The length is set, not added to: the writer was given the start of output_, so this frame has
  // overwritten the one before.
  output_length_ = p.output_length;
  data_type_ = data_type;
  key_frame_ = key;
  last_time_ = param->time_stamp;
  return IMUX_OK;
}

// Passes the fragment index on to the registered callback; without one the index is dropped and
// the writer still sees success. info lives on this stack frame, so the callback must not keep its
// address.
uint32_t CMP4Muxer::OutputDashIndex(DASH_INDEX_BUF* segment, void* user) {
  CMP4Muxer* self = static_cast<CMP4Muxer*>(user);
  if (self->detail_callback_ != nullptr) {
    MX_DETAIL_DATA_INFO info{};
    info.data = segment->buffer;
    info.length = segment->length;
    info.type = 13;
    info.sub_type = 5;
    info.kind = IMUX_DETAIL_FRAGMENT_INDEX;
    self->detail_callback_(&info, self->detail_user_);
  }
  return MP4MUX_OK;
}

uint32_t CMP4Muxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  if (output_ == nullptr || output_length_ == 0) return IMUX_E_STATE;
  *data = output_.get();
  *length = output_length_;
  param->data_type = data_type_;
  param->key_frame = key_frame_;
  param->time_stamp = last_time_;
  output_length_ = 0;
  return IMUX_OK;
}

// The first call keeps the writer for OutputIndex. A second call frees it with all buffers,
// whether or not the index was fetched, and OutputIndex then returns IMUX_E_ARGUMENT.
uint32_t CMP4Muxer::SetStreamEnd() {
  if (ended_) {
    Release();
    return IMUX_OK;
  }
  ended_ = true;
  // The open fragment is closed and its index delivered.
  if (writer_ != nullptr && Fragmented(target_)) GetFmp4Index();
  return IMUX_OK;
}

uint32_t CMP4Muxer::OutputIndex(uint8_t** data, uint32_t* length) {
  if (data == nullptr || length == nullptr || writer_ == nullptr || index_ == nullptr) {
    return IMUX_E_ARGUMENT;
  }
  // Success with the index switched off leaves *data and *length as the caller set them.
  if (!index_enabled_) return IMUX_OK;
  for (;;) {
    index_record_ = MP4_INDEX_BUF{};
    index_record_.buffer = index_.get();
    index_record_.capacity = index_capacity_;
    index_record_.end_of_stream = ended_ ? 1 : 0;
    const uint32_t r = MP4MUX_BuildIndex(writer_, &index_record_);
    if (r == MP4MUX_OK) break;
    if (r != MP4MUX_E_MEMORY) return IMUX_E_PACKER;
    // The index is built afresh on each pass, so the old buffer can go before the new one is
    // allocated. Capacity doubles from 2 MiB up to 1 GiB, which is still tried; a further request
    // fails, so the doubling cannot overflow 32 bits.
    index_.reset();
    if (index_capacity_ >= kIndexLimit) return IMUX_E_MEMORY;
    index_capacity_ *= 2;
    index_.reset(new (std::nothrow) uint8_t[index_capacity_]);
    if (index_ == nullptr) {
      index_capacity_ = 0;
      return IMUX_E_MEMORY;
    }
  }
  uint32_t n = index_record_.length;
  // For the reserved target the caller also gets the padding and the mdat header behind the index:
  // 1000 bytes of index, 500 of padding and 8 of header give 1508.
  if (target_ == IMUX_TARGET_MP4_RESERVED) {
    n += static_cast<uint32_t>(index_record_.padding_length + index_record_.mdat_header_length);
  }
  *data = index_.get();
  *length = n;
  // An index fetched before the end of the stream does not close the file, so frames may follow
  // it.
  if (ended_) index_taken_ = true;
  return IMUX_OK;
}

uint32_t CMP4Muxer::FMP4PackType(MX_FMP4_PACK_PARA* para) {
  if (para != nullptr) fmp4_ = *para;
  return IMUX_OK;
}

uint32_t CMP4Muxer::GetFmp4Index() {
  if (writer_ == nullptr || segment_buffer_ == nullptr) return IMUX_E_STATE;
  return WithSegmentRoom(
      [&](DASH_INDEX_BUF* segment) { return MP4MUX_BuildSegmentIndex(writer_, segment); });
}

uint32_t CMP4Muxer::RegisterDetailCallBack(MX_DETAIL_CALLBACK callback, void* user) {
  detail_callback_ = callback;
  detail_user_ = user;
  return IMUX_OK;
}

uint32_t CMP4Muxer::EnableCapacity(int32_t code, void*) {
  // This code toggles: sending it twice turns the index back on. The private code only switches
  // on, and it counts when Init next runs.
  if (code == IMUX_CAPA_MP4_INDEX) index_enabled_ = !index_enabled_;
  if (code == IMUX_CAPA_MP4_PRIVATE) private_enabled_ = true;
  return IMUX_OK;
}
