#include "diza_mpeg2_demux.h"

#include <string.h>

#include <new>
#include <utility>

#include "byte_order.h"
#include "diza_engine_memory.h"
#include "video_codec_info.h"

namespace {

// Container bytes between packets (tables, maps, pack headers) wait for the
// next frame's packet; a stream of packets no frame takes cannot push them
// past this.
constexpr uint32_t kMaxBetween = 4u << 20;
// A frame whose packets never change their time stamp would otherwise grow
// without end: past this it is dropped as damaged.
constexpr uint32_t kMaxFrame = 64u << 20;

using qv::demux::Get16;

constexpr uint32_t kPrivateBlockHeader = 4;
constexpr uint32_t kMaxPrivateBlocks = 64;
constexpr uint32_t kMaxCoreStreams = 16;
constexpr uint32_t kProbeBytes = 10240;

constexpr uint32_t kLegacyStreamType = 0xB0;
constexpr uint32_t kLegacyBlockHeader = 20;
constexpr uint32_t kLegacyP = 0x1004;
constexpr uint32_t kLegacyB = 0x1005;

bool IsLegacyBlockType(uint32_t t) {
  return (t >= 0x1001 && t <= 0x1005) || (t >= 0x3001 && t <= 0x3005) || t == 0x2001 || t == 0x2002;
}

// Video whose frames the end-of-frame marks never end: access units of
// these codecs may span several marked packets.
bool IgnoresMarks(uint32_t stream_type) {
  return stream_type == 0x1B || stream_type == 0x24 || stream_type == 0xB2;
}

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// The parser's codec for the video it cuts into pictures: MPEG-2, H.264
// (also the extended form, 0xB2) and H.265; 0 for the rest.
uint32_t ParserCodec(uint32_t stream_type) {
  switch (stream_type) {
    case 0x02:
      return 2;
    case 0x1B:
    case 0xB2:
      return 0x100;
    case 0x24:
      return 5;
    default:
      return 0;
  }
}

uint32_t FlagReport(int bit, bool ts) {
  static const uint32_t kCodes[7] = {0x01020100, 0x01020200, 0x01020300, 0x01030200,
                                     0x01030300, 0x01030100, 0x01FF0001};
  return bit == 2 && ts ? 0x01030400 : kCodes[bit];
}

}  // namespace

DIZAMpeg2Demux::DIZAMpeg2Demux(uint32_t system_format) : system_format_(system_format) {}

DIZAMpeg2Demux::~DIZAMpeg2Demux() { DestoryHandle(); }

int32_t DIZAMpeg2Demux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  DestoryHandle();
  if (param->system_format != system_format_) return DIZA_E_UNSUPPORTED;
  video_codec_ = param->video_codec & 0xFFFF;
  audio_codec_ = param->audio_codec & 0xFFFF;
  every_block_a_frame_ = static_cast<uint32_t>(param->count) != 0;
  return SetOutputType(param->output_type);
}

int32_t DIZAMpeg2Demux::SetOutputType(uint32_t output_type) {
  if (output_type >= 256) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZAMpeg2Demux::SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t, void* user) {
  callback_ = callback;
  user_ = user;
  return DIZA_OK;
}

int32_t DIZAMpeg2Demux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }

void DIZAMpeg2Demux::Report(uint32_t code, uint64_t value) {
  if (callback_ == nullptr) return;
  _DIZA_ANA_ERROR_INFO_ info{};
  info.code = code;
  info.reserved1 = value;
  callback_(&info, user_);
}

int32_t DIZAMpeg2Demux::CreateCore() {
  MPEG2_DEMUX_PARAM p{};
  p.system_type = system_format_ == DIZA_SYSTEM_TS ? MPEG2_SYSTEM_TS : MPEG2_SYSTEM_PS;
  p.max_streams = kMaxCoreStreams;
  if (output_type_ & DIZA_OUT_NO_KEY_WAIT) {
    // Streams without a map flow with the caller's codecs.
    p.video_stream_type = DIZAStreamTypeFromCodec(video_codec_);
    p.audio_stream_type = DIZAStreamTypeFromCodec(audio_codec_);
  }
  const int64_t size = MPEG2Demux_GetMemSize(&p) == MPEG2_DEMUX_OK ? p.memory_size : -1;
  return qv::demux::CreateEngineInMemory(size, &core_memory_, &core_,
                                         [&p](void* memory, void** core) {
                                           p.memory = memory;
                                           return MPEG2Demux_Create(&p, core) == MPEG2_DEMUX_OK;
                                         });
}

void DIZAMpeg2Demux::ReleaseOutput() {
  if (handed_out_ != nullptr) DropHandedOut(handed_out_);
  handed_out_ = nullptr;
}

void DIZAMpeg2Demux::DropHandedOut(Frame* f) {
  if (f->parsed == 0) {
    DropFrame(f);
    return;
  }
  ConsumeParsed(f, f->parsed);
  f->parsed = 0;
}

void DIZAMpeg2Demux::DropFrame(Frame* f) {
  f->data.Clear();
  f->container.Clear();
}

