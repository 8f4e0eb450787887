/*
 * Turns a VEK stream into single video, audio or private frames. InputData takes the stream header
 * once, creates the core from it, then feeds the core until a frame is ready or more bytes are
 * needed. Each core output passes through TakeBlock, which stores it, Complete, which decides
 * whether the frame is finished, and Classify, which sets ready_. OutputData hands out that frame
 * and empties the buffers, so it has to be called before the next InputData, which discards an
 * unfetched frame. pending_ counts the bytes at the end of frame_ that are not yet accepted as
 * part of a frame.
 */
#include "diza_vek_demux.h"

#include <string.h>

#include "byte_order.h"
#include "diza_engine_memory.h"
#include "media_header.h"

namespace {

using qv::demux::Le16;
using qv::demux::Le32;
using qv::demux::PutLe16;

// A codec in neither this set nor the audio one makes TakeBlock return DIZA_E_UNSUPPORTED.
bool IsVideoSlotCodec(uint32_t c) { return (c >= 1 && c <= 4) || c == 0x100; }

bool IsAudioSlotCodec(uint32_t c) {
  return (c >= 0x1011 && c <= 0x1013) || c == 0x2000 || c == 0x7110 || c == 0x7111 || c == 0x7221 ||
         (c >= 0x7260 && c <= 0x7262) || c == 0xBDBF;
}

bool IsLegacyBlockType(uint32_t t) {
  return (t >= 0x1001 && t <= 0x1005) || (t >= 0x3001 && t <= 0x3005) || t == 0x2001 || t == 0x2002;
}

// Word indexes of the video view of the stream description.
constexpr int kSubKind = 4;
// Classify overwrites this word with 1, 2 or 3, and OutputData then copies it out with the rest of
// the description.
constexpr int kFrameKind = 8;

}  // namespace

DIZAVEKDemux::~DIZAVEKDemux() { DestoryHandle(); }

int32_t DIZAVEKDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  // Any earlier stream is dropped before the new parameters are checked, so a failed call still
  // leaves the handle empty. The core is created later, as it needs the stream header.
  DestoryHandle();
  const int32_t r = SetOutputType(param->output_type);
  if (r != DIZA_OK) return r;
  default_video_ = param->video_codec;
  default_audio_ = param->audio_codec;
  whole_blocks_ = static_cast<uint32_t>(param->count) == 1;
  return DIZA_OK;
}

int32_t DIZAVEKDemux::SetOutputType(uint32_t output_type) {
  if (output_type >= 0x100) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZAVEKDemux::TakeStreamHeader(const uint8_t* data, uint32_t length, uint32_t* skip) {
  static const char* const kMagics[] = {VEK_MAGIC_H264, VEK_MAGIC_4MQZ, VEK_MAGIC_MEDIA,
                                        VEK_MAGIC_MPEG4, VEK_MAGIC_MPEG2};
  *skip = 0;
  if (length >= VEK_FILE_HEADER_SIZE) {
    for (const char* magic : kMagics) {
      if (memcmp(data, magic, 4) == 0) {
        memcpy(header_, data, sizeof(header_));
        *skip = VEK_FILE_HEADER_SIZE;
        header_taken_ = true;
        return DIZA_OK;
      }
    }
  }
  // Without a known magic the stream can only be read if the caller named a codec. *skip then
  // stays 0, so these first bytes reach the core as stream data.
  if (default_video_ == 0 && default_audio_ == 0) return DIZA_E_STREAM_HEADER;
  // A media header made up from the caller's codecs; nothing is skipped.
  memset(header_, 0, sizeof(header_));
  memcpy(header_, VEK_MAGIC_MEDIA, 4);
  PutLe16(header_ + 4, VEK_MEDIA_VERSION_1);
  PutLe16(header_ + 8, DIZA_SYSTEM_VEK);
  PutLe16(header_ + 10, static_cast<uint16_t>(default_video_));
  PutLe16(header_ + 12, static_cast<uint16_t>(default_audio_));
  header_taken_ = true;
  return DIZA_OK;
}

int32_t DIZAVEKDemux::CreateCore() {
  VEK_DEMUX_PARAM p{};
  // The size is asked for first because the core is built inside memory that this object owns; -1
  // stands for a failed query.
  const int64_t size = VEKDemux_GetMemSize(&p) == 0 ? p.memory_size : -1;
  p.header = header_;
  return qv::demux::CreateEngineInMemory(size, &core_memory_, &core_,
                                         [&p](void* memory, void** core) {
                                           p.memory = memory;
                                           return VEKDemux_Create(&p, core) == 0;
                                         });
}

int32_t DIZAVEKDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  // A null pointer with the flush length marks the end of input and hands out what has been
  // gathered; remain is not used then.
  if (data == nullptr) return length == DIZA_FLUSH_LENGTH ? EndOfStream() : DIZA_E_ARGUMENT;
  if (remain == nullptr) return DIZA_E_ARGUMENT;
  uint32_t at = 0;
  if (!header_taken_) {
    // The stream header decides everything: wait until 40 bytes are there.
    if (length < VEK_FILE_HEADER_SIZE) {
      *remain = length;
      return DIZA_E_NEED_DATA;
    }
    const int32_t r = TakeStreamHeader(data, length, &at);
    if (r != DIZA_OK) {
      *remain = 0;
      return r;
    }
  }
  if (core_ == nullptr) {
    const int32_t r = CreateCore();
    if (r != DIZA_OK) {
      *remain = 0;
      return r;
    }
  }
  if (ready_ != Ready::kNone) {
    // A frame not fetched is overwritten.
    frame_.Clear();
    pending_ = 0;
    container_.Clear();
    ready_ = Ready::kNone;
  }
  for (;;) {
    VEK_DEMUX_PROCESS io{data + at, length - at, 0, 0, nullptr};
    const int32_t r = VEKDemux_Process(&io, core_);
    if (r != VEK_DEMUX_OK) return DIZA_E_CORE;
    // The core reports what it left over: with 60 bytes offered and 10 remaining, 50 were
    // consumed. Only the bytes from header_offset on go into container_.
    const uint32_t consumed = (length - at) - io.remaining;
    if ((output_type_ & DIZA_OUT_ENCAPSULATED) != 0 && io.header_offset < consumed &&
        !container_.Append(data + at + io.header_offset, consumed - io.header_offset)) {
      *remain = io.remaining;
      return DIZA_E_MEMORY;
    }
    if (io.output != nullptr) {
      const int32_t t = TakeBlock(*io.output);
      if (t != DIZA_OK) {
        *remain = io.remaining;
        return t;
      }
      // With DIZA_OUT_TRUST_CONTAINER no block finishes a frame here: payloads gather in frame_
      // until a flush calls EndOfStream.
      if ((output_type_ & DIZA_OUT_TRUST_CONTAINER) == 0) {
        bool done = false;
        Complete(*io.output, &done);
        if (done) {
          const int32_t c = Classify();
          if (c != DIZA_OK) {
            *remain = io.remaining;
            return c;
          }
          if (ready_ != Ready::kNone) {
            *remain = io.remaining;
            return DIZA_OK;
          }
        }
      }
    }
    at += consumed;
    // No progress means the core needs more input. Without this exit the loop would offer the same
    // bytes forever; the caller gets their count in *remain.
    if (consumed == 0) {
      *remain = length - at;
      return DIZA_E_NEED_DATA;
    }
  }
}

