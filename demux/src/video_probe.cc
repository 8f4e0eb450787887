// The three video probes over the header readers.
#include <string.h>

#include "probe_common.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;

// The casts give the refusals the signed type of the return value, so a result can be compared
// with kOk directly.
constexpr int32_t kOk = VIDEO_PROBE_OK;
constexpr int32_t kParamSet = static_cast<int32_t>(VIDEO_PROBE_E_PARAM_SET);
constexpr int32_t kUnsupported = static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
constexpr int32_t kArgument = static_cast<int32_t>(VIDEO_PROBE_E_ARGUMENT);

// A frame type, or the refusal of a code without one.
int32_t SetFrameType(uint16_t frame_type, uint16_t* out) {
  // Refusing before the write leaves the caller's earlier frame type in place.
  if (frame_type == 0) return kUnsupported;
  *out = frame_type;
  return kOk;
}

// Fills the picture fields only. The frame type stays with H264General, which takes it from a
// slice or, in fast mode, from the mere presence of an SPS.
void CopySps(const avc::_VIDEO_ES_INFO_& es, VIDEO_CODEC_INFO* info) {
  info->width = static_cast<uint16_t>(es.width);
  info->height = static_cast<uint16_t>(es.height);
  info->interlaced = static_cast<uint16_t>(es.interlaced);
  info->ref_frames = es.num_ref_frames;
  info->frame_rate = es.frame_rate;
}

// Decides on the first two bytes alone; nothing behind them is read, and a word not listed leaves
// *frame_type as it was.
int32_t LegacyH264(const uint8_t* data, uint32_t length, uint16_t* frame_type) {
  if (length < 2) return kArgument;
  uint16_t word;
  // memcpy because `data` may sit at an odd address. The word takes the host's byte order: on a
  // little-endian machine the bytes 03 10 match 0x1003.
  memcpy(&word, data, 2);
  switch (word) {
    case 0x1003:
      *frame_type = VIDEO_FRAME_TYPE_I;
      return kOk;
    case 0x1004:
      *frame_type = VIDEO_FRAME_TYPE_P;
      return kOk;
    case 0x1005:
      *frame_type = VIDEO_FRAME_TYPE_B;
      return kOk;
    default:
      return kUnsupported;
  }
}

int32_t JpegProbe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info) {
  _ZQAJPGD_IMAGE_INFO image{};
  if (ZQAJPGD_GetImageInfo(data, static_cast<int32_t>(length), &image) != 0) return kUnsupported;
  info->width = static_cast<uint16_t>(image.width);
  info->height = static_cast<uint16_t>(image.height);
  info->frame_type = VIDEO_FRAME_TYPE_I;
  return kOk;
}

// Walks the units until one settles the answer. An SPS fills the picture fields, and the first
// slice gives the frame type and ends the walk, so an SPS behind that slice is not seen. With
// `fast` the first SPS already ends it.
int32_t H264General(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info, bool fast) {
  UnitWalker walk(data, length);
  Unit u;
  while (walk.Next(&u)) {
    // A NAL header and one byte are enough: the readers never run past the
    // unit, and x264's skipped P pictures are five bytes long.
    if (walk.Left(u) < 2) return kUnsupported;
    // The low five bits of the NAL header are the unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR
    // slice), 0x41 gives 1 (other slice).
    const uint32_t type = data[u.header] & 0x1F;
    const uint32_t unit_length = u.end - u.at;
    if (type == 7) {
      avc::_VIDEO_ES_INFO_ es;
      // Read from an escape-free copy: x264 puts an emulation-prevention byte
      // inside num_units_in_tick of every integer frame rate.
      if (avc::seek_video_info_avc_copy(walk.At(u), unit_length, &es, u.sc)) {
        CopySps(es, info);
        if (fast) info->frame_type = VIDEO_FRAME_TYPE_I;
      }
      if (fast) return kOk;
    } else if (type == 1 || type == 5) {
      return SetFrameType(
          H264SliceFrameType(avc::get_h264_slice_type(walk.At(u), unit_length, u.sc)),
          &info->frame_type);
    }
  }
  // Reached when the units ran out without a slice. Parameter sets alone are refused here, even if
  // the SPS has already filled the picture fields.
  return kUnsupported;
}

