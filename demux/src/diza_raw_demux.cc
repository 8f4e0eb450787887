/*
 * Cuts a bare video elementary stream into frames with the CODECParse functions. InputData adds
 * the new part of the caller's block to pending_, takes off a media header, creates the parser
 * once a codec is known and asks it for one frame; OutputData then describes that frame. The frame
 * stays at the front of pending_ until the next InputData or Flush consumes it, so the packet's
 * data pointer must be used before then. The caller repeats the last *remain bytes at the front of
 * its next block.
 */
#include "diza_raw_demux.h"

#include <string.h>

#include "diza_stream_helpers.h"
#include "media_header.h"

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

DIZARawDemux::~DIZARawDemux() { DestoryHandle(); }

int32_t DIZARawDemux::CreateHandle(DIZA_PARAM* param) {
  if (param == nullptr) return DIZA_E_ARGUMENT;
  DestoryHandle();
  codec_ = param->video_codec & 0xFFFF;
  return DIZA_OK;
}

int32_t DIZARawDemux::InputData(const uint8_t* data, uint32_t length, uint32_t* remain) {
  if (data == nullptr) return length == DIZA_FLUSH_LENGTH ? Flush() : DIZA_E_ARGUMENT;
  if (remain == nullptr) return DIZA_E_ARGUMENT;
  // The frame handed out last is gone from the caller's block.
  if (frame_length_ > 0) pending_.Consume(frame_length_);
  frame_length_ = 0;
  frame_ready_ = false;
  // A block has to begin with the bytes still in pending_, so a shorter one cannot continue them:
  // with 100 bytes pending, a block of 60 is taken as a fresh start.
  if (length < pending_.size()) {
    // The caller did not present what was left: start over with this block.
    pending_.Clear();
    if (parser_ != nullptr) raw::CODECParse_Reset(parser_);
  }
  // With 300 bytes pending, a block of 1000 adds its last 700.
  if (!pending_.Append(data + pending_.size(), length - pending_.size())) {
    *remain = length;
    return DIZA_E_MEMORY;
  }
  if (VEKIsMediaHeader(pending_.data(), pending_.size())) {
    // The codec code is little-endian: bytes 34 12 give 0x1234.
    codec_ = static_cast<uint32_t>(pending_.data()[10]) | pending_.data()[11] << 8;
    pending_.Consume(VEK_MEDIA_HEADER_SIZE);
  } else if (pending_.size() < VEK_MEDIA_HEADER_SIZE &&
             VEKMayBeginMediaHeader(pending_.data(), pending_.size())) {
    *remain = length;
    return DIZA_E_NEED_DATA;  // a media header may still be arriving
  }
  if (parser_ == nullptr) {
    // Refused without a remain: nothing of the block is kept.
    if (codec_ == 0) {
      pending_.Clear();
      return DIZA_E_NO_FRAME;
    }
    if (raw::CODECParse_Create(codec_, &parser_) != 0) {
      parser_ = nullptr;
      pending_.Clear();
      return DIZA_E_CORE;
    }
  }
  uint32_t remainder = 0;
  int32_t r = raw::CODECParse_InputData(parser_, pending_.data(), pending_.size(), &remainder);
  if (r == static_cast<int32_t>(VIDEO_PROBE_E_NEED_DATA)) {
    *remain = pending_.size();
    return DIZA_E_NEED_DATA;
  }
  raw::FRAME_INFO frame;
  if (r == 0) {
    // Cleared so that a field the parser leaves alone does not carry over from the previous frame.
    info_ = raw::VIDEO_INTRA_CODEC_INFO{};
    r = raw::CODECParse_OutputData(parser_, 0, pending_.data(), pending_.size(), &frame, &info_);
  }
  // A zero length would not move the stream on, and one beyond pending_ would make the subtraction
  // for *remain wrap.
  if (r != 0 || frame.length == 0 || frame.length > pending_.size()) {
    SkipDamagedUnit();
    *remain = pending_.size();
    return DIZA_E_DATA;
  }
  // Of 5000 pending bytes a frame of 1200 leaves a remain of 3800. The 1200 go at the next call,
  // which lines pending_ up with the repeated 3800.
  frame_length_ = frame.length;
  frame_ready_ = true;
  *remain = pending_.size() - frame.length;
  return DIZA_OK;
}