int32_t DIZAMpeg2Demux::KeepContainerBytes(Frame* f, const uint8_t* bytes, uint32_t n) {
  if (f == nullptr) {
    // Bytes of no frame pile up only as far as a stream of packets that no
    // frame takes could push them.
    if (between_.size() > kMaxBetween) between_.Clear();
    return between_.AppendGrowing(bytes, n) ? DIZA_OK : DIZA_E_MEMORY;
  }
  if (f->dropping) {
    between_.Clear();  // a dropped frame never comes out
    return DIZA_OK;
  }
  if (!f->container.AppendGrowing(between_.data(), between_.size()) ||
      !f->container.AppendGrowing(bytes, n)) {
    return DIZA_E_MEMORY;
  }
  between_.Clear();
  return DIZA_OK;
}

int32_t DIZAMpeg2Demux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  if (data == nullptr) return length == DIZA_FLUSH_LENGTH ? Flush() : DIZA_E_ARGUMENT;
  if (remain == nullptr) return DIZA_E_ARGUMENT;
  ReleaseOutput();
  if (ready_ != nullptr) {
    DropHandedOut(ready_);  // a frame not fetched is overwritten
    ready_ = nullptr;
  }
  if ((output_type_ & (DIZA_OUT_ENCAPSULATED | DIZA_OUT_TRUST_CONTAINER)) ==
      (DIZA_OUT_ENCAPSULATED | DIZA_OUT_TRUST_CONTAINER)) {
    // Pictures cut across packets have no container bytes of their own.
    *remain = length;
    return DIZA_E_OUTPUT_TYPE;
  }
  // A packet can hold the ends of several pictures: those already
  // gathered come out before more input is read.
  for (int i = 0; i < video_count_; ++i) {
    Frame* f = video_[i].get();
    if (!f->parsing || f->data.empty()) continue;
    const int32_t r = CutPicture(f, kFromTail);
    if (r != DIZA_OK || Ready()) {
      *remain = length;
      return r;
    }
  }
  uint32_t at = 0;
  const int32_t h = TakeMediaHeader(data, length, &at);
  if (h != DIZA_OK) {
    *remain = length;
    return h;
  }
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) return r;
  }
  for (;;) {
    *remain = length - at;
    if (at == length) return DIZA_E_NEED_DATA;
    MPEG2_DEMUX_PROCESS io{};
    // The core only reads the bytes it is given.
    io.data = const_cast<uint8_t*>(data + at);
    io.length = length - at;
    const int32_t r = MPEG2Demux_Process(&io, core_);
    if (r < 0) return r;
    const uint32_t used = (length - at) - io.remaining;
    if (io.error_flags != 0) ReportFlags(io.error_flags);
    const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
    // The core steps over bytes it cannot read up to the next unit it can
    // (the whole step when it found none).
    const uint32_t unreadable = (io.error_flags & MPEG2_DEMUX_ERR_SYNC) == 0 ? 0
                                : io.unit_offset < used                      ? io.unit_offset
                                                                             : used;
    if (encapsulated && (output_type_ & DIZA_OUT_KEEP_ALL) != 0) {
      if (unreadable > 0 && !passing_.container.AppendGrowing(data + at, unreadable)) {
        return DIZA_E_MEMORY;
      }
      if (passing_.container.size() >= kMaxBetween && unreadable == used) {
        // A long run (no stream of ours at all) comes out in pieces.
        at += used;
        *remain = length - at;
        ready_ = &passing_;
        return DIZA_OK;
      }
      if (!passing_.container.empty() && unreadable < used) {
        // A readable unit follows the run: the run comes out first and the
        // unit is presented again.
        *remain = length - at - unreadable;
        ready_ = &passing_;
        return DIZA_OK;
      }
      if (unreadable > 0) {
        at += used;
        continue;
      }
    }
    if (io.output != nullptr && io.output->payload_length > 0) {
      bool unconsumed = false;
      Frame* taken = nullptr;
      const int32_t s = PacketStep(*io.output, &unconsumed, &taken);
      if (unconsumed) {
        // The packet opens the next frame: it is presented again.
        const uint32_t unit =
            io.unit_offset != 0xFFFFFFFFu && io.unit_offset < used ? io.unit_offset : 0;
        *remain = length - at - unit;
        // What was read before it is not presented again: with output bit 1
        // it waits for the next frame's container bytes.
        if (encapsulated && unit > 0 && (output_type_ & DIZA_OUT_KEEP_ALL) != 0) {
          const int32_t k = KeepContainerBytes(nullptr, data + at, unit);
          if (k != DIZA_OK) return k;
        }
        return s;
      }
      if (s != DIZA_OK) {
        *remain = length - at - used;
        return s;
      }
      if (encapsulated) {
        // The packet from its own start: container headers read in the same
        // step go with it only when everything is kept (output bit 1).
        uint32_t start = 0;
        if ((output_type_ & DIZA_OUT_KEEP_ALL) == 0 && io.unit_offset < used) {
          start = io.unit_offset;
        }
        const int32_t k = KeepContainerBytes(taken, data + at + start, used - start);
        if (k != DIZA_OK) return k;
      }
    } else if (encapsulated) {
      // Without output bit 1 unreadable bytes are in no frame, however the
      // blocks cut them.
      const int32_t k = KeepContainerBytes(nullptr, data + at + unreadable, used - unreadable);
      if (k != DIZA_OK) return k;
    }
    at += used;
    *remain = length - at;
    if (Ready()) return DIZA_OK;
    if (used == 0) return DIZA_E_NEED_DATA;
  }
}

