/*
 * Turns container input into finished frame records: a format-specific demuxer cuts the packets,
 * and the manager decrypts, classifies, numbers and time-stamps them. For streamed formats
 * InputData feeds the demuxer and analyses packets until a frame is ready, which the following
 * OutputData hands out; for file formats OutputData pulls the packets itself and InputData is
 * refused. Analysis keeps its state per stream in streams_, while packet_, frame_type_ and
 * frame_ready_ carry the current result to BuildRecord. A handle must exist before input, output,
 * key or output-type calls, and unless the output type says otherwise, delivery waits for a key
 * frame.
 */
#include "diza_manager.h"

#include <string.h>
#include <time.h>

#include <new>

#include "byte_order.h"
#include "diza_aes.h"
#include "diza_stream_helpers.h"

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

namespace {

// BuildRecord fills the video section by this test; audio, private and pass-through types answer
// false and have their own branches there.
bool IsVideoFrameType(uint32_t t) {
  switch (t) {
    case DIZA_FRAME_I:
    case DIZA_FRAME_P:
    case DIZA_FRAME_P_SUB1:
    case DIZA_FRAME_P_SUB2:
    case DIZA_FRAME_B:
    case DIZA_FRAME_LEAN_P_LOW:
    case DIZA_FRAME_LEAN_P:
      return true;
    default:
      return false;
  }
}

// Both ends are allowed: 0.0625 gives a frame time of 16000 ms, 480 gives 2. Zero and NaN fail, so
// the caller moves on to its next source for the rate.
bool RateInRange(float rate) { return rate >= 0.0625f && rate <= 480.0f; }

// Picture codes: every frame a key frame, never probed.
bool IsPictureCode(uint32_t codec) {
  return (codec >= DIZA_CODEC_PICTURE_1 && codec <= DIZA_CODEC_PICTURE_3) ||
         codec == DIZA_CODEC_RAW_PICTURE;
}

// A container frame kind as a frame type: 1, 2, 3 by the frame-kind rule,
// anything that already is a frame type as it stands.
uint32_t ContainerFrameType(uint32_t codec, uint32_t kind) {
  return kind > 3 ? kind : GetVideoTypeFormSys(codec, kind);
}

}  // namespace

CDIZAManager::CDIZAManager() : keys_(qv::demux::CurrentPrivateFrameKeys()) {}

CDIZAManager::~CDIZAManager() {
  if (demuxer_) demuxer_->DestoryHandle();
  memset(key_, 0, sizeof(key_));
}

// Create allocates the two buffers by this test and AnalyseVideo asks it again before it retains
// bytes, so a format added here gets both. It reads system_format_, which Create therefore sets
// first.
bool CDIZAManager::HasWatermarkBuffers() const {
  switch (system_format_) {
    case DIZA_SYSTEM_PS:
    case DIZA_SYSTEM_TS:
    case DIZA_SYSTEM_RTP:
    case DIZA_SYSTEM_MP4:
    case DIZA_SYSTEM_AVI:
      return true;
    default:
      return false;
  }
}

// An unknown format is refused before Create runs, so a handle that already exists survives the
// call. A failure inside Create comes after the old demuxer is gone.
int32_t CDIZAManager::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  std::unique_ptr<DIZABaesDemux> demuxer;
  const int32_t r = qv::demux::CreateDemuxer(param->system_format, &demuxer);
  if (r != DIZA_OK) return r;
  return Create(std::move(demuxer), param);
}

int32_t CDIZAManager::CreateWithDemuxer(std::unique_ptr<DIZABaesDemux> demuxer, DIZA_PARAM* param) {
  if (param == nullptr || !demuxer) return DIZA_E_ARGUMENT;
  return Create(std::move(demuxer), param);
}

int32_t CDIZAManager::Create(std::unique_ptr<DIZABaesDemux> demuxer, DIZA_PARAM* param) {
  const uint32_t format = param->system_format;
  // AVI counts as a file in any case, MP4 only when a path is given; without one, MP4 data comes
  // in through InputData.
  file_mode_ =
      format == DIZA_SYSTEM_AVI || (format == DIZA_SYSTEM_MP4 && param->file_path != nullptr);
  if (demuxer_) {
    demuxer_->DestoryHandle();
    demuxer_.reset();
  }
  system_format_ = format;
  if (HasWatermarkBuffers()) {
    retained_.reset(new (std::nothrow) uint8_t[64]());
    watermark_.reset(new (std::nothrow) uint8_t[276]());
    if (!retained_ || !watermark_) return DIZA_E_MEMORY;
  }
  // The new demuxer stays in the local pointer until its handle exists, so a failure here leaves
  // demuxer_ empty and later input and output calls answer DIZA_E_NO_FRAME.
  int32_t r = demuxer->CreateHandle(param);
  if (r != DIZA_OK) {
    demuxer->DestoryHandle();
    return r;
  }
  demuxer_ = std::move(demuxer);
  // Has to follow the move above and the setting of system_format_, since SetOutputType reads
  // both.
  r = SetOutputType(param->output_type);
  if (r != DIZA_OK) {
    demuxer_->DestoryHandle();
    demuxer_.reset();
  }
  return r;
}

