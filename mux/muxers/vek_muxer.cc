/*
 * Collects frames in one memory buffer as groups and blocks and hands the whole content out on
 * request. The first InputData allocates the buffer and puts the media header in front; an
 * accepted frame is then appended behind what is already there. OutputData returns everything
 * gathered since the last call and marks the buffer empty, so its pointer holds good only until
 * the next InputData. Frames may pile up between outputs as long as the buffer has room.
 */
#include "vek_muxer.h"

#include <string.h>

#include <new>

#include "mx_bytes.h"
#include "mx_helpers.h"

namespace {

using qv::mux::Le16;
using qv::mux::Le32;
using qv::mux::PutLe16;
using qv::mux::PutLe32;

// The fraction is dropped and the whole rate added to 0x1000: 29.97 gives 0x101D. Rates from
// 0.0625 up to 1 share the code of 1.
uint32_t FrameRateCode(float rate) {
  // Written so that NaN counts as out of range.
  if (!(rate >= 0.0625f && rate <= 480.0f)) return 0x1019;  // 25 frames per second
  if (rate < 1.0f) return 0x1001;
  return 0x1000 + static_cast<uint32_t>(rate);
}

uint32_t PackedTime(const uint16_t* t) {
  // Years before 2000 become 0, and six bits hold the rest, so 2064 wraps to 0 as well.
  const uint32_t year = t[0] >= 2000 ? t[0] - 2000u : 0u;
  return (year & 0x3F) << 26 | (t[1] & 0x0Fu) << 22 | (t[3] & 0x1Fu) << 17 | (t[4] & 0x1Fu) << 12 |
         (t[5] & 0x3Fu) << 6 | (t[6] & 0x3Fu);
}

}  // namespace

bool IsBlockHeader(const uint8_t* p) {
  const uint32_t type = Le16(p);
  const uint32_t length = Le32(p + 16);
  // A known type alone is not enough here: 0x1001 with a length of 1025 is rejected, while 0x1003
  // to 0x1005 pass with any length.
  if (type == 0x1001 || type == 0x1002) return length <= 1024;
  if (type >= 0x1003 && type <= 0x1005) return true;
  if (type == 0x2001 || type == 0x2002 || (type >= 0x3001 && type <= 0x3003)) {
    return length <= 5120;
  }
  return false;
}

uint32_t CVEKMuxer::Init(MX_INPUT_PARAM* param) {
  if (const uint32_t r = MxCheckCapa(param); r != IMUX_OK) return r;
  group_.reset(new (std::nothrow) uint8_t[MX_GROUP_LIMIT]);
  if (group_ == nullptr) return IMUX_E_MEMORY;
  MxBuildMediaHdr(param, media_header_);
  memcpy(group_.get(), media_header_, sizeof(media_header_));
  filled_ = sizeof(media_header_);
  // Set last, so that a failed attempt is repeated by the next InputData.
  initialised_ = true;
  return IMUX_OK;
}

bool CVEKMuxer::Append(const uint8_t* bytes, uint32_t length) {
  // filled_ stays within the limit, so this subtraction cannot wrap, whereas filled_ + length
  // could.
  if (length > MX_GROUP_LIMIT - filled_) return false;
  memcpy(group_.get() + filled_, bytes, length);
  filled_ += length;
  return true;
}

void CVEKMuxer::AppendGroupHeader(const MX_INPUT_PARAM& p, bool audio) {
  uint8_t h[VEK_GROUP_HEADER_BYTES] = {};
  PutLe32(h, 1);
  PutLe32(h + 4, p.frame_number + 0x1000);
  // Widened to 64 bits before multiplying. A time stamp of 1000 gives 64, stored as 0x1040.
  PutLe32(h + 8, static_cast<uint32_t>(uint64_t{p.time_stamp} * 64 / 1000) + 0x1000);
  PutLe32(h + 12, audio ? 0x1001 : 0x1000);
  PutLe32(h + 16, 0x1001);
  PutLe16(h + 20, p.width);
  PutLe16(h + 22, p.height);
  PutLe32(h + 24, audio ? 0x1006 : p.frame_type);
  PutLe32(h + 28, FrameRateCode(p.frame_rate));
  PutLe16(h + 34, p.abs_time[7]);
  PutLe32(h + 44, audio ? 0 : PackedTime(p.abs_time));
  Append(h, sizeof(h));
}