int32_t DIZAMpeg2Demux::FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* info) {
  if (system_format_ != DIZA_SYSTEM_PS) return DIZABaesDemux::FastCheck(input, info);
  if (input == nullptr || info == nullptr || input->data == nullptr) return DIZA_E_ARGUMENT;
  const uint8_t* data = input->data;
  const uint32_t length = input->length;
  input->remain = length;
  uint32_t at = 0;
  const int32_t h = TakeMediaHeader(data, length, &at);
  if (h != DIZA_OK) return h;
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) return r;
  }
  *info = _DIZA_OUTPUT_INFO_{};
  while (at < length) {
    MPEG2_DEMUX_PROCESS io{};
    io.data = const_cast<uint8_t*>(data + at);  // read only
    io.length = length - at;
    const int32_t r = MPEG2Demux_Process(&io, core_);
    if (r < 0) return r;
    const uint32_t used = (length - at) - io.remaining;
    uint32_t stream_class = DIZA_CLASS_NONE;
    if (io.output != nullptr && io.output->payload_length > 0) {
      DIZACodecFromStreamType(io.output->stream_type, &stream_class);
    }
    if (stream_class != DIZA_CLASS_NONE) {
      const uint32_t start = io.unit_offset < used ? io.unit_offset : 0;
      info->packet = data + at + start;
      info->packet_length = used - start;
      input->remain = length - at - used;
      DescribeProbe(*io.output, stream_class, info);
      return DIZA_OK;
    }
    if (used == 0) break;
    at += used;
  }
  input->remain = length - at;
  return DIZA_E_NEED_DATA;
}

void DIZAMpeg2Demux::DescribeProbe(const MPEG2_DEMUX_OUTPUT& out, uint32_t stream_class,
                                   _DIZA_OUTPUT_INFO_* info) {
  const MPEG2_DEMUX_PRIVATE_INFO* described =
      out.private_info != nullptr && (out.private_info->system.valid_flags & 1) != 0
          ? out.private_info
          : nullptr;
  const bool begins = !probe_seen_ || probe_frame_ended_ || out.stream_type != probe_type_ ||
                      out.stream_id != probe_id_ || out.pts != probe_pts_;
  probe_seen_ = true;
  probe_type_ = out.stream_type;
  probe_id_ = out.stream_id;
  probe_pts_ = out.pts;
  probe_frame_ended_ = EndsAtMark(stream_class, out.stream_type, out);
  info->frame_boundary = begins ? 1 : 0;
  DIZA_BASIC_DESC basic{};
  DIZA_STREAM_DESC desc{};
  uint32_t encryption = 0;
  if (described != nullptr) {
    memcpy(&basic, &described->system, sizeof(basic));
    memcpy(desc.words, described->stream.words, sizeof(desc.words));
    encryption = described->encryption;
  }
  info->encryption_kind = DIZAEncryptionKind(encryption);
  if (basic.packaging_type == 0x82) info->packaging_type = 0x82;
  const uint32_t codec = DIZACodecFromStreamType(out.stream_type, nullptr);
  const uint32_t time_stamp = out.pts / 45;
  switch (stream_class) {
    case DIZA_CLASS_VIDEO: {
      if (begins) {
        probe_frame_.Clear();
        const uint32_t n = out.payload_length < kProbeBytes ? out.payload_length : kProbeBytes;
        if (!probe_frame_.Append(out.payload, n)) probe_frame_.Clear();
      }
      uint32_t type = 0;
      _RAW_DATA_DEMUX_NAMESPACE_::VIDEO_CODEC_INFO probe{};
      if (encryption != 0) {
        type = GetVideoTypeFormSys(codec, desc.video.frame_kind);
      } else if (!probe_frame_.empty() &&
                 _RAW_DATA_DEMUX_NAMESPACE_::GetVideoCodecInfoFast(
                     codec, probe_frame_.data(), probe_frame_.size(), &probe) == VIDEO_PROBE_OK) {
        type = probe.frame_type;
      }
      DIZAProbeVideo(codec, type, desc.video, probe.width, probe.height, info);
      info->stream_id = out.stream_id;
      const float rate = desc.video.frame_rate;
      info->frame_rate = rate >= 0.0625f && rate <= 480.0f ? rate : 25.0f;
      info->frame_time = static_cast<uint32_t>(1000.0f / info->frame_rate);
      info->flags = basic.flags;
      info->time_stamp = time_stamp;
      if (described != nullptr && described->mfi.present) info->block_header = described->mfi.count;
      if (out.stream_id >= 0xE0 && out.stream_id < 0xE0 + kMaxVideoStreams) {
        DIZAProbeClock& clock = probe_clocks_[out.stream_id - 0xE0];
        clock.Step(type == DIZA_FRAME_I && described != nullptr, basic, time_stamp, DIZA_SYSTEM_PS);
        if (clock.valid) info->absolute_time = clock.time;
      }
      break;
    }
    case DIZA_CLASS_AUDIO: {
      const DIZA_AUDIO_DESC& a = desc.audio;
      const VEK_MEDIAINFO m = has_header_ ? header_ : VEK_MEDIAINFO{};
      info->codec = codec;
      info->channels = static_cast<uint16_t>(a.channels != 0 ? a.channels : m.audio_channels);
      info->bits_per_sample = static_cast<uint16_t>(
          a.bits_per_sample != 0 ? a.bits_per_sample : m.audio_bits_per_sample);
      info->sample_rate = a.sample_rate != 0 ? a.sample_rate : m.audio_samplesrate;
      info->bit_rate = a.bit_rate != 0 ? a.bit_rate : m.audio_bitrate;
      info->audio_time_stamp = time_stamp;
      info->audio_stream_id = out.stream_id;
      break;
    }
    default:
      info->codec = DIZA_CODEC_PRIVATE;
      // The first block's type when no description names one.
      info->private_type = desc.priv.private_type;
      if (info->private_type == 0 && out.payload_length >= 2)
        info->private_type = Get16(out.payload);
      info->private_word = desc.priv.words[0];
      info->private_time_stamp = time_stamp;
      break;
  }
}