// Same walk as H264General with two differences: the HEVC readers take the unit from its header
// on, and a buffer with units but no slice still succeeds.
int32_t H265General(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info, bool fast) {
  UnitWalker walk(data, length);
  Unit u;
  bool any = false;
  while (walk.Next(&u)) {
    any = true;
    // The HEVC NAL header is two bytes, so at least one byte must follow it.
    if (walk.Left(u) <= 2) return kUnsupported;
    // The type is bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS),
    // 0x44 gives 34 (PPS).
    const uint32_t type = (data[u.header] >> 1) & 0x3F;
    const int32_t unit_length = static_cast<int32_t>(u.end - u.header);
    if (type == 33) {
      int32_t w = 0;
      int32_t h = 0;
      _HEVC_CROP_INFO_ crop{};
      // This reader returns 0 for success, unlike the avc reader's true. On failure the old size
      // stays.
      if (OPENHEVC_GetPicSizeFromSPS(data + u.header, unit_length, &w, &h, &crop) == 0) {
        info->width = static_cast<uint16_t>(w);
        info->height = static_cast<uint16_t>(h);
      }
      if (fast) {
        info->frame_type = VIDEO_FRAME_TYPE_I;
        return kOk;
      }
    } else if (type == 32 && fast) {
      // No return yet: the SPS that normally follows the VPS still has to deliver the size.
      info->frame_type = VIDEO_FRAME_TYPE_I;
    } else if (IsH265Slice(type)) {
      return SetFrameType(
          H265SliceFrameType(OPENHEVC_GetFrameTypeFromSlice(data + u.header, unit_length)),
          &info->frame_type);
    }
  }
  return any ? kOk : kUnsupported;
}

// Unlike H264General this goes through the whole buffer, because it counts slices and measures the
// parameter sets in front of the first one. An unreadable SPS ends it with kParamSet, since the
// slice headers are parsed with values from that SPS.
int32_t H264Intra(const uint8_t* data, uint32_t length, VIDEO_INTRA_CODEC_INFO* info) {
  UnitWalker walk(data, length);
  Unit u;
  uint32_t slices = 0;
  bool interlaced = false;
  int64_t sps_start = -1;
  int64_t pps_end = -1;
  // Starts from the caller's record, so slices in a buffer without an SPS are parsed with the
  // value kept there. `interlaced` has no such memory and starts false in each call.
  uint32_t log2_max_frame_num = info->log2_max_frame_num;
  while (walk.Next(&u)) {
    if (walk.Left(u) < 1) break;
    const uint32_t type = data[u.header] & 0x1F;
    const uint32_t unit_length = u.end - u.at;
    if (type == 7) {
      avc::_VIDEO_ES_INFO_ es;
      if (!avc::seek_video_info_avc_copy(walk.At(u), unit_length, &es, u.sc)) return kParamSet;
      CopySpsToIntra(es, info);
      interlaced = es.interlaced != 0;
      log2_max_frame_num = es.log2_max_frame_num;
      // A new SPS restarts the range and drops the old end, so start and end belong to the same
      // group of sets.
      sps_start = u.at;
      pps_end = -1;
    } else if (type == 8) {
      // The first PPS behind the SPS closes the range; further ones do not extend it. An SPS at 0
      // and a first PPS ending at 40 give a length of 40.
      if (sps_start >= 0 && pps_end < 0) pps_end = u.end;
    } else if (type == 6) {
      avc::_VIDEO_SEI_INFO_ sei{};
      if (avc::seek_video_info_sei(walk.At(u), unit_length, &sei, u.sc)) {
        info->recovery = static_cast<uint16_t>(sei.recovery);
      }
    } else if (type == 1 || type == 5) {
      // The second and last values are opposites: 1 and 0 for an interlaced stream, 0 and 1
      // otherwise. field_flag is read back from this struct after the call.
      avc::SPS_PARAM sps{0, interlaced ? 1u : 0u, log2_max_frame_num, interlaced ? 0u : 1u};
      const uint32_t slice_type =
          avc::get_h264_slice_type_interlace(walk.At(u), unit_length, u.sc, &sps);
      const uint16_t frame_type = H264SliceFrameType(slice_type);
      if (frame_type == 0) return kUnsupported;
      // The first slice decides; a nonzero type already in the record also stays, so it must be 0
      // on entry to be filled.
      if (info->frame_type == 0) info->frame_type = frame_type;
      // Measured at the first slice only, so sets that arrive behind it are not counted.
      if (slices == 0 && sps_start >= 0 && pps_end > sps_start) {
        info->param_set_length = static_cast<uint32_t>(pps_end - sps_start);
      }
      info->field_picture = static_cast<uint16_t>(interlaced ? sps.field_flag : 0);
      ++slices;
    }
  }
  if (slices == 0) return kUnsupported;
  // Two slices of a field picture can be the two fields of one frame, so they do not count as
  // multiple slices.
  info->multi_slice = (slices >= 2 && info->field_picture == 0) ? 1 : 0;
  return kOk;
}

