#include "diza_mp4_demux.h"

#include <string.h>

#include <new>

#include "byte_order.h"
#include "diza_engine_memory.h"
#include "diza_stream_helpers.h"
#include "media_header.h"

namespace {

constexpr uint32_t kFirstFrameBuffer = 512 * 1024;
constexpr uint32_t kSlack = 8 * 1024;
// A frame this large is not a frame: the buffer stops doubling there.
constexpr uint32_t kMaxFrameBuffer = 256u << 20;

bool IsVideo(uint32_t codec) {
  return codec == ISO_CODEC_H264 || codec == ISO_CODEC_H265 || codec == ISO_CODEC_MP4V;
}

bool IsAudio(uint32_t codec) {
  return codec == ISO_CODEC_AAC || codec == ISO_CODEC_MP3 || codec == ISO_CODEC_G711A ||
         codec == ISO_CODEC_G711U;
}

}  // namespace

uint32_t DIZAMP4Demux::Clock::Stamp(uint32_t time, bool composition) {
  if (composition) {
    if (!first_set) {
      first = time;
      first_set = true;
    }
    return time - first;
  }
  // The parser reports each sample's end: the previous end is this one's
  // start.
  const uint32_t stamp = fresh ? time : last;
  fresh = false;
  last = time;
  return stamp;
}

DIZAMP4Demux::DIZAMP4Demux() = default;

DIZAMP4Demux::~DIZAMP4Demux() { ReleaseDemux(); }

int32_t DIZAMP4Demux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  const int32_t r = SetOutputType(param->output_type);
  if (r != DIZA_OK) return r;
  return InitDemux(param->file_path);
}

void DIZAMP4Demux::ReleaseDemux() {
  if (parser_ != nullptr) ISODemux_Destroy(parser_);
  parser_ = nullptr;
  parser_memory_.reset();
  frame_.reset();
  capacity_ = 0;
  frame_pending_ = false;
  random_access_ = false;
  end_of_file_ = false;
  stream_ended_ = false;
  seek_mode_ = 0;
}

bool DIZAMP4Demux::AllocFrameBuf(uint32_t size) {
  uint32_t capacity = size;
  if (frame_ == nullptr && capacity < kFirstFrameBuffer) capacity = kFirstFrameBuffer;
  if (capacity > kMaxFrameBuffer) return false;
  // The slack behind the capacity is never handed to the parser.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity + kSlack]);
  if (!buffer) return false;
  memset(buffer.get(), 0xAC, capacity + kSlack);
  frame_ = std::move(buffer);
  capacity_ = capacity;
  return true;
}

int32_t DIZAMP4Demux::InitDemux(const char* path) {
  ReleaseDemux();
  file_mode_ = path != nullptr;
  param_ = _ISO_DEMUX_PARAM_{};
  param_.stream_type = file_mode_ ? ISO_STREAM_FILE : ISO_STREAM_PUSH;
  param_.file_path = path;
  if (ISODemux_GetMemSize(&param_) != ISO_DEMUX_OK) return DIZA_E_CORE;
  if (!AllocFrameBuf(1u << 20)) {
    ReleaseDemux();
    return DIZA_E_MEMORY;
  }
  uint32_t created = ISO_DEMUX_OK;
  const int32_t r = qv::demux::CreateEngineInMemory(param_.memory_size, &parser_memory_, &parser_,
                                                    [&](void* memory, void** parser) {
                                                      param_.memory = memory;
                                                      created = ISODemux_Create(&param_, parser);
                                                      return created == ISO_DEMUX_OK;
                                                    });
  if (r != DIZA_OK) {
    ReleaseDemux();
    // A layout the file reader does not take (samples in fragments only)
    // is told apart from a damaged file.
    return created == ISO_DEMUX_E_UNSUPPORTED ? DIZA_E_UNSUPPORTED : r;
  }
  param_.file_path = nullptr;  // the parser keeps its own copy
  video_ = audio_ = private_ = Clock{};
  video_frames_ = 0;
  header_seen_ = false;
  return DIZA_OK;
}

bool DIZAMP4Demux::IsMediaInfoHeader(const uint8_t* data, uint32_t length) {
  VEK_MEDIAINFO h;
  return length >= VEK_MEDIA_HEADER_SIZE && VEKReadMediaHeader(data, length, &h) != 0;
}

uint32_t DIZAMP4Demux::GetMediaType(uint32_t codec) {
  switch (codec) {
    case ISO_CODEC_H264:
      return DIZA_CODEC_H264;
    case ISO_CODEC_H265:
      return DIZA_CODEC_H265;
    case ISO_CODEC_MP4V:
      return DIZA_CODEC_MPEG4;
    case ISO_CODEC_AAC:
      return DIZA_CODEC_AAC;
    case ISO_CODEC_MP3:
      return DIZA_CODEC_MPA;
    case ISO_CODEC_G711A:
      return DIZA_CODEC_G711A;
    case ISO_CODEC_G711U:
      return DIZA_CODEC_G711U;
    case ISO_CODEC_PRIVATE:
      return DIZA_CODEC_PRIVATE;
    default:
      return 0;
  }
}