int32_t DIZAMpeg2Demux::TakeMediaHeader(const uint8_t* data, uint32_t length, uint32_t* at) {
  if (header_checked_) return DIZA_OK;
  VEK_MEDIAINFO h;
  if (VEKReadMediaHeader(data, length, &h) && (h.video_format != 0 || h.audio_format != 0)) {
    header_ = h;
    has_header_ = true;
    header_checked_ = true;
    *at = VEK_MEDIA_HEADER_SIZE;
  } else if (length < VEK_MEDIA_HEADER_SIZE && VEKMayBeginMediaHeader(data, length)) {
    return DIZA_E_NEED_DATA;  // a media header may still be arriving
  } else if (system_format_ == DIZA_SYSTEM_PS) {
    header_checked_ = true;  // a program stream can carry one in its first block only
  }
  return DIZA_OK;
}

void DIZAMpeg2Demux::ReportFlags(uint32_t flags) {
  bool damaging = false;
  for (int bit = 0; bit < 7; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    Report(FlagReport(bit, system_format_ == DIZA_SYSTEM_TS), 0);
    // Null packets are the stuffing of constant-rate streams: no damage.
    if ((1u << bit) != MPEG2_DEMUX_ERR_RESERVED_PID) damaging = true;
  }
  if (!damaging || (output_type_ & (DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL)) != 0) return;
  Frame* f = current_video_;
  if (f != nullptr && !f->data.empty() && f != ready_) {
    if (f->parsing) ForgetParsed(f);
    f->data.Clear();
    f->dropping = true;
    discontinuity_ = true;
  }
}

DIZAMpeg2Demux::Frame* DIZAMpeg2Demux::FrameOf(uint32_t stream_class, uint32_t stream_id) {
  if (stream_class != DIZA_CLASS_VIDEO) return &aux_;
  for (int i = 0; i < video_count_; ++i) {
    if (video_[i]->stream_id == stream_id) return video_[i].get();
  }
  if (video_count_ == kMaxVideoStreams) return nullptr;
  video_[video_count_].reset(new (std::nothrow) Frame(qv::demux::DizaFrameBuffer::kDefaultMinimum));
  if (!video_[video_count_]) return nullptr;
  Frame* f = video_[video_count_++].get();
  f->stream_id = stream_id;
  return f;
}