int32_t CDIZAManager::SetOutputType(uint32_t output_type) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  if (system_format_ == DIZA_SYSTEM_RAW) {
    output_type = (output_type & ~DIZA_OUT_ENCAPSULATED) | DIZA_OUT_TRUST_CONTAINER;
  }
  const int32_t r = demuxer_->SetOutputType(output_type);
  if (r != DIZA_OK) return r;
  // Stored only once the demuxer has accepted it, so both sides work with the same bits. The
  // no-key-wait bit opens the gates of the streams here, and Analyse does so for streams that
  // appear later; a later call without the bit does not close them again.
  output_type_ = output_type;
  if (output_type & DIZA_OUT_NO_KEY_WAIT) {
    video_started_ = true;
    for (Stream& s : streams_) s.started = true;
  }
  return DIZA_OK;
}

int32_t CDIZAManager::SetDecrptKey(const uint8_t* key, uint32_t key_bits, uint32_t type) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  if (key == nullptr) return DIZA_E_ARGUMENT;
  // Type and length are checked first: a refused call keeps the key set
  // before.
  uint32_t bytes;
  switch (type) {
    case DIZA_KEY_NONE:
      memset(key_, 0, sizeof(key_));
      key_present_ = false;
      return DIZA_OK;
    case DIZA_KEY_AES128:
      if (key_bits != 128) return DIZA_E_ARGUMENT;
      bytes = 16;
      break;
    case DIZA_KEY_AES256:
      if (key_bits != 256) return DIZA_E_ARGUMENT;
      bytes = 32;
      break;
    default:
      return DIZA_E_UNSUPPORTED;
  }
  // The whole array is cleared first, so that a 16-byte key set after a 32-byte one leaves nothing
  // of the old key in the upper half.
  memset(key_, 0, sizeof(key_));
  memcpy(key_, key, bytes);
  key_present_ = true;
  return DIZA_OK;
}

// Feeds one block and stops at the first frame it yields; null data flushes the demuxer. DIZA_OK
// means a frame waits for OutputData, and input->remain tells how many bytes at the block's end
// the caller must present again. DIZA_E_NEED_DATA means the block was used up without a frame.
int32_t CDIZAManager::InputData(_DIZA_INPUT_DATA_* input) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  if (file_mode_) return DIZA_E_UNSUPPORTED;
  // A frame not fetched since the last call is given up here, as packet_ is about to be
  // overwritten; call OutputData after each DIZA_OK.
  frame_ready_ = false;
  const uint8_t* data = input->data;
  uint32_t length = input->length;
  const bool flush = data == nullptr;
  while (video_started_ && !held_.empty()) {
    // Frames held behind the first key frame go first; the block is presented again whole.
    input->remain = flush ? 0 : length;
    const int32_t r = ReleaseHeldPrivate();
    if (r != DIZA_OK || frame_ready_) return r;
  }
  uint32_t remain = 0;
  int32_t r = demuxer_->InputData(data, length, &remain);
  input->remain = flush ? 0 : remain;
  if (r != DIZA_OK) return r;
  for (;;) {
    r = demuxer_->OutputData(&packet_);
    if (r != DIZA_OK) return r;
    if (system_format_ == DIZA_SYSTEM_RAW && packet_.codec == DIZA_CODEC_MJPEG) {
      MarkRawFrame();
      return DIZA_OK;
    }
    r = Analyse();
    if (r != DIZA_OK) return r;
    if (frame_ready_) return DIZA_OK;
    // The packet went without a frame (a stream waiting for its key frame,
    // a private frame dropped): go on with the rest of the block.
    if (flush || remain == 0) return DIZA_E_NEED_DATA;
    // The remainder is the tail of the block: of 1000 bytes with 300 left, the next pass starts
    // 700 bytes further on with a length of 300.
    data += length - remain;
    length = remain;
    r = demuxer_->InputData(data, length, &remain);
    input->remain = remain;
    if (r != DIZA_OK) return r;
  }
}

