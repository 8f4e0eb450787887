// Private-data frames of the demux handle: recognised by their private
// type, their 12-byte private header read, watermark information decrypted
// with a key derived from the matching video frame, point-of-sale text with
// the configured key.
#include <string.h>

#include <utility>

#include "byte_order.h"
#include "crc32_mpeg2.h"
#include "diza_aes.h"
#include "diza_manager.h"
#include "diza_stream_helpers.h"
#include "private_frame_types.h"

namespace {

using qv::demux::Get16;
using qv::demux::Le16;

bool IsGenericType(uint32_t t) {
  if ((t >= 3 && t <= 20 && t != 7 && t != 10 && t != 19) || (t >= 0x101 && t <= 0x106)) {
    return true;
  }
  switch (t) {
    case 0x200:
    case 0x801:
    case 0x802:
    case 0x804:
    case 0x1002:
    case 0x1005:
    case 0x1006:
    case 0x1007:
      return true;
    default:
      return false;
  }
}

uint32_t InfoWord(const uint8_t* p) {
  return ((static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[4]) << 16)) +
         (static_cast<uint32_t>(p[6] + p[7]) << 24);
}

}  // namespace

namespace qv::demux {

bool ReadsPrivateType(uint32_t type) {
  return type == kPrivateWatermark || type == kPrivatePos || IsGenericType(type);
}

uint32_t PrivateHeadBytes(uint32_t type) {
  return type == 8 || type == 13 || type == 0x101 ? 4 : 12;
}

}  // namespace qv::demux

int32_t CDIZAManager::AnalysePrivate(Stream& s) {
  const _DIZA_PACKET_INFO_& p = packet_;
  const bool encapsulated = (output_type_ & DIZA_OUT_ENCAPSULATED) != 0;
  uint8_t* const frame = encapsulated ? p.elementary : p.data;
  const uint32_t length = encapsulated ? p.elementary_length : p.length;
  if (frame == nullptr) return DIZA_E_ARGUMENT;
  if (length < 4) return DIZA_E_DATA;
  if (!video_started_ && (output_type_ & DIZA_OUT_NO_KEY_WAIT) == 0) {
    if (!file_mode_) HoldPrivate();  // a file's samples come whole, in their order
    return DIZA_OK;
  }
  const uint32_t type = p.stream.priv.private_type;
  uint8_t* const payload = frame + 4;
  const uint32_t n = length - 4;
  int32_t r = DIZA_OK;
  if (type == qv::demux::kPrivateWatermark) {
    r = WatermarkStep(payload, n, p.time_stamp);
  } else if (type == qv::demux::kPrivatePos) {
    r = PosStep(payload, n);
  } else if (IsGenericType(type)) {
    if (n < 8) return DIZA_E_ARGUMENT;
    private_.private_type = type;
    private_.sub_type = Get16(payload);
    private_.info = InfoWord(payload);
  } else {
    return DIZA_E_UNSUPPORTED;
  }
  if (r != DIZA_OK) return r;
  if (s.first_ts < 0) {
    s.first_ts = p.time_stamp;
    s.first_frame_number = 0;
  }
  s.last_ts = p.time_stamp;
  ++s.frame_counter;
  private_.time_stamp = p.time_stamp;
  // Before the first picture is out its time is not known yet (a picture is finished only when
  // the next one begins): a block handed on ahead of it goes with that picture.
  private_.relative_time_stamp =
      first_video_ts_ < 0 ? 0 : p.time_stamp - static_cast<uint32_t>(first_video_ts_);
  if (encapsulated) {
    const uint32_t skip = length < 12 ? length : 12;
    private_.payload = frame + skip;
    private_.payload_length = length - skip;
  } else {
    private_.payload = frame;
    private_.payload_length = length;
  }
  frame_type_ = DIZA_FRAME_PRIVATE;
  frame_ready_ = true;
  return DIZA_OK;
}

void CDIZAManager::HoldPrivate() {
  // A picture is finished only when the next one begins, so a frame packed right behind the
  // first key frame comes out before it. Only the newest few are kept: a stream without pictures
  // must not grow the queue.
  constexpr size_t kMaxHeld = 16;
  constexpr size_t kMaxHeldBytes = 1u << 20;
  const _DIZA_PACKET_INFO_& p = packet_;
  const size_t bytes = static_cast<size_t>(p.length) + p.elementary_length;
  if (bytes > kMaxHeldBytes) return;
  while (!held_.empty() && (held_.size() >= kMaxHeld || held_bytes_ + bytes > kMaxHeldBytes)) {
    held_bytes_ -= held_.front().bytes();
    held_.pop_front();
  }
  HeldPrivate h;
  h.packet = p;
  if (p.data != nullptr) h.data.assign(p.data, p.data + p.length);
  if (p.elementary != nullptr)
    h.elementary.assign(p.elementary, p.elementary + p.elementary_length);
  held_bytes_ += h.bytes();
  held_.push_back(std::move(h));
}

void CDIZAManager::DropHeldBefore(uint32_t key_time_stamp) {
  // Frames of the pictures before the first key frame go with them; wrap-around counts as later.
  std::erase_if(held_, [this, key_time_stamp](const HeldPrivate& h) {
    const bool earlier = static_cast<int32_t>(h.packet.time_stamp - key_time_stamp) < 0;
    if (earlier) held_bytes_ -= h.bytes();
    return earlier;
  });
}