// Reads the type from the first slice and stops at the second, whose presence alone sets
// multi_slice. A buffer without a slice still returns kOk.
int32_t H265Intra(const uint8_t* data, uint32_t length, VIDEO_INTRA_CODEC_INFO* info) {
  UnitWalker walk(data, length);
  Unit u;
  bool sliced = false;
  int64_t vps_start = -1;
  int64_t pps_end = -1;
  while (walk.Next(&u)) {
    if (walk.Left(u) <= 2) return kUnsupported;
    const uint32_t type = (data[u.header] >> 1) & 0x3F;
    const int32_t unit_length = static_cast<int32_t>(u.end - u.header);
    if (type == 32) {
      // The range runs from the VPS to the end of the first PPS behind it, with the SPS in
      // between.
      vps_start = u.at;
      pps_end = -1;
    } else if (type == 33) {
      ReadHevcSpsToIntra(data + u.header, unit_length, info);
    } else if (type == 34) {
      int32_t tiles = 0;
      if (OPENHEVC_GetTitleFromPPS(data + u.header, unit_length, &tiles) == 0) {
        info->tiles = static_cast<uint8_t>(tiles);
      }
      if (vps_start >= 0 && pps_end < 0) pps_end = u.end;
    } else if (IsH265Slice(type)) {
      if (sliced) {
        info->multi_slice = 1;
        return kOk;
      }
      const uint16_t frame_type =
          H265SliceFrameType(OPENHEVC_GetFrameTypeFromSlice(data + u.header, unit_length));
      if (frame_type == 0) return kUnsupported;
      info->frame_type = frame_type;
      if (frame_type == VIDEO_FRAME_TYPE_I && vps_start >= 0 && pps_end > vps_start) {
        info->param_set_length = static_cast<uint32_t>(pps_end - vps_start);
      }
      sliced = true;
    }
  }
  return kOk;
}

// `interlaced` lands in field_picture. GetVideoCodecInfoIntra fills `basic` with the same pairing
// the other way round, so the two must change together.
void CopyBasic(const VIDEO_CODEC_INFO& basic, VIDEO_INTRA_CODEC_INFO* info) {
  info->width = basic.width;
  info->height = basic.height;
  info->frame_type = basic.frame_type;
  info->field_picture = basic.interlaced;
  info->ref_frames = static_cast<uint8_t>(basic.ref_frames);
  info->frame_rate = basic.frame_rate;
}

}  // namespace