// Finds or opens the stream entry as Analyse does, but a full table does not refuse the frame:
// entry 0 is cleared and reused.
void CDIZAManager::MarkRawFrame() {
  // Raw MJPEG frames are handed on without analysis: every one a key frame.
  Stream* s = nullptr;
  for (uint32_t i = 0; i < stream_count_ && s == nullptr; ++i) {
    if (streams_[i].stream_id == packet_.stream_id && streams_[i].codec == packet_.codec) {
      s = &streams_[i];
      stream_index_ = static_cast<int>(i);
    }
  }
  if (s == nullptr) {
    stream_index_ = static_cast<int>(stream_count_ < DIZA_MAX_STREAMS ? stream_count_++ : 0);
    s = &streams_[stream_index_];
    *s = Stream{};
    s->stream_id = packet_.stream_id;
    s->codec = packet_.codec;
  }
  DIZA_VIDEO_SECTION& v = s->video;
  v.frame_type = DIZA_FRAME_I;
  v.stream_id = packet_.stream_id;
  v.frame_number = packet_.stream.video.frame_number;
  v.time_stamp = packet_.time_stamp;
  v.width = static_cast<uint16_t>(packet_.stream.video.width);
  v.height = static_cast<uint16_t>(packet_.stream.video.height);
  v.interpolated_time_stamp = -1;
  frame_type_ = DIZA_FRAME_I;
  frame_ready_ = true;
}

// Sorts the packet in packet_ to its stream and analyses it by media kind. DIZA_OK alone does not
// promise a frame: a packet that was dropped or has to wait also returns it, with frame_ready_
// left false, and the callers then go on to the next packet.
int32_t CDIZAManager::Analyse() {
  const _DIZA_PACKET_INFO_& p = packet_;
  // With output bit 2 nothing ever waits for a key frame, after a break in
  // the stream either.
  if (p.discontinuity &&
      (output_type_ & (DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL | DIZA_OUT_NO_KEY_WAIT)) == 0) {
    // Audio waits again too, because it looks at video_started_, and each video stream needs a key
    // frame of its own through its started flag.
    video_started_ = false;
    for (Stream& s : streams_) s.started = false;
  }
  // Bytes the demuxer could not read, kept with output bits 0 and 1, go on
  // as they are.
  if (p.codec == DIZA_CODEC_PASS_THROUGH) {
    frame_type_ = DIZA_FRAME_PASS_THROUGH;
    frame_ready_ = true;
    return DIZA_OK;
  }
  const bool video = DIZAIsVideoCodec(p.codec);
  const bool audio = DIZAIsAudioCodec(p.codec);
  if (!video && !audio && p.codec != DIZA_CODEC_PRIVATE) return DIZA_E_UNSUPPORTED;
  int index = -1;
  for (uint32_t i = 0; i < stream_count_; ++i) {
    if (streams_[i].stream_id == p.stream_id && streams_[i].codec == p.codec)
      index = static_cast<int>(i);
  }
  // Streams are told apart by id and codec together, so a codec change under the same id opens a
  // fresh entry with its own counters and time origin. Once the table is full, a new pair is
  // refused while known streams go on.
  if (index < 0) {
    if (stream_count_ == DIZA_MAX_STREAMS) return DIZA_E_DATA;
    index = static_cast<int>(stream_count_++);
    Stream& s = streams_[index];
    s = Stream{};
    s.started = (output_type_ & DIZA_OUT_NO_KEY_WAIT) != 0;
    s.stream_id = p.stream_id;
    s.codec = p.codec;
  }
  stream_index_ = index;
  Stream& s = streams_[index];
  if (video) return AnalyseVideo(s);
  if (audio) return AnalyseAudio(s);
  return AnalysePrivate(s);
}