int32_t DIZAMpeg2Demux::PacketStep(const MPEG2_DEMUX_OUTPUT& out, bool* unconsumed, Frame** taken) {
  uint32_t stream_class = DIZA_CLASS_NONE;
  const uint32_t codec = DIZACodecFromStreamType(out.stream_type, &stream_class);
  if (stream_class == DIZA_CLASS_NONE) return DIZA_OK;
  Frame* f = FrameOf(stream_class, out.stream_id);
  if (f == nullptr) return DIZA_OK;  // a 17th video stream
  const bool parse = stream_class == DIZA_CLASS_VIDEO && ParsesPictures(out);
  // Parsed pictures end where the parser says, not where the time changes.
  const bool begins = !f->active || f->stream_type != out.stream_type ||
                      f->stream_id != out.stream_id || f->parsing != parse ||
                      (!parse && f->pts != out.pts);
  if (begins && f->active) {
    const int32_t r = FinishFrame(f);
    if (r != DIZA_OK || Ready()) {
      *unconsumed = true;
      return r;
    }
  }
  if (begins && ParserCodec(f->stream_type) != ParserCodec(out.stream_type)) {
    // The same stream id moved to another codec (a new map or PMT): the
    // old parser would cut the new codec's bytes as its own.
    DropParser(f);
  }
  if (begins && parse && f->data.empty()) {
    ForgetParsed(f);
    f->dropping = false;
  }
  if (begins) {
    f->active = true;
    f->parsing = parse;
    f->dropping = false;
    f->stream_type = out.stream_type;
    f->stream_id = out.stream_id;
    f->pts = out.pts;
    f->stream_class = stream_class;
    f->codec = codec;
    f->described = false;
    f->encryption = 0;
    f->basic = DIZA_BASIC_DESC{};
    f->desc = DIZA_STREAM_DESC{};
    f->groups.Reset();
    f->container.Clear();  // what a frame that never came out left
    f->out_of_group = false;
    f->block_type = 0;
    f->interlaced = false;
    if (out.stream_type == kLegacyStreamType && out.private_info != nullptr) {
      if (out.payload_length < kLegacyBlockHeader) {
        DropFrame(f);
        f->dropping = true;
        return DIZA_E_DATA;
      }
      const uint32_t type = qv::demux::Le16(out.payload);
      if (IsLegacyBlockType(type)) f->block_type = type;
      f->interlaced = (qv::demux::Le32(out.payload + 8) & 0x20) != 0;
    }
  }
  if (stream_class == DIZA_CLASS_VIDEO) current_video_ = f;
  *taken = f;
  if (parse) {
    // Every described packet renews the description: pictures do not
    // follow the packets.
    TakeDescription(f, out);
    if (out.private_info != nullptr && (out.private_info->system.valid_flags & 1) != 0 &&
        out.private_info->encryption != 0) {
      saved_kind_ = out.private_info->stream.words[8];
    }
    CheckMediaHeader(out);
    return AppendParsed(f, out);
  }
  if (f->dropping) return DIZA_OK;
  if (!f->described) TakeDescription(f, out);
  if (stream_class == DIZA_CLASS_VIDEO && out.private_info != nullptr &&
      (out.private_info->system.valid_flags & 1) != 0 && out.private_info->encryption != 0) {
    saved_kind_ = out.private_info->stream.words[8];
  }
  CheckMediaHeader(out);
  const int32_t r = AppendPayload(f, out);
  if (r != DIZA_OK || !EndsAtMark(f->stream_class, f->stream_type, out)) return r;
  // The packet closes its frame: the next packet opens a new one whatever
  // its time stamp.
  f->active = false;
  return FinishFrame(f);
}

bool DIZAMpeg2Demux::ParsesPictures(const MPEG2_DEMUX_OUTPUT& out) const {
  if ((output_type_ & DIZA_OUT_TRUST_CONTAINER) == 0 || ParserCodec(out.stream_type) == 0) {
    return false;
  }
  const MPEG2_DEMUX_PRIVATE_INFO* info = out.private_info;
  if (info == nullptr || (info->system.valid_flags & 1) == 0) return true;
  // Streams our descriptors call packaged, or fragmented into groups, are
  // framed by their packets.
  const uint32_t packaging = static_cast<uint32_t>(info->system.system_type);
  if (packaging == 0x82 || info->mfi.count != 0) return false;
  if (system_format_ != DIZA_SYSTEM_PS) return true;
  return packaging != 0x84 && out.stream_type != 0x02;
}

int32_t DIZAMpeg2Demux::AppendParsed(Frame* f, const MPEG2_DEMUX_OUTPUT& out) {
  if (static_cast<uint64_t>(f->data.size()) + out.payload_length > kMaxFrame) {
    // No picture boundary in all that: damaged beyond use.
    DropFrame(f);
    ForgetParsed(f);
    f->dropping = true;
    discontinuity_ = true;
    return DIZA_E_DATA;
  }
  const bool fresh = out.pts != f->last_packet_pts;
  f->last_packet_pts = out.pts;
  // A run of packets repeating a stamp needs only its first mark: a picture
  // beginning anywhere in the run finds a mark that is not fresh either way,
  // and tiny packets no longer cost a mark each.
  const bool mark = fresh || f->marks.empty() || f->marks.back().fresh;
  if (mark) f->marks.push_back({f->data.size(), out.pts, fresh});
  if (!f->data.AppendGrowing(out.payload, out.payload_length)) {
    if (mark) f->marks.pop_back();
    return DIZA_E_MEMORY;
  }
  return CutPicture(f, kAfterPacket);
}