extern "C" {

int32_t GetVideoCodecInfo(uint32_t codec, const uint8_t* data, uint32_t length,
                          VIDEO_CODEC_INFO* info) {
  if (data == nullptr || length == 0 || info == nullptr) return kArgument;
  switch (codec) {
    case VIDEO_CODEC_LEGACY_H264:
      return LegacyH264(data, length, &info->frame_type);
    case VIDEO_CODEC_MPEG2:
      return MPEG2_Probe(data, length, info);
    case VIDEO_CODEC_MPEG4:
      return MPEG4_Probe(data, length, info, false);
    case VIDEO_CODEC_MJPEG:
      return JpegProbe(data, length, info);
    case VIDEO_CODEC_H265:
      // A four-byte start code would leave no unit in fewer than five bytes, so this counts as a
      // bad argument, not an unsupported stream.
      return length < 5 ? kArgument : H265General(data, length, info, false);
    case VIDEO_CODEC_SVAC:
      return SVAC_Probe(data, length, info);
    case VIDEO_CODEC_H264:
      return length < 5 ? kArgument : H264General(data, length, info, false);
    default:
      return kUnsupported;
  }
}

int32_t GetVideoCodecInfoFast(uint32_t codec, const uint8_t* data, uint32_t length,
                              VIDEO_CODEC_INFO* info) {
  if (data == nullptr || length == 0 || info == nullptr) return kArgument;
  switch (codec) {
    case VIDEO_CODEC_MPEG4:
      return MPEG4_Probe(data, length, info, true);
    case VIDEO_CODEC_H265:
      return length < 5 ? kArgument : H265General(data, length, info, true);
    case VIDEO_CODEC_H264:
      return length < 5 ? kArgument : H264General(data, length, info, true);
    default:
      // Codecs without a shortcut take the normal probe, which also refuses unknown ones.
      return GetVideoCodecInfo(codec, data, length, info);
  }
}

int32_t GetVideoCodecInfoIntra(uint32_t codec, const uint8_t* data, uint32_t length,
                               VIDEO_INTRA_CODEC_INFO* info) {
  if (data == nullptr || length == 0 || info == nullptr) return kArgument;
  switch (codec) {
    case VIDEO_CODEC_LEGACY_H264: {
      // A local, so a refused word leaves the record untouched.
      uint16_t frame_type = 0;
      const int32_t r = LegacyH264(data, length, &frame_type);
      if (r != kOk) return r;
      info->frame_type = frame_type;
      info->width = 0;
      info->height = 0;
      info->field_picture = 0;
      info->ref_frames = 0;
      info->frame_rate = 0.0f;
      return kOk;
    }
    case VIDEO_CODEC_MPEG2:
    case VIDEO_CODEC_MPEG4:
    case VIDEO_CODEC_MJPEG:
    case VIDEO_CODEC_SVAC: {
      // Fields the probe does not reach keep the record's values.
      VIDEO_CODEC_INFO basic{info->width,         info->height,     info->frame_type,
                             info->field_picture, info->ref_frames, info->frame_rate};
      // The probe writes to `basic`, so a refusal leaves the record as it was.
      const int32_t r = GetVideoCodecInfo(codec, data, length, &basic);
      if (r != kOk) return r;
      // The clearing must stay between filling `basic` and CopyBasic: it wipes only the fields
      // that `basic` does not carry.
      if (codec == VIDEO_CODEC_MJPEG) {
        *info = VIDEO_INTRA_CODEC_INFO{};
      }
      CopyBasic(basic, info);
      return kOk;
    }
    case VIDEO_CODEC_H265:
      return length < 5 ? kArgument : H265Intra(data, length, info);
    case VIDEO_CODEC_H264:
      return length < 5 ? kArgument : H264Intra(data, length, info);
    default:
      return kUnsupported;
  }
}

}  // extern "C"

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_