// Works in a fixed order: find the elementary bytes, decrypt them, settle the frame type, refresh
// the stream's section at a key frame, then number and time-stamp. Each step uses the results of
// those before it, and the type in particular decides whether the frame may pass at all.
int32_t CDIZAManager::AnalyseVideo(Stream& s) {
  _DIZA_PACKET_INFO_& p = packet_;
  const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
  uint8_t* const buffer = encapsulated ? p.elementary : p.data;
  const uint32_t length = encapsulated ? p.elementary_length : p.length;
  if (buffer == nullptr) return DIZA_E_ARGUMENT;
  uint8_t* frame = buffer;
  uint32_t frame_length = length;
  if (p.block_header) {
    if (length < 12) return DIZA_E_DATA;
    // The block header is the one DizaFragmentGroups writes, with the length at offset 4. The sum
    // is taken in 64 bits: a length of 0xFFFFFFF8 plus 12 would wrap to 4 in 32 bits and pass the
    // check.
    const uint32_t payload = qv::demux::Get32(buffer + 4);
    if (12u + static_cast<uint64_t>(payload) > length) return DIZA_E_DATA;
    frame = buffer + 12;
    frame_length = payload;
  }
  const uint32_t codec = p.codec;
  const bool encrypted = p.encryption_type != 0;
  const bool keep_encrypted = encrypted && (output_type_ & DIZA_OUT_KEEP_ENCRYPTED) != 0;
  if (encrypted && !keep_encrypted) {
    if (!key_present_) {
      // The error goes back at once; for streamed input the next OutputData then gives a record
      // with the codec and encryption kind but null data, so the caller can see what needs a key.
      report_without_data_ = true;
      return DIZA_E_NO_KEY;
    }
    const uint32_t type = p.encryption_type;
    if (type >= 17 && type <= 19) {
      // These types return a new length, or a negative error code, so each stored length has to
      // follow. With a block header and n = 480, the header gets 480 and the packet 12 + 480 =
      // 492. The other types work through DIZAAESDecryptFrame, and the lengths stay as they are.
      const int32_t n = DIZAAESDEcrpytFrameCom(frame, frame_length, codec, type, key_);
      if (n < 0) return n;
      const uint32_t whole =
          p.block_header ? 12u + static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
      if (p.block_header) qv::demux::Put32(buffer + 4, static_cast<uint32_t>(n));
      if (encapsulated) {
        p.elementary_length = whole;
      } else {
        p.length = whole;
      }
      frame_length = static_cast<uint32_t>(n);
    } else {
      const int32_t r = DIZAAESDecryptFrame(frame, frame_length, codec, type, key_);
      if (r != DIZA_OK) return r;
    }
  }

  const DIZA_VIDEO_DESC& c = p.stream.video;
  raw::VIDEO_INTRA_CODEC_INFO info{};
  bool probed = false;
  uint32_t type = 0;
  uint32_t first_slice = p.first_slice_offset;
  bool marker = false;
  if (keep_encrypted) {
    // The payload is still encrypted and cannot be probed, so the container's frame kind has to
    // do.
    type = ContainerFrameType(codec, c.frame_kind);
  } else if (IsPictureCode(codec)) {
    type = DIZA_FRAME_I;
    info.width = static_cast<uint16_t>(c.width);
    info.height = static_cast<uint16_t>(c.height);
    info.frame_rate = c.frame_rate;
  } else if ((output_type_ & DIZA_OUT_TRUST_CONTAINER) == 0 || p.basic.packaging_type == 0x82 ||
             p.basic.packaging_type == 0x84 || p.block_header) {
    // Trusting the container skips the probe, except for packaging types 0x82 and 0x84 and for
    // frames with a block header, which are probed regardless.
    probed = true;
    const uint32_t probe_codec = codec == DIZA_CODEC_H264_EX ? DIZA_CODEC_H264 : codec;
    const int32_t r = raw::GetVideoCodecInfoIntra(probe_codec, frame, frame_length, &info);
    if (r != 0) {
      // A failed probe ends in one of three ways: with output bits 0 and 1 both set the bytes pass
      // through unread, without the prefer-container bit the frame is refused and reported, and
      // otherwise the container's frame kind stands in.
      if ((output_type_ & (DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL)) ==
          (DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL)) {
        frame_type_ = DIZA_FRAME_PASS_THROUGH;
        frame_ready_ = true;
        return DIZA_OK;
      }
      if ((output_type_ & DIZA_OUT_PREFER_CONTAINER) == 0) {
        Report(encrypted && !video_started_ ? DIZA_REPORT_PROBE_ENCRYPTED : DIZA_REPORT_PROBE, 0,
               0);
        if (encrypted) {
          // The count is compared before it is raised: starting from 0 with a limit of 2, the
          // first three failures are only counted and the fourth asks for a record without data.
          if (encrypted_failures_ > encrypted_failure_limit_) report_without_data_ = true;
          ++encrypted_failures_;
        }
        return DIZA_E_DATA;
      }
      // Whatever a failed probe left behind is wiped, so size and rate below fall back to the
      // container's values.
      info = raw::VIDEO_INTRA_CODEC_INFO{};
      info.frame_type = static_cast<uint16_t>(ContainerFrameType(codec, c.frame_kind));
    }
    type = info.frame_type;
    // The offset the demuxer supplied is replaced for these codecs, since decryption may have
    // changed the bytes; a negative result, no slice found, is stored as 0.
    if (r == 0 && (codec == DIZA_CODEC_H265 || codec == DIZA_CODEC_H264)) {
      const int32_t at = DIZAOffsetToSlice(frame, frame_length, codec);
      first_slice = at < 0 ? 0 : static_cast<uint32_t>(at);
    }
  } else {
    info.width = static_cast<uint16_t>(c.width);
    info.height = static_cast<uint16_t>(c.height);
    info.field_picture = static_cast<uint16_t>(c.interlaced);
    info.frame_rate = c.frame_rate;
    type = c.frame_kind;
    marker = (p.basic.flags & 0x80) != 0;
  }

  DIZA_VIDEO_SECTION& v = s.video;
  if (!keep_encrypted && type == DIZA_FRAME_P) {
    // The flags are those of this stream's last key frame, because only key frames rewrite them; a
    // P frame is refined by what its key frame announced.
    if (v.flags & 4) {
      DIZACheckLeanFrameType(frame, frame_length, &type);
    } else if (codec == DIZA_CODEC_LEGACY_H264) {
      if (c.sub_kind == 1) type = DIZA_FRAME_P_SUB1;
      if (c.sub_kind == 2) type = DIZA_FRAME_P_SUB2;
    }
  }

  if (type == DIZA_FRAME_I) {
    s.started = true;
    // Must stand before the flag is set: held frames are weeded out only by the key frame that
    // starts the video, not by later ones.
    if (!video_started_) DropHeldBefore(p.time_stamp);
    video_started_ = true;
    // A negative origin means none is set yet. Reset with mode 1 restores that state, and the next
    // key frame then becomes the new zero point.
    if (s.first_ts < 0) {
      s.first_ts = p.time_stamp;
      s.first_frame_number = c.frame_number;
    }
    if (first_video_ts_ < 0) first_video_ts_ = p.time_stamp;
    // The container's rate wins if it is in range, then the probed one unless the container is
    // preferred, then 25. With 0 from the container and 30 from the probe, the rate is 30 and the
    // frame time 33 ms.
    float rate = 25.0f;
    if (RateInRange(c.frame_rate)) {
      rate = c.frame_rate;
    } else if (RateInRange(info.frame_rate) && (output_type_ & DIZA_OUT_PREFER_CONTAINER) == 0) {
      rate = info.frame_rate;
    }
    v.frame_rate = rate;
    v.frame_time = rate < 0.001f ? 40 : static_cast<uint32_t>(1000.0f / rate);
    // The low five bits come from the stream's descriptors and the upper three are worked out
    // here: described flags of 0x83 on an interlaced picture give 0x03, then 0x20 and 0x80, in all
    // 0xA3. Later frames of the stream are steered by bits 1, 2 and 4.
    uint32_t flags = p.described ? (p.basic.flags & 0x1F) : 0;
    if (info.field_picture || c.interlaced) flags |= 0x20;
    if (info.multi_slice) flags |= 0x40;
    if (info.tiles || marker || (p.described && (p.basic.flags & 0x80))) flags |= 0x80;
    v.flags = flags;
    const bool container_first = keep_encrypted;
    const uint32_t pw = info.width, ph = info.height, cw = c.width, ch = c.height;
    const uint32_t first_w = container_first ? cw : pw, first_h = container_first ? ch : ph;
    const uint32_t second_w = container_first ? pw : cw, second_h = container_first ? ph : ch;
    // Width and height are taken as a pair from the first source only if neither is 0. Otherwise
    // each comes from the second source, and a 0 there keeps the value of an earlier key frame.
    if (first_w != 0 && first_h != 0) {
      v.width = static_cast<uint16_t>(first_w);
      v.height = static_cast<uint16_t>(first_h);
    } else {
      if (second_w != 0) v.width = static_cast<uint16_t>(second_w);
      if (second_h != 0) v.height = static_cast<uint16_t>(second_h);
    }
    if (p.described) {
      v.second_flags = c.second_flags;
      for (int i = 0; i < 4; ++i) v.clip[i] = static_cast<uint16_t>(c.clip[i]);
    }
    if (info.crop_present) {
      v.crop_present = 1;
      v.crop[0] = info.crop_left;
      v.crop[1] = info.crop_right;
      v.crop[2] = info.crop_top;
      v.crop[3] = info.crop_bottom;
    }
    if (probed) CheckDecodeParameters(info);
    if (encrypted) {
      // The limit grows with the frame rate: 0.5 gives 2, 8 gives 40, and 25 gives 50.
      encrypted_failure_limit_ = rate <= 1.0f   ? 2
                                 : rate < 10.0f ? static_cast<uint32_t>(rate * 5)
                                                : static_cast<uint32_t>(rate * 2);
    }
  } else {
    if (!s.started) return DIZA_OK;  // waits for its key frame
    if (system_format_ == DIZA_SYSTEM_VEK && (output_type_ & DIZA_OUT_PREFER_CONTAINER)) {
      if (c.width != 0) v.width = static_cast<uint16_t>(c.width);
      if (c.height != 0) v.height = static_cast<uint16_t>(c.height);
      v.frame_rate = RateInRange(c.frame_rate) ? c.frame_rate : 25.0f;
      v.frame_time = static_cast<uint32_t>(1000.0f / v.frame_rate);
    }
  }

  v.frame_type = type;
  v.stream_id = p.stream_id;
  v.sub_kind = c.sub_kind;
  v.packaging_type = p.basic.packaging_type;
  v.sei = probed ? info.recovery : 0;
  v.first_slice_offset = first_slice;

  // Has to run before last_ts is overwritten below, because it measures the time passed since the
  // stream's previous frame.
  UpdateAbsoluteTime(s, type);
  if (HasWatermarkBuffers() && !keep_encrypted) RetainVideoBytes(frame, frame_length, p.time_stamp);

  const bool container_numbers =
      p.described ||
      ((output_type_ & DIZA_OUT_PREFER_CONTAINER) &&
       (system_format_ == DIZA_SYSTEM_VEK || system_format_ == DIZA_SYSTEM_PS)) ||
      system_format_ == DIZA_SYSTEM_MP4 || system_format_ == DIZA_SYSTEM_AVI ||
      system_format_ == DIZA_SYSTEM_DHAV;
  uint32_t number;
  if (container_numbers) {
    number = c.frame_number;
    s.frame_counter = number;
  } else {
    number = s.frame_counter++;
  }
  v.frame_number = number;
  v.relative_frame_number = number - static_cast<uint32_t>(s.first_frame_number);
  v.time_stamp = p.time_stamp;
  // Unsigned subtraction carries across a timestamp wrap: from 0xFFFFFF00 to 0x00000100 the result
  // is 0x200.
  v.relative_time_stamp = p.time_stamp - static_cast<uint32_t>(s.first_ts);
  s.last_ts = p.time_stamp;
  if (v.flags & 2) {
    // Starts 60000 below the relative stamp and is taken from the stamp anew while still negative:
    // a stamp of 0 gives -60000, one of 60000 gives 0. From then on it advances by the frame time
    // alone, so at 25 frames a second the next value is 40.
    s.interpolated = s.interpolated < 0 ? static_cast<int64_t>(v.relative_time_stamp) - 60000
                                        : s.interpolated + v.frame_time;
    v.interpolated_time_stamp = static_cast<int32_t>(s.interpolated);
  } else {
    s.interpolated = -1;
    v.interpolated_time_stamp = -1;
  }
  v.svc_frame_type =
      (v.flags & 1) && type == DIZA_FRAME_P ? DIZAGetSvcFrameType(frame, frame_length) : 0;
  frame_type_ = type;
  frame_ready_ = true;
  if (codec != DIZA_CODEC_H265) encrypted_failures_ = 0;
  return DIZA_OK;
}