int32_t CDIZAManager::ReleaseHeldPrivate() {
  held_bytes_ -= held_.front().bytes();
  released_ = std::move(held_.front());
  held_.pop_front();
  packet_ = released_.packet;
  packet_.data = released_.data.empty() ? nullptr : released_.data.data();
  packet_.elementary = released_.elementary.empty() ? nullptr : released_.elementary.data();
  return Analyse();
}

int32_t CDIZAManager::WatermarkStep(uint8_t* p, uint32_t n, uint32_t time_stamp) {
  if (n < 8) return DIZA_E_ARGUMENT;
  private_.private_type = 2;
  private_.sub_type = Get16(p);
  private_.info = InfoWord(p);
  if (output_type_ & DIZA_OUT_KEEP_ENCRYPTED) return DIZA_OK;
  if (!retained_ready_) return DIZA_E_DATA;
  if (output_type_ & DIZA_OUT_PRIVATE_AS_IS) return DIZA_OK;
  uint32_t rounds;
  switch (Get16(p)) {
    case 1:
      rounds = 3;
      break;
    case 2:
      rounds = 10;
      break;
    default:
      return DIZA_E_ARGUMENT;
  }
  if (!HasWatermarkBuffers() || !watermark_) return DIZA_OK;
  // The watermark belongs to the video frame with the same time stamp.
  if (retained_ts_ != time_stamp) return DIZA_E_DATA;
  if (n < 12) return DIZA_E_DATA;
  const uint32_t block = ((p[10] & 0x0Fu) << 4) + p[11];
  // The block must lie in the payload and be whole words; nothing of an
  // earlier frame's block is checked or handed out again.
  if (n - 12 < block || block % 4 != 0) return DIZA_E_DATA;
  watermark_length_ = 0;
  uint8_t key[16];
  memcpy(key, keys_.watermark_text, 12);
  const uint32_t crc = qv::demux::Crc32Mpeg2(retained_.get(), 64);
  for (int i = 0; i < 4; ++i) key[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  if (block >= 16 && block <= 256) {
    watermark_length_ = block;
    memcpy(watermark_.get(), p + 12, block);
    DIZA_AES_decrypt_128(watermark_.get(), block, key, rounds);
  }
  memset(key, 0, sizeof(key));
  const uint8_t* w = watermark_.get();
  const bool magic = memcmp(w, "ZWMI", 4) == 0 || memcmp(w, "VUZA", 4) == 0;
  if (watermark_length_ >= 6 && magic && Le16(w + 4) + 6u == watermark_length_) return DIZA_OK;
  return DIZA_E_DATA;
}

int32_t CDIZAManager::PosStep(uint8_t* p, uint32_t n) {
  if (n < 8) return DIZA_E_ARGUMENT;
  private_.private_type = 7;
  private_.sub_type = (static_cast<uint32_t>(p[0]) << 8) | p[1];
  private_.info = 0xFFFFFFFFu;
  if (output_type_ & DIZA_OUT_PRIVATE_AS_IS) return DIZA_OK;
  uint32_t rounds;
  switch (p[1] & 3) {
    case 1:
      rounds = 10;
      break;
    case 2:
      rounds = 3;
      break;
    default:
      return DIZA_OK;
  }
  DIZA_AES_decrypt_128(p + 8, n - 8, keys_.pos_key, rounds);
  return DIZA_OK;
}

void CDIZAManager::RetainVideoBytes(const uint8_t* frame, uint32_t length, uint32_t time_stamp) {
  const _DIZA_PACKET_INFO_& p = packet_;
  if (!retained_) return;
  if (p.basic.packaging_type == 0x82 &&
      ((system_format_ == DIZA_SYSTEM_PS && p.stream_id == 0xE1) ||
       (system_format_ == DIZA_SYSTEM_RTP && p.stream_id == 0x11223344))) {
    return;
  }
  int32_t start;
  if (p.codec == DIZA_CODEC_MJPEG) {
    start = DIZASearchDataHeader(frame, length);
    if (start < 0 || static_cast<uint32_t>(start) >= length) return;
  } else if (p.codec == DIZA_CODEC_H265 || p.codec == DIZA_CODEC_H264) {
    start = DIZAOffsetToSlice(frame, length, p.codec);
    if (start < 0) return;
  } else {
    return;
  }
  const uint32_t from = static_cast<uint32_t>(start);
  uint8_t* r = retained_.get();
  if (static_cast<uint64_t>(from) + 32 <= length) {
    memcpy(r, frame + from, 32);
    memcpy(r + 32, frame + length - 32, 32);
  } else {
    memset(r, 0, 64);
    memcpy(r, frame + from, length - from);
    memcpy(r + 32, frame + from, length - from);
  }
  retained_ts_ = time_stamp;
  retained_ready_ = true;
}

int32_t CDIZAManager::BuildPrivateRecord(_DIZA_FRMAE_INFO* f) {
  if ((output_type_ & (DIZA_OUT_ENCAPSULATED | DIZA_OUT_PRIVATE_AS_IS)) == 0) {
    const uint32_t type = private_.private_type;
    uint32_t skip = qv::demux::PrivateHeadBytes(type);
    if (type == qv::demux::kPrivateWatermark && (output_type_ & DIZA_OUT_KEEP_ENCRYPTED) == 0) {
      if (watermark_length_ < 6 || !watermark_) return DIZA_E_DATA;
      f->data = watermark_.get() + 6;
      f->length = watermark_length_ - 6;
      skip = 0;
    }
    if (f->length < skip) return DIZA_E_DATA;
    f->data += skip;
    f->length -= skip;
  }
  f->priv = private_;
  return DIZA_OK;
}