int32_t DIZAMP4Demux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  if (file_mode_) return DIZA_E_UNSUPPORTED;
  if (data == nullptr && length == DIZA_FLUSH_LENGTH) {
    // The samples of a fragment that are still held come out without
    // further input.
    if (parser_ == nullptr) return DIZA_E_NEED_DATA;
    static uint8_t kNothing[1];
    _ISO_DEMUX_PROCESS_ io{};
    io.buffer = kNothing;
    io.size = 0;
    if (ISODemux_Process(&io, parser_) == ISO_DEMUX_OK && io.output != nullptr &&
        io.output->data != nullptr) {
      process_.output = io.output;
      frame_pending_ = true;
      return DIZA_OK;
    }
    return DIZA_E_NEED_DATA;
  }
  if (data == nullptr || remain == nullptr) return DIZA_E_ARGUMENT;
  if (!header_seen_ && IsMediaInfoHeader(data, length)) {
    header_seen_ = true;
    data += VEK_MEDIA_HEADER_SIZE;
    length -= VEK_MEDIA_HEADER_SIZE;
  }
  if (length == 0) {
    *remain = 0;
    return DIZA_E_NEED_DATA;
  }
  if (parser_ == nullptr) return DIZA_E_NO_FRAME;
  header_seen_ = true;  // MP4 bytes came: no media header can follow
  _ISO_DEMUX_PROCESS_ io{};
  io.buffer = const_cast<uint8_t*>(data);
  io.size = length;
  const uint32_t r = ISODemux_Process(&io, parser_);
  if (io.random_access) random_access_ = true;
  *remain = io.remaining <= length ? io.remaining : 0;
  if (r == ISO_DEMUX_NEED_DATA) return DIZA_E_NEED_DATA;
  if (r == ISO_DEMUX_OK) {
    if (io.output != nullptr && io.output->data != nullptr) {
      process_.output = io.output;
      frame_pending_ = true;
    }
    return DIZA_OK;
  }
  // Bytes behind the last sample are no media: said once, then taken
  // without a word, so a long tail is one refusal, not one per block.
  if (r == ISO_DEMUX_E_END) {
    if (stream_ended_) return DIZA_E_NEED_DATA;
    stream_ended_ = true;
    return DIZA_E_DATA;
  }
  // The refused sample or box is passed over; the bytes behind it are
  // handed back, not dropped. A layout the stream cannot read (the index
  // behind the media data) is refused as such.
  return r == ISO_DEMUX_E_UNSUPPORTED ? DIZA_E_UNSUPPORTED : DIZA_E_DATA;
}

int32_t DIZAMP4Demux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (parser_ == nullptr) return DIZA_E_NO_FRAME;
  if (file_mode_) return FileOutput(packet);
  if (!frame_pending_) return DIZA_E_NO_FRAME;
  frame_pending_ = false;
  return ProcessFrame(process_.output, packet);
}

int32_t DIZAMP4Demux::FileOutput(_DIZA_PACKET_INFO_* packet) {
  if (end_of_file_) {
    packet->end_of_file = 1;
    return DIZA_E_NO_FRAME;
  }
  _ISO_DEMUX_PROCESS_ io{};
  if (seek_mode_ != 0) {
    io.seek_mode = seek_mode_;
    io.seek_frame = seek_frame_;
    io.seek_time = seek_time_;
    if (seek_mode_ == 1) video_frames_ = seek_frame_;
    video_.fresh = audio_.fresh = private_.fresh = true;
    if (seek_mode_ == 1) VideoStartAfterSeek(seek_frame_);
    seek_mode_ = 0;
  }
  for (;;) {
    const uint32_t r = ProcessGrowing(&io);
    if (r == ISO_DEMUX_E_BUFFER) return DIZA_E_MEMORY;
    io.seek_mode = 0;
    if (r == ISO_DEMUX_OK || r == ISO_DEMUX_E_MALFORMED) {
      if (io.output != nullptr && io.output->data != nullptr) {
        const int32_t p = ProcessFrame(io.output, packet);
        if (p == DIZA_OK) return DIZA_OK;
        // Text is no frame of ours; a damaged private frame is refused.
        if (p != DIZA_E_UNSUPPORTED) return p;
        continue;
      }
      // A refused sample is passed over, and said so: this call carries no
      // frame and the next one goes on behind it.
      if (r == ISO_DEMUX_E_MALFORMED) return DIZA_E_DATA;
      continue;
    }
    if (r == ISO_DEMUX_E_END) {
      *packet = _DIZA_PACKET_INFO_{};
      packet->end_of_file = 1;
      end_of_file_ = true;
      return DIZA_OK;
    }
    return static_cast<int32_t>(0x80000008u);
  }
}