// The description goes into audio_, which all audio streams share, so it holds for the current
// frame only until BuildRecord copies it. Where no key frame arrives, the no-key-wait output bit
// opens the gate for audio.
int32_t CDIZAManager::AnalyseAudio(Stream& s) {
  _DIZA_PACKET_INFO_& p = packet_;
  const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
  uint8_t* const buffer = encapsulated ? p.elementary : p.data;
  const uint32_t length = encapsulated ? p.elementary_length : p.length;
  if (buffer == nullptr) return DIZA_E_ARGUMENT;
  if (!video_started_) return DIZA_OK;  // audio waits for the video's key frame
  if (p.encryption_type != 0 && (output_type_ & DIZA_OUT_KEEP_ENCRYPTED) == 0) {
    if (!key_present_) {
      report_without_data_ = true;
      return DIZA_E_NO_KEY;
    }
    const int32_t r = DIZAAESDecryptFrame(buffer, length, p.codec, p.encryption_type, key_);
    if (r != DIZA_OK) return r;
  }
  const DIZA_AUDIO_DESC& a = p.stream.audio;
  audio_.channels = static_cast<uint16_t>(a.channels);
  audio_.bits_per_sample = static_cast<uint16_t>(a.bits_per_sample);
  audio_.sample_rate = a.sample_rate;
  audio_.bit_rate = a.bit_rate;
  audio_.frame_time = 40;
  audio_.flags[0] = a.flags[0];
  audio_.flags[1] = a.flags[1];
  audio_.stream_id = p.stream_id;
  // Each stream counts from its own first stamp: if video begins at 1000 and audio at 1020, both
  // start at relative time 0, so relative stamps do not line up across streams.
  if (s.first_ts < 0) s.first_ts = p.time_stamp;
  audio_.time_stamp = p.time_stamp;
  audio_.relative_time_stamp = p.time_stamp - static_cast<uint32_t>(s.first_ts);
  if (system_format_ == DIZA_SYSTEM_VEK) {
    s.abs = DIZATimeFromBasic(p.basic);
    audio_.legacy_value = a.legacy_value;
  }
  ++s.frame_counter;
  s.last_ts = p.time_stamp;
  frame_type_ = DIZA_FRAME_AUDIO;
  frame_ready_ = true;
  return DIZA_OK;
}