int32_t DIZAVEKDemux::TakeBlock(const VEK_DEMUX_OUTPUT& out) {
  const uint32_t codec = out.codec;
  if (IsVideoSlotCodec(codec)) {
    video_codec_ = codec;
    video_time_ = out.timestamp;
  } else if (IsAudioSlotCodec(codec)) {
    audio_codec_ = codec;
    audio_time_ = out.timestamp;
  } else {
    return DIZA_E_UNSUPPORTED;
  }
  group_type_ = out.group_type;
  kind_ = out.kind;
  if (codec == 1) {
    // The length is checked first because the type and the interlace bit are read from the block
    // header inside the payload.
    if (out.payload_length < VEK_BLOCK_HEADER_SIZE) return DIZA_E_DATA;
    const uint32_t type = Le16(out.payload);
    if (!IsLegacyBlockType(type)) return DIZA_E_DATA;
    block_type_ = type;
    interlaced_ = (Le32(out.payload + 8) >> 5) & 1;
  }
  extra_ = *out.extra;
  // Each block replaces the description, so a frame made of several blocks carries that of its
  // last one.
  memcpy(description_, out.description, sizeof(description_));
  // Bytes of an unfinished legacy-H.264 block that nothing counted go.
  frame_.Resize(frame_.size() - pending_);
  pending_ = 0;
  if (!frame_.Append(out.payload, out.payload_length)) return DIZA_E_MEMORY;
  // Only legacy H.264 payloads start as pending; Complete decides whether they continue the frame
  // or begin a new one.
  if (codec == 1 && (output_type_ & DIZA_OUT_TRUST_CONTAINER) == 0) pending_ = out.payload_length;
  return DIZA_OK;
}

void DIZAVEKDemux::Complete(const VEK_DEMUX_OUTPUT& out, bool* done) {
  *done = false;
  if (out.codec != 1) {
    *done = true;
    return;
  }
  const uint32_t counted = frame_.size() - pending_;
  if (!whole_blocks_ && block_type_ == VEK_BLOCK_VIDEO_MORE) {
    pending_ = 0;
    // The description gives the number of further blocks. With 2, a first block is followed by two
    // more, and the second of them finishes the frame, which takes the first block's time.
    if (++frame_blocks_ == description_[kSubKind]) {
      video_time_ = frame_first_time_;
      frame_blocks_ = 0;
      *done = true;
    }
    return;
  }
  // The block starts a frame: unfinished bytes before it are dropped.
  frame_.Consume(counted);
  pending_ = 0;
  // A first block with further blocks announced waits for them; with 0 announced it is a whole
  // frame.
  if (!whole_blocks_ && block_type_ == VEK_BLOCK_VIDEO_FIRST && description_[kSubKind] + 1 > 1) {
    frame_blocks_ = 0;
    frame_first_time_ = video_time_;
    return;
  }
  *done = true;
}