int32_t DIZAMpeg2Demux::CutPicture(Frame* f, CutMode mode) {
  const bool last = mode == kLastOnes;
  while (!f->data.empty()) {
    if (f->parser == nullptr) {
      const int32_t c = raw::CODECParse_Create(ParserCodec(f->stream_type), &f->parser);
      if (c != 0) {
        f->parser = nullptr;
        return c == static_cast<int32_t>(CODEC_PARSE_E_ALLOC) ? DIZA_E_MEMORY : DIZA_E_CORE;
      }
    }
    const uint8_t* data = f->data.data();
    const uint32_t size = f->data.size();
    uint32_t remainder = 0;
    raw::FRAME_INFO picture{};
    raw::VIDEO_INTRA_CODEC_INFO info{};
    int32_t r = raw::CODECParse_InputData(f->parser, data, size, &remainder);
    if (r == static_cast<int32_t>(VIDEO_PROBE_E_NEED_DATA)) {
      if (!last) return DIZA_OK;
      r = raw::CODECParse_OutputData(f->parser, 1, data, size, &picture, &info);
    } else if (r == 0) {
      r = raw::CODECParse_OutputData(f->parser, 0, data, size, &picture, &info);
    }
    if (r != 0 || picture.length == 0 || picture.length > size) {
      raw::CODECParse_Reset(f->parser);
      // Reported with the packet after it, whatever the blocks: the
      // pictures before it have come out by then.
      if (mode == kFromTail) return DIZA_OK;
      // The unit the parser refused goes; the search starts again behind it.
      ConsumeParsed(f, DIZADamagedUnitLength(data, size));
      discontinuity_ = true;
      if (mode == kAfterPacket) return DIZA_E_DATA;
      parse_error_ = true;  // the last pictures still come out
      continue;
    }
    // The picture takes the stamp of the packet it begins in, unless an
    // earlier picture beginning there took it.
    if (!f->marks.empty()) {
      PacketMark& first = f->marks.front();
      if (first.fresh) f->pts = first.pts;
      first.fresh = false;
    }
    if (f->dropping) {
      // The rest of a damaged picture.
      f->dropping = false;
      ConsumeParsed(f, picture.length);
      continue;
    }
    f->parsed = picture.length;
    f->picture = info;
    f->first_slice = 0;
    if (f->codec == DIZA_CODEC_H264 || f->codec == DIZA_CODEC_H265) {
      // Searched, not summed from the units: a field pair's units end with
      // the second field's slice. The offset names the slice's start code.
      const int32_t at = DIZAOffsetToSlice(data, picture.length, f->codec);
      if (at >= 3) {
        const uint32_t header = static_cast<uint32_t>(at);
        f->first_slice = header >= 4 && data[header - 4] == 0 ? header - 4 : header - 3;
      }
    }
    ready_ = f;
    return DIZA_OK;
  }
  return DIZA_OK;
}

void DIZAMpeg2Demux::ConsumeParsed(Frame* f, uint32_t n) {
  f->data.Consume(n);
  if (f->data.empty()) {
    f->marks.clear();
    return;
  }
  // The packet holding byte n is now the first.
  size_t first = 0;
  while (first + 1 < f->marks.size() && f->marks[first + 1].offset <= n) ++first;
  f->marks.erase(f->marks.begin(), f->marks.begin() + static_cast<std::ptrdiff_t>(first));
  for (PacketMark& m : f->marks) m.offset = m.offset > n ? m.offset - n : 0;
}

void DIZAMpeg2Demux::DropParser(Frame* f) {
  if (f->parser != nullptr) raw::CODECParse_Destory(f->parser);
  f->parser = nullptr;
}

void DIZAMpeg2Demux::ForgetParsed(Frame* f) {
  if (f->parser != nullptr) raw::CODECParse_Reset(f->parser);
  f->marks.clear();
  f->parsed = 0;
}

bool DIZAMpeg2Demux::EndsAtMark(uint32_t stream_class, uint32_t stream_type,
                                const MPEG2_DEMUX_OUTPUT& out) const {
  const MPEG2_DEMUX_PRIVATE_INFO* info = out.private_info;
  if (system_format_ != DIZA_SYSTEM_PS || info == nullptr || (info->system.valid_flags & 1) == 0) {
    return false;
  }
  // Only the last-packet mark ends a frame: our muxer puts the other one on
  // the first packet of every frame that has a pack header, and a frame of
  // several packets would end after its first.
  if (stream_class == DIZA_CLASS_VIDEO && IgnoresMarks(stream_type)) return false;
  return info->flag_b != 0;
}

int32_t DIZAMpeg2Demux::AppendPayload(Frame* f, const MPEG2_DEMUX_OUTPUT& out) {
  const VEK_DEMUX_MFI_INFO* m = system_format_ == DIZA_SYSTEM_PS &&
                                        f->stream_class == DIZA_CLASS_VIDEO &&
                                        out.private_info != nullptr
                                    ? &out.private_info->mfi
                                    : nullptr;
  const int32_t r = f->groups.BeforePacket(m, &f->data);
  if (r == DIZA_E_GROUP) {
    f->data.Clear();
    f->dropping = true;
  }
  if (r != DIZA_OK) return r;
  if (static_cast<uint64_t>(f->data.size()) + out.payload_length > kMaxFrame) {
    DropFrame(f);
    f->dropping = true;
    return DIZA_E_DATA;
  }
  // Doubling: a large frame built from small packets is not copied whole at each one.
  if (!f->data.AppendGrowing(out.payload, out.payload_length)) return DIZA_E_MEMORY;
  f->groups.AfterPacket(m, &f->data);
  return DIZA_OK;
}

void DIZAMpeg2Demux::TakeDescription(Frame* f, const MPEG2_DEMUX_OUTPUT& out) {
  const MPEG2_DEMUX_PRIVATE_INFO* info = out.private_info;
  if (info == nullptr || (info->system.valid_flags & 1) == 0) return;
  f->described = true;
  f->encryption = info->encryption;
  static_assert(sizeof(f->basic) == sizeof(info->system), "the basic description's layout");
  static_assert(sizeof(f->desc.words) == sizeof(info->stream.words), "13 words");
  memcpy(&f->basic, &info->system, sizeof(f->basic));
  memcpy(f->desc.words, info->stream.words, sizeof(f->desc.words));
}