// Keeps the stream's wall-clock time. Without descriptors it comes from the packet, the local
// clock or the time set by the caller, in that order of precedence; with them, key frames take it
// from the packet and the frames between move it on by their timestamps.
void CDIZAManager::UpdateAbsoluteTime(Stream& s, uint32_t frame_type) {
  const _DIZA_PACKET_INFO_& p = packet_;
  const uint32_t ts = p.time_stamp;
  if (!p.described) {
    if (system_format_ == DIZA_SYSTEM_DHAV) {
      s.abs = DIZATimeFromBasic(p.basic);
    } else if (use_local_clock_) {
      const time_t now = time(nullptr);
      struct tm local;
      if (localtime_r(&now, &local) != nullptr) {
        s.abs = _DIZA_SYSTEMTIME{};
        // struct tm counts years from 1900 and months from 0.
        s.abs.wYear = static_cast<uint16_t>(local.tm_year + 1900);
        s.abs.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
        s.abs.wDay = static_cast<uint16_t>(local.tm_mday);
        s.abs.wHour = static_cast<uint16_t>(local.tm_hour);
        s.abs.wMinute = static_cast<uint16_t>(local.tm_min);
        s.abs.wSecond = static_cast<uint16_t>(local.tm_sec);
      }
    } else if (base_set_) {
      // The generation number makes each stream take a newly set base time exactly once; after
      // that the time moves on from the stream's last stamp.
      if (s.base_generation != base_generation_) {
        // The first frame of each stream after DIZA_SetGlobalTime.
        s.abs = base_time_;
        s.base_generation = base_generation_;
      } else if (s.last_ts >= 0) {
        DIZAMakeGlobalTime(ts, static_cast<uint32_t>(s.last_ts), system_format_, s.abs);
      }
    }
    return;
  }
  if (frame_type == DIZA_FRAME_B) return;
  if (frame_type == DIZA_FRAME_I ||
      ((system_format_ == DIZA_SYSTEM_VEK || system_format_ == DIZA_SYSTEM_DHAV) && !s.abs_taken)) {
    s.abs = DIZATimeFromBasic(p.basic);
    s.abs_taken = true;
  } else {
    DIZAMakeGlobalTime(ts, s.prev_abs_ts, system_format_, s.abs);
  }
  s.prev_abs_ts = ts;
}