void DIZARawDemux::SkipDamagedUnit() {
  // The parser's state belongs to bytes that are about to go, so it is reset along with them.
  raw::CODECParse_Reset(parser_);
  pending_.Consume(DIZADamagedUnitLength(pending_.data(), pending_.size()));
}

// Offers the bytes left to the parser as a last frame, passing 1 where InputData passes 0. On
// failure they are dropped, so a repeated flush returns DIZA_E_NEED_DATA.
int32_t DIZARawDemux::Flush() {
  if (frame_length_ > 0) pending_.Consume(frame_length_);
  frame_length_ = 0;
  frame_ready_ = false;
  if (parser_ == nullptr || pending_.empty()) return DIZA_E_NEED_DATA;
  raw::FRAME_INFO frame;
  info_ = raw::VIDEO_INTRA_CODEC_INFO{};
  const int32_t r =
      raw::CODECParse_OutputData(parser_, 1, pending_.data(), pending_.size(), &frame, &info_);
  raw::CODECParse_Reset(parser_);
  if (r != 0 || frame.length == 0 || frame.length > pending_.size()) {
    pending_.Clear();
    return DIZA_E_DATA;
  }
  frame_length_ = frame.length;
  frame_ready_ = true;
  return DIZA_OK;
}

int32_t DIZARawDemux::OutputData(_DIZA_PACKET_INFO_* packet) {
  if (packet == nullptr) return DIZA_E_ARGUMENT;
  if (!frame_ready_) return DIZA_E_NO_FRAME;
  *packet = _DIZA_PACKET_INFO_{};
  packet->data = pending_.data();
  packet->length = frame_length_;
  packet->codec = codec_;
  packet->stream_id = 0xE0;
  packet->container_time = time_ms_;
  packet->time_stamp = time_ms_;
  DIZA_VIDEO_DESC& v = packet->stream.video;
  v.frame_number = frame_number_;
  v.width = info_.width;
  v.height = info_.height;
  v.interlaced = info_.field_picture;
  v.frame_rate = info_.frame_rate;
  v.frame_kind = info_.frame_type;
  ++frame_number_;
  const double step = info_.frame_rate > 0 ? 1000.0 / info_.frame_rate : 40.0;
  // The fraction is cut at each step: 30 frames a second give 0, 33, 66. Going through 64 bits
  // lets the stamp wrap, where a direct conversion of too large a double to 32 bits would be
  // undefined.
  time_ms_ = static_cast<uint32_t>(static_cast<uint64_t>(time_ms_ + step));
  frame_ready_ = false;
  return DIZA_OK;
}

int32_t DIZARawDemux::SetOutputType(uint32_t output_type) {
  if ((output_type & 1) != 0 || output_type >= 0x100) return DIZA_E_ARGUMENT;
  output_type_ = output_type;
  return DIZA_OK;
}

int32_t DIZARawDemux::DestoryHandle() {
  if (parser_ != nullptr) raw::CODECParse_Destory(parser_);
  parser_ = nullptr;
  pending_.Free();
  frame_length_ = 0;
  frame_ready_ = false;
  return DIZA_OK;
}

// Mode 1 restarts only the artificial clock. Mode 2 drops the bytes and the parser's state but
// keeps the parser, the codec, the frame number and the time.
int32_t DIZARawDemux::Reset(uint32_t mode) {
  switch (mode) {
    case 0:
      return DIZA_OK;
    case 1:
      time_ms_ = 0;
      return DIZA_OK;
    case 2:
      pending_.Clear();
      frame_length_ = 0;
      frame_ready_ = false;
      if (parser_ != nullptr) raw::CODECParse_Reset(parser_);
      return DIZA_OK;
    default:
      return DIZA_E_ARGUMENT;
  }
}

int32_t DIZARawDemux::SetErrorInfoCB(DIZA_ERROR_CALLBACK, uint32_t, void*) {
  return DIZA_E_UNSUPPORTED;
}

int32_t DIZARawDemux::Seek(_DIZA_SEEK_INFO_*) { return DIZA_E_UNSUPPORTED; }