void DIZAMpeg2Demux::CheckMediaHeader(const MPEG2_DEMUX_OUTPUT& out) {
  const MPEG2_DEMUX_PROGRAM_INFO* p = out.program_info;
  if (!has_header_ || p == nullptr || !p->valid) return;
  VEK_MEDIAINFO& h = header_;
  bool changed = false;
  auto update = [&changed](auto* field, uint32_t value, bool only_non_zero) {
    using T = std::remove_reference_t<decltype(*field)>;
    if (only_non_zero && value == 0) return;
    if (*field != static_cast<T>(value)) {
      *field = static_cast<T>(value);
      changed = true;
    }
  };
  update(&h.system_format, system_format_, false);
  if (p->video_stream_type != 0) {
    update(&h.video_format, DIZACodecFromStreamType(p->video_stream_type, nullptr), false);
  }
  if (p->audio_stream_type != 0) {
    update(&h.audio_format, DIZACodecFromStreamType(p->audio_stream_type, nullptr), false);
  }
  update(&h.audio_samplesrate, p->audio_sample_rate, true);
  update(&h.audio_channels, p->audio_channels, true);
  update(&h.audio_bitrate, p->audio_bit_rate, true);
  update(&h.audio_bits_per_sample, p->audio_bits_per_sample, true);
  if (changed) {
    Report(DIZA_REPORT_MEDIA_CHANGED, static_cast<uint64_t>(h.media_fourcc) |
                                          static_cast<uint64_t>(h.media_version) << 32 |
                                          static_cast<uint64_t>(h.device_id) << 48);
  }
}

int64_t DIZAMpeg2Demux::JoinPrivateChain(uint8_t* data, uint32_t length, uint32_t key_match_bytes,
                                         uint32_t* private_type) {
  const uint32_t other_bytes = key_match_bytes == 12 ? 4 : 12;
  uint32_t at = 0;
  uint32_t out = 0;
  uint32_t type = 0;
  uint8_t key[4] = {};
  for (uint32_t block = 0; at < length; ++block) {
    if (block == kMaxPrivateBlocks || length - at < kPrivateBlockHeader) return -1;
    const uint32_t block_type = Get16(data + at);
    const uint64_t size = kPrivateBlockHeader + 4ull * Get16(data + at + 2);
    if (size > length - at) return -1;
    const uint32_t n = static_cast<uint32_t>(size);
    if (block == 0) {
      if (n < kPrivateBlockHeader + 8) return -1;
      type = block_type;
      memcpy(key, data + at + kPrivateBlockHeader, 4);
      out = n;  // the first block stays whole
    } else {
      if (block_type != type) return -1;
      const bool same =
          n >= kPrivateBlockHeader + 4 && memcmp(data + at + kPrivateBlockHeader, key, 4) == 0;
      const uint32_t cut = same ? key_match_bytes : other_bytes;
      if (n < cut) return -1;  // shorter than what the join removes
      memmove(data + out, data + at + cut, n - cut);
      out += n - cut;
    }
    at += n;
  }
  if (private_type != nullptr) *private_type = type;
  return out;
}

int32_t DIZAMpeg2Demux::FinishFrame(Frame* f) {
  if (f->data.empty()) return DIZA_OK;
  switch (f->stream_class) {
    case DIZA_CLASS_VIDEO:
      if (f->parsing) return CutPicture(f, kLastOnes);
      f->groups.Close(&f->data);
      if (f->stream_type == kLegacyStreamType && !FinishLegacyBlock(f)) return DIZA_OK;
      break;
    case DIZA_CLASS_AUDIO:
      if (has_header_) {
        DIZA_AUDIO_DESC& a = f->desc.audio;
        if (a.channels == 0) a.channels = header_.audio_channels;
        if (a.bits_per_sample == 0) a.bits_per_sample = header_.audio_bits_per_sample;
        if (a.sample_rate == 0) a.sample_rate = header_.audio_samplesrate;
        if (a.bit_rate == 0) a.bit_rate = header_.audio_bitrate;
      }
      break;
    case DIZA_CLASS_PRIVATE: {
      // The two container formats join a chain's later blocks the opposite
      // way round; each keeps its own rule.
      const int64_t joined =
          JoinPrivateChain(f->data.data(), f->data.size(),
                           system_format_ == DIZA_SYSTEM_TS ? 4 : 12, &f->private_type);
      if (joined < 0) {
        f->data.Clear();
        Report(DIZA_REPORT_PRIVATE_CHAIN, 0);
        return DIZA_OK;
      }
      f->data.Resize(static_cast<uint32_t>(joined));
      break;
    }
    default:
      f->data.Clear();
      return DIZA_OK;
  }
  ready_ = f;
  return DIZA_OK;
}

bool DIZAMpeg2Demux::FinishLegacyBlock(Frame* f) {
  const uint32_t announced = f->desc.video.sub_kind;
  if (f->block_type == kLegacyB && !every_block_a_frame_) {
    // A B block joins the P block before it; the group is complete once it
    // holds the B blocks the description announced (at once when it
    // announced none: they could never complete it). Without a P block in
    // front it keeps its own time.
    const bool joins = !f->group.empty();
    if (!f->group.Append(f->data.data(), f->data.size())) {
      f->data.Clear();
      return false;
    }
    f->data.Clear();
    if (++f->group_count < announced) return false;
    std::swap(f->data, f->group);
    f->group.Clear();
    f->group_count = 0;
    f->out_of_group = joins;
    return true;
  }
  f->group_count = 0;
  f->saved_pts = f->pts;
  f->group.Clear();
  if (f->block_type == kLegacyP && announced != 0 && !every_block_a_frame_) {
    std::swap(f->data, f->group);  // waits for its B blocks
    f->data.Clear();
    return false;
  }
  return true;
}