void CVEKMuxer::AppendBlockHeader(const MX_INPUT_PARAM& p, uint32_t block_type, uint32_t length) {
  uint8_t h[VEK_BLOCK_HEADER_BYTES] = {};
  PutLe16(h, block_type);
  PutLe16(h + 2, 7);
  uint32_t coding = 0;
  // Follows the video codec even in an audio block: 0x15, or 0x35 with attributes present, and 0
  // for other codecs.
  if (p.video_codec == 1 || p.video_codec == 0x100) {
    coding = 0x15 | (p.video_attr_present != 0 ? 0x20 : 0);
  }
  PutLe32(h + 8, coding);
  h[12] = 0x0F;
  h[13] = 2;
  PutLe32(h + 16, length);
  Append(h, sizeof(h));
}

uint32_t CVEKMuxer::Group(const MX_INPUT_PARAM& p, const uint8_t* data, uint32_t length) {
  bool group_header;
  bool block_header = true;
  uint32_t block_type;
  uint32_t data_type = IMUX_DATA_VIDEO;
  switch (p.frame_type) {
    case IMUX_FRAME_I:
    case IMUX_FRAME_P:
    case IMUX_FRAME_B:
      group_header = p.frame_type != IMUX_FRAME_B;
      block_type = p.frame_type == IMUX_FRAME_I   ? 0x1003
                   : p.frame_type == IMUX_FRAME_P ? 0x1004
                                                  : 0x1005;
      // A frame that brings its own block header gets no second one. The length is tested first
      // because IsBlockHeader reads 20 bytes.
      block_header = !(length > VEK_BLOCK_HEADER_BYTES && IsBlockHeader(data));
      break;
    case IMUX_FRAME_AUDIO:
    case IMUX_FRAME_AUDIO_2:
      group_header = true;
      block_type = 0x1001;
      data_type = IMUX_DATA_AUDIO;
      break;
    default:
      return IMUX_E_UNSUPPORTED;
  }
  // The whole frame fits or none of it is appended: a group announcing a
  // frame that is not there would mislead every reader.
  const uint64_t need = uint64_t{length} + (group_header ? VEK_GROUP_HEADER_BYTES : 0) +
                        (block_header ? VEK_BLOCK_HEADER_BYTES : 0);
  if (need > MX_GROUP_LIMIT - filled_) return IMUX_E_OVERFLOW;
  if (group_header) AppendGroupHeader(p, data_type == IMUX_DATA_AUDIO);
  if (block_header) AppendBlockHeader(p, block_type, length);
  Append(data, length);
  data_type_ = data_type;
  key_frame_ = p.frame_type == IMUX_FRAME_I ? 1 : 0;
  time_stamp_ = p.time_stamp;
  return IMUX_OK;
}

uint32_t CVEKMuxer::InputData(MX_INPUT_PARAM* param, uint8_t* data, uint32_t length) {
  if (data == nullptr || param == nullptr) return IMUX_E_ARGUMENT;
  if (!initialised_) {
    if (const uint32_t r = Init(param); r != IMUX_OK) {
      group_.reset();
      return r;
    }
  }
  return Group(*param, data, length);
}

uint32_t CVEKMuxer::OutputData(MX_OUTPUT_PARAM* param, uint8_t** data, uint32_t* length) {
  if (param == nullptr || data == nullptr || length == nullptr) return IMUX_E_ARGUMENT;
  // A second call with no input in between ends here.
  if (filled_ == 0) return IMUX_E_STATE;
  *data = group_.get();
  *length = filled_;
  param->reserved = 0;
  param->data_type = data_type_;
  param->key_frame = key_frame_;
  param->time_stamp = time_stamp_;
  filled_ = 0;
  return IMUX_OK;
}