uint32_t DIZAMP4Demux::ProcessGrowing(_ISO_DEMUX_PROCESS_* io) {
  for (;;) {
    io->buffer = frame_.get();
    io->size = capacity_;
    const uint32_t r = ISODemux_Process(io, parser_);
    if (r != ISO_DEMUX_E_BUFFER) return r;
    // A sample the largest buffer cannot hold is refused, not retried.
    if (capacity_ >= kMaxFrameBuffer ||
        !AllocFrameBuf(capacity_ > kMaxFrameBuffer / 2 ? kMaxFrameBuffer : capacity_ * 2)) {
      return r;
    }
  }
}

// The parser gives each sample's end, so the sample a seek lands on would
// be stamped one frame late: the end of the sample before it is its start,
// as in play from the beginning.
void DIZAMP4Demux::VideoStartAfterSeek(uint32_t frame) {
  if (frame == 0) {
    video_.last = 0;
    video_.fresh = false;
    return;
  }
  _ISO_DEMUX_PROCESS_ before{};
  before.seek_mode = 1;
  before.seek_frame = frame - 1;
  if (ProcessGrowing(&before) != ISO_DEMUX_OK || before.output == nullptr ||
      before.output->data == nullptr || !IsVideo(before.output->codec) ||
      before.output->composition != 0) {
    return;
  }
  video_.last = before.output->time_stamp;
  video_.fresh = false;
}

int32_t DIZAMP4Demux::ProcessFrame(const _ISO_DEMUX_OUTPUT_* out, _DIZA_PACKET_INFO_* packet) {
  *packet = _DIZA_PACKET_INFO_{};
  packet->data = out->data;
  packet->length = out->length;
  packet->codec = GetMediaType(out->codec);
  packet->stream.words[4] = out->composition;
  const bool composition = out->composition != 0;
  if (IsAudio(out->codec)) {
    const uint32_t t = audio_.Stamp(out->time_stamp, composition);
    packet->container_time = packet->time_stamp = t;
    DIZA_AUDIO_DESC& a = packet->stream.audio;
    a.channels = out->channels;
    a.bits_per_sample = out->bits_per_sample;
    a.sample_rate = out->sample_rate;
    a.bit_rate = out->audio_reserved;
    packet->stream_id = 0xC0;
    return DIZA_OK;
  }
  if (IsVideo(out->codec)) {
    const uint32_t t = video_.Stamp(out->time_stamp, composition);
    packet->container_time = packet->time_stamp = t;
    DIZA_VIDEO_DESC& v = packet->stream.video;
    v.frame_number = video_frames_++;
    v.width = out->width;
    v.height = out->height;
    v.frame_rate = out->frame_rate;
    packet->stream_id = 0xE0;
    packet->basic.packaging_type = out->stereoscopic ? 0x88 : 0;
    return DIZA_OK;
  }
  if (out->codec == ISO_CODEC_PRIVATE) {
    if (!DIZAPrivateFrameType(out->data, out->length, &packet->stream.priv.private_type)) {
      return DIZA_E_DATA;
    }
    const uint32_t t = private_.Stamp(out->time_stamp, composition);
    packet->container_time = packet->time_stamp = t;
    return DIZA_OK;
  }
  return DIZA_E_UNSUPPORTED;
}

int32_t DIZAMP4Demux::SetOutputType(uint32_t output_type) {
  if ((output_type & 0xFFFFFF21u) != 0) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZAMP4Demux::DestoryHandle() {
  ReleaseDemux();
  return DIZA_OK;
}

int32_t DIZAMP4Demux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
      return DIZA_OK;
    case 1:
      video_frames_ = 0;
      return DIZA_OK;
    case 2:
      frame_pending_ = false;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

int32_t DIZAMP4Demux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZAMP4Demux::Seek(_DIZA_SEEK_INFO_* seek) {
  if (seek == nullptr) return DIZA_E_ARGUMENT;
  if (file_mode_) {
    switch (seek->mode) {
      case 0:
        seek_mode_ = 0;
        return DIZA_OK;
      case 1:
      case 2:
        seek_mode_ = seek->mode;
        seek_frame_ = seek->frame_number;
        seek_time_ = seek->time_ms;
        end_of_file_ = false;
        return DIZA_OK;
      default:
        return DIZA_E_UNSUPPORTED;
    }
  }
  if (parser_ == nullptr || !random_access_) return DIZA_E_NO_FRAME;
  _ISO_DEMUX_PROCESS_ io{};
  io.seek_mode = seek->mode;
  io.seek_frame = seek->frame_number;
  io.seek_time = seek->time_ms;
  if (ISODemux_Process(&io, parser_) != ISO_DEMUX_OK || io.output == nullptr) {
    return DIZA_E_ARGUMENT;
  }
  frame_pending_ = false;
  stream_ended_ = false;
  if (seek->mode == 1) video_frames_ = seek->frame_number;
  video_.fresh = audio_.fresh = private_.fresh = true;
  seek->position = io.output->file_offset;
  return DIZA_OK;
}