// Compares what the descriptors announce with what the probe found and tells the callback. Once a
// call has reported a difference, later key frames are not compared.
void CDIZAManager::CheckDecodeParameters(const raw::VIDEO_INTRA_CODEC_INFO& probe) {
  const _DIZA_PACKET_INFO_& p = packet_;
  if (system_format_ != DIZA_SYSTEM_PS && system_format_ != DIZA_SYSTEM_TS &&
      system_format_ != DIZA_SYSTEM_RTP) {
    return;
  }
  if (!p.described || callback_ == nullptr || decode_check_done_) return;
  const DIZA_VIDEO_DESC& c = p.stream.video;
  if ((c.width != 0 || c.height != 0) && (probe.width != 0 || probe.height != 0)) {
    // Height goes first, so a differing width is reported only if the heights agree.
    if (c.height != probe.height) {
      Report(DIZA_REPORT_PICTURE_SIZE, c.height, probe.height);
      decode_check_done_ = true;
    } else if (c.width != probe.width) {
      Report(DIZA_REPORT_PICTURE_SIZE, c.width, probe.width);
      decode_check_done_ = true;
    }
  }
  if (probe.frame_rate > 0 && c.frame_rate > 0 && probe.frame_rate < 1e6f && c.frame_rate < 1e6f) {
    const float difference = probe.frame_rate - c.frame_rate;
    // The cast drops the fraction, so 29.97 against 30 stays silent while 25 against 30 is
    // reported. The bounds above keep the cast within the range of int32_t.
    if (static_cast<int32_t>(difference) != 0) {
      Report(DIZA_REPORT_FRAME_RATE, static_cast<uint32_t>(c.frame_rate),
             static_cast<uint32_t>(probe.frame_rate));
      decode_check_done_ = true;
    }
  }
}

// Calls back synchronously, from within the input or output call. The pointer refers to a member
// that the next report overwrites, so the callback should copy what it wants to keep.
void CDIZAManager::Report(uint32_t code, uint32_t expected, uint32_t found) {
  if (callback_ == nullptr) return;
  report_ = _DIZA_ANA_ERROR_INFO_{};
  report_.code = code;
  report_.expected = expected;
  report_.found = found;
  callback_(&report_, callback_user_);
}

// In file mode this drives the whole chain and skips packets that yield no frame; otherwise it
// only hands out what InputData prepared, and a second call without new input answers
// DIZA_E_NO_FRAME.
int32_t CDIZAManager::OutputData(_DIZA_FRMAE_INFO* frame) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  frame->length = 0;
  frame->end_of_file = 0;
  if (file_mode_) {
    for (;;) {
      // packet_ is reused from call to call, so a mark left from an earlier one must not end the
      // file again.
      packet_.end_of_file = 0;
      const int32_t r = demuxer_->OutputData(&packet_);
      // Only the end of the file ends the file: a refused frame returns its
      // code and the next call goes on.
      if (packet_.end_of_file) {
        frame->end_of_file = 1;
        return r;
      }
      if (r != DIZA_OK) return r;
      frame_ready_ = false;
      const int32_t a = Analyse();
      if (a != DIZA_OK) return a;
      if (frame_ready_) break;
    }
    frame_ready_ = false;
    return BuildRecord(frame);
  }
  if (frame_ready_) {
    frame_ready_ = false;
    return BuildRecord(frame);
  }
  if (report_without_data_) return BuildRecord(frame);
  return DIZA_E_NO_FRAME;
}

