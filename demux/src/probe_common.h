// What the probes and the frame parser share: the walk over start-code
// units, the frame type of each codec's picture-type code, and the copy of
// parameter-set fields into the larger codec record.
#ifndef QV_DEMUX_SRC_PROBE_COMMON_H_
#define QV_DEMUX_SRC_PROBE_COMMON_H_

#include <stdint.h>

#include "avc_header_reader.h"
#include "es_header_readers.h"
#include "hevc_header_reader.h"
#include "video_codec_info.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

// One unit: its start code at `at` (`sc` bytes), the header byte behind it,
// and its end (the next start code, or the end of the walk).
struct Unit {
  uint32_t at;
  uint32_t sc;
  uint32_t header;
  uint32_t end;
};

class UnitWalker {
 public:
  UnitWalker(const uint8_t* data, uint32_t length, uint32_t from = 0)
      : data_(data), length_(length), from_(from) {}
  // The next unit; false when no start code is left.
  bool Next(Unit* u) {
    // The end of the last unit is where the next one starts: each byte of a
    // frame is searched once, not twice (slices are most of every frame).
    if (ahead_ == kAheadUnknown) {
      if (!NextStartCode(data_, length_, from_, &u->at, &u->sc)) return false;
    } else if (ahead_ == kAheadNone) {
      return false;
    } else {
      u->at = ahead_at_;
      u->sc = ahead_sc_;
    }
    u->header = u->at + u->sc;
    if (NextStartCode(data_, length_, u->header, &ahead_at_, &ahead_sc_)) {
      u->end = ahead_at_;
      ahead_ = kAheadFound;
    } else {
      u->end = length_;
      ahead_ = kAheadNone;
    }
    return true;
  }
  const uint8_t* At(const Unit& u) const { return data_ + u.at; }
  uint32_t Left(const Unit& u) const { return length_ - u.header; }

 private:
  enum Ahead : uint8_t { kAheadUnknown, kAheadFound, kAheadNone };
  const uint8_t* data_;
  uint32_t length_;
  uint32_t from_;
  Ahead ahead_ = kAheadUnknown;
  uint32_t ahead_at_ = 0;
  uint32_t ahead_sc_ = 0;
};

// 0 for codes without a frame type.
inline uint16_t H264SliceFrameType(uint32_t slice_type) {
  switch (slice_type) {
    case 0:
    case 5:
      return VIDEO_FRAME_TYPE_P;
    case 1:
    case 6:
      return VIDEO_FRAME_TYPE_B;
    case 2:
    case 7:
      return VIDEO_FRAME_TYPE_I;
    default:
      return 0;
  }
}

inline uint16_t H265SliceFrameType(int32_t slice_type) {
  switch (slice_type) {
    case 0:
      return VIDEO_FRAME_TYPE_B;
    case 1:
      return VIDEO_FRAME_TYPE_P;
    case 2:
      return VIDEO_FRAME_TYPE_I;
    default:
      return 0;
  }
}

// MPEG-2 picture_coding_type, or an MPEG-4 VOP coding type plus one.
inline uint16_t PictureCodingFrameType(uint32_t coding_type) {
  switch (coding_type) {
    case 1:
      return VIDEO_FRAME_TYPE_I;
    case 2:
      return VIDEO_FRAME_TYPE_P;
    default:
      return VIDEO_FRAME_TYPE_B;
  }
}

inline bool IsH265Slice(uint32_t type) { return type <= 9 || (type >= 16 && type <= 21); }

inline void CopySpsToIntra(const _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_::_VIDEO_ES_INFO_& es,
                           VIDEO_INTRA_CODEC_INFO* info) {
  info->width = static_cast<uint16_t>(es.width);
  info->height = static_cast<uint16_t>(es.height);
  info->field_picture = static_cast<uint16_t>(es.interlaced);
  info->frame_rate = es.frame_rate;
  info->ref_frames = static_cast<uint8_t>(es.num_ref_frames);
  info->log2_max_frame_num = es.log2_max_frame_num;
  info->crop_present = static_cast<uint16_t>(es.frame_cropping_flag);
  info->crop_left = es.crop_left;
  info->crop_right = es.crop_right;
  info->crop_top = es.crop_top;
  info->crop_bottom = es.crop_bottom;
}

// Size and conformance window of an H.265 SPS (nal at its header) into the
// larger record; false when the SPS is unreadable.
inline bool ReadHevcSpsToIntra(const uint8_t* nal, int32_t length, VIDEO_INTRA_CODEC_INFO* info) {
  int32_t w = 0;
  int32_t h = 0;
  _HEVC_CROP_INFO_ crop{};
  if (OPENHEVC_GetPicSizeFromSPS(nal, length, &w, &h, &crop) != 0) return false;
  info->width = static_cast<uint16_t>(w);
  info->height = static_cast<uint16_t>(h);
  info->crop_present = static_cast<uint16_t>(crop.conformance_window_flag);
  info->crop_left = crop.left;
  info->crop_right = crop.right;
  info->crop_top = crop.top;
  info->crop_bottom = crop.bottom;
  return true;
}

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_SRC_PROBE_COMMON_H_