int32_t DIZAVEKDemux::Classify() {
  const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
  // Nothing to hand out is not an error: ready_ stays kNone and InputData reads on.
  if ((encapsulated ? container_.size() : frame_.size() - pending_) == 0) return DIZA_OK;
  const uint32_t g = group_type_;
  if (g == 0x1006 || g == 0x1007) {
    ready_ = Ready::kAudio;
  } else if (g == 0x2001 || g == 0x3001 || g == 0x4001 || g == 0x5001 || g == 0x6001) {
    ready_ = Ready::kPrivate;
  } else if (g >= 0x1001 && g <= 0x1005) {
    uint32_t kind;
    // Legacy H.264 takes its kind from the block type, the other codecs from the group type: group
    // 0x1003 with codec 0x100 gives 2.
    if (video_codec_ == 1) {
      kind =
          block_type_ == VEK_BLOCK_VIDEO_MORE ? 3 : (block_type_ == VEK_BLOCK_VIDEO_WHOLE ? 1 : 2);
    } else {
      kind = g == 0x1001 || g == 0x1002 ? 1 : 2;
    }
    description_[kFrameKind] = kind;
    ready_ = Ready::kVideo;
  } else {
    frame_.Clear();
    pending_ = 0;
    container_.Clear();
    return DIZA_E_UNSUPPORTED;
  }
  return DIZA_OK;
}

int32_t DIZAVEKDemux::EndOfStream() {
  const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
  // Only accepted bytes are handed out, but they need not form a complete frame: a legacy frame
  // still waiting for blocks comes out as it is.
  frame_.Resize(frame_.size() - pending_);
  pending_ = 0;
  if ((encapsulated ? container_.size() : frame_.size()) == 0) return DIZA_E_NEED_DATA;
  last_frame_ = true;
  const int32_t r = Classify();
  if (r != DIZA_OK) return r;
  return ready_ != Ready::kNone ? DIZA_OK : DIZA_E_NEED_DATA;
}

int32_t DIZAVEKDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (ready_ == Ready::kNone) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  const uint32_t elementary = frame_.size() - pending_;
  // The packet points into this object's buffers and owns nothing, so its data must be used before
  // the next InputData call refills them.
  if ((output_type_ & DIZA_OUT_ENCAPSULATED) != 0) {
    packet->data = container_.data();
    packet->length = container_.size();
    packet->elementary = frame_.data();
    packet->elementary_length = elementary;
  } else {
    packet->data = frame_.data();
    packet->length = elementary;
  }
  packet->described = 1;
  packet->encryption_type = extra_.encryption;
  switch (ready_) {
    case Ready::kVideo:
      packet->codec = video_codec_;
      packet->stream_id = 0xE0;
      packet->time_stamp = video_time_;
      break;
    case Ready::kAudio:
      packet->codec = audio_codec_;
      packet->stream_id = 0xC0;
      packet->time_stamp = audio_time_;
      break;
    default:
      packet->codec = DIZA_CODEC_PRIVATE;
      // Private data has no time slot of its own and takes the last audio time; stream_id stays 0.
      packet->time_stamp = audio_time_;
      break;
  }
  packet->container_time = packet->time_stamp;
  DIZA_BASIC_DESC& b = packet->basic;
  b.encryption_type = extra_.encryption;
  b.year = extra_.year;
  b.month = extra_.month;
  b.day = extra_.day;
  b.hour = extra_.hour;
  b.minute = extra_.minute;
  b.second = extra_.second;
  if (ready_ == Ready::kVideo && video_codec_ == 1 && interlaced_) b.flags |= 0x20;
  memcpy(packet->stream.words, description_, sizeof(description_));
  // Clearing ready_ makes a second call return DIZA_E_NO_FRAME until another frame is finished.
  ready_ = Ready::kNone;
  frame_.Clear();
  pending_ = 0;
  container_.Clear();
  last_frame_ = false;
  return DIZA_OK;
}

int32_t DIZAVEKDemux::DestoryHandle() {
  // The core lives inside core_memory_, so the pointer must not outlast it. The output type and
  // default codecs are kept.
  core_ = nullptr;
  core_memory_.reset();
  frame_.Free();
  container_.Free();
  pending_ = 0;
  ready_ = Ready::kNone;
  header_taken_ = false;
  last_frame_ = false;
  return DIZA_OK;
}

int32_t DIZAVEKDemux::Reset(uint32_t mode) {
  // Mode 2 drops the gathered data and then does what mode 1 does: forget codecs and times. The
  // core and stream header stay, so input goes on within the same stream.
  switch (mode) {
    case 0:
      return DIZA_OK;
    case 2:
      frame_.Clear();
      pending_ = 0;
      container_.Clear();
      if (ready_ == Ready::kVideo) ready_ = Ready::kNone;
      [[fallthrough]];
    case 1:
      video_codec_ = 0;
      video_time_ = 0;
      audio_codec_ = 0;
      audio_time_ = 0;
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

// The callback is accepted but not stored, so it is not called.
int32_t DIZAVEKDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) { return DIZA_OK; }

int32_t DIZAVEKDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