int32_t DIZAMpeg2Demux::Flush() {
  ReleaseOutput();
  if (ready_ != nullptr) {
    DropHandedOut(ready_);
    ready_ = nullptr;
  }
  if (!passing_.container.empty()) {
    ready_ = &passing_;
    return DIZA_OK;
  }
  if (!aux_.data.empty()) {
    const int32_t r = FinishFrame(&aux_);
    aux_.active = false;
    if (r != DIZA_OK || Ready()) return r;
  }
  for (int i = 0; i < video_count_; ++i) {
    Frame* f = video_[i].get();
    if (f->data.empty() || (f->dropping && !f->parsing)) continue;
    const int32_t r = FinishFrame(f);
    f->active = false;
    if (r != DIZA_OK || Ready()) return r;
  }
  if (parse_error_) {
    parse_error_ = false;
    return DIZA_E_DATA;
  }
  return DIZA_E_NO_FRAME;
}

int32_t DIZAMpeg2Demux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  Frame* f = ready_;
  if (f == nullptr) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  if (f == &passing_) {
    packet->data = f->container.data();
    packet->length = f->container.size();
    packet->codec = DIZA_CODEC_PASS_THROUGH;
    ready_ = nullptr;
    handed_out_ = f;
    return DIZA_OK;
  }
  if (output_type_ & DIZA_OUT_ENCAPSULATED) {
    packet->data = f->container.data();
    packet->length = f->container.size();
    packet->elementary = f->data.data();
    packet->elementary_length = f->data.size();
  } else {
    packet->data = f->data.data();
    packet->length = f->parsed != 0 ? f->parsed : f->data.size();
  }
  packet->codec = f->codec;
  packet->stream_id = f->stream_id;
  const uint32_t pts = f->out_of_group ? f->saved_pts : f->pts;
  packet->container_time = pts;
  packet->time_stamp = pts / 45;
  packet->encryption_type = f->encryption;
  packet->described = f->described ? 1 : 0;
  packet->basic = f->basic;
  packet->stream = f->desc;
  if (f->stream_class == DIZA_CLASS_VIDEO) {
    if (!f->described) packet->stream.video.frame_number = frame_counter_;
    if (f->encryption != 0) packet->stream.video.frame_kind = saved_kind_;
    if (f->interlaced) packet->stream.video.interlaced = 1;
    if (f->parsed != 0) {
      // What the parser found in the picture.
      DIZA_VIDEO_DESC& v = packet->stream.video;
      packet->first_slice_offset = f->first_slice;
      v.width = f->picture.width;
      v.height = f->picture.height;
      v.frame_kind = f->picture.frame_type;
      v.interlaced = f->picture.field_picture;
      if (v.frame_rate == 0) v.frame_rate = f->picture.frame_rate;
      if (f->picture.tiles) packet->basic.flags |= 0x80;
    }
    ++frame_counter_;
    packet->discontinuity = discontinuity_ ? 1 : 0;
    discontinuity_ = false;
    packet->block_header = f->groups.block_header();
  } else if (f->stream_class == DIZA_CLASS_PRIVATE) {
    packet->stream.priv.private_type = f->private_type;
  }
  ready_ = nullptr;
  handed_out_ = f;
  return DIZA_OK;
}

int32_t DIZAMpeg2Demux::DestoryHandle() {
  core_ = nullptr;
  core_memory_.reset();
  for (auto& v : video_) v.reset();
  video_count_ = 0;
  current_video_ = nullptr;
  aux_.data.Free();
  aux_.container.Free();
  aux_.active = false;
  between_.Free();
  passing_.container.Free();
  probe_frame_.Free();
  probe_seen_ = probe_frame_ended_ = false;
  for (DIZAProbeClock& clock : probe_clocks_) clock = DIZAProbeClock{};
  ready_ = nullptr;
  handed_out_ = nullptr;
  header_checked_ = false;
  has_header_ = false;
  parse_error_ = false;
  return DIZA_OK;
}

int32_t DIZAMpeg2Demux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
      return DIZA_OK;
    case 1:
      for (int i = 0; i < video_count_; ++i) {
        video_[i]->group_count = 0;
        video_[i]->saved_pts = 0;
      }
      return DIZA_OK;
    case 2:
      for (int i = 0; i < video_count_; ++i) {
        DropFrame(video_[i].get());
        video_[i]->group.Clear();
        video_[i]->group_count = 0;
        video_[i]->saved_pts = 0;
        video_[i]->active = false;
        video_[i]->dropping = false;
        video_[i]->groups.Reset();
        ForgetParsed(video_[i].get());
        video_[i]->parsing = false;
      }
      DropFrame(&aux_);
      between_.Clear();
      passing_.container.Clear();
      aux_.active = false;
      ready_ = nullptr;
      handed_out_ = nullptr;
      discontinuity_ = false;
      parse_error_ = false;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}