// Fills the caller's record from the packet and the stream's state. The codec and encryption
// fields come before the early return, so a record without data carries them too.
int32_t CDIZAManager::BuildRecord(_DIZA_FRMAE_INFO* f) {
  _DIZA_PACKET_INFO_& p = packet_;
  f->media_type = p.codec;
  f->container_time = p.container_time;
  f->described = p.described;
  f->block_header = p.block_header;
  f->encryption_kind = DIZAEncryptionKind(p.encryption_type);
  if (report_without_data_) {
    report_without_data_ = false;
    f->data = nullptr;
    f->length = 0;
    return DIZA_OK;
  }
  // Only the pointer is passed on, not the bytes, so the record depends on the buffer behind
  // packet_ and should be used before the next input or output call.
  f->data = p.data;
  f->length = p.length;
  p.length = 0;
  Stream& s = streams_[stream_index_ < 0 ? 0 : stream_index_];
  if (IsVideoFrameType(frame_type_)) {
    f->video = s.video;
    f->video.trailing_bytes = p.trailing_bytes;
    f->absolute_time = s.abs;
  } else if (frame_type_ == DIZA_FRAME_AUDIO) {
    f->audio = audio_;
    f->absolute_time = s.abs;
  } else if (frame_type_ == DIZA_FRAME_PRIVATE) {
    return BuildPrivateRecord(f);
  } else if (frame_type_ == DIZA_FRAME_PASS_THROUGH) {
    f->media_type = DIZA_CODEC_PASS_THROUGH;
    f->absolute_time = _DIZA_SYSTEMTIME{};
    f->video = DIZA_VIDEO_SECTION{};
  }
  return DIZA_OK;
}

// Mode 1 forgets time origins and mode 2 drops the held frames; neither touches the started flags,
// so streams already running do not wait for a key frame again. The demuxer gets the mode in each
// case.
int32_t CDIZAManager::Reset(uint32_t mode) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  if (mode > 2) return DIZA_E_ARGUMENT;
  if (mode == 1) {
    for (Stream& s : streams_) {
      s.first_ts = -1;
      s.last_ts = -1;
      s.abs = _DIZA_SYSTEMTIME{};
    }
    first_video_ts_ = -1;
  }
  if (mode == 2) {
    held_.clear();
    held_bytes_ = 0;
  }
  return demuxer_->Reset(mode);
}

// May be called again after success. If the demuxer refuses, it stays in place and the handle
// remains usable for another try.
int32_t CDIZAManager::DestoryHandle() {
  if (!demuxer_) return DIZA_OK;
  const int32_t r = demuxer_->DestoryHandle();
  if (r != DIZA_OK) return r;
  demuxer_.reset();
  return DIZA_OK;
}

// Needs a handle, since the demuxer gets the same callback for its own reports. A null callback
// silences the manager's reports.
int32_t CDIZAManager::SetErrorInfoCB(DIZA_ERROR_CALLBACK callback, uint32_t level, void* user) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  callback_ = callback;
  callback_user_ = user;
  error_level_ = level;
  return demuxer_->SetErrorInfoCB(callback, level, user);
}

int32_t CDIZAManager::Seek(_DIZA_SEEK_INFO_* seek) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  return demuxer_->Seek(seek);
}

int32_t CDIZAManager::SetGlobalTime(const _DIZA_SYSTEMTIME* time) {
  if (time == nullptr) return DIZA_E_ARGUMENT;
  base_time_ = *time;
  base_set_ = true;
  // Tells every stream that its time is out of date; UpdateAbsoluteTime compares this number with
  // the stream's own.
  ++base_generation_;
  return DIZA_OK;
}

// Outranks a time given to SetGlobalTime, because UpdateAbsoluteTime asks for the local clock
// first.
int32_t CDIZAManager::SetGlobalTimebyLocalTime() {
  use_local_clock_ = true;
  return DIZA_OK;
}

int32_t CDIZAManager::FastCheck(_DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output) {
  if (!demuxer_) return DIZA_E_NO_FRAME;
  return demuxer_->FastCheck(input, output);
}

int32_t CDIZAManager::EnableCapacity(uint32_t capability, uint32_t parameter) {
  if (demuxer_) demuxer_->EnableCapacity(capability, parameter);
  return DIZA_OK;
}
