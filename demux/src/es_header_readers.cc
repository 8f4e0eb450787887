/*
 * Pulls picture size, frame type, frame rate and interlacing out of raw MPEG-2, MPEG-4 part 2,
 * SVAC and JPEG bytes without decoding a picture. The video probes walk the data with
 * NextStartCode, judge the byte behind each start code and search on from that byte, while the
 * JPEG reader steps from marker to marker by segment length. A probe writes only the fields the
 * data gives, so the rest of the caller's structure keeps its old values, and some may be written
 * before an error is returned. Nothing is remembered between calls.
 */
#include "es_header_readers.h"

#include <stdio.h>

#include "probe_common.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

namespace {

namespace avc = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_;

// Bits needed for values up to n - 1, at least 1.
int32_t BitsFor(uint32_t n) {
  // For n = 30 the loop stops at 5, since 32 is the first power of two not below 30; n of 0 or 1
  // gives 1. The cap of 16 matches the 16-bit resolution passed in.
  int32_t bits = 1;
  while (bits < 16 && (1u << bits) < n) ++bits;
  return bits;
}

}  // namespace

bool NextStartCode(const uint8_t* data, uint32_t length, uint32_t from, uint32_t* at,
                   uint32_t* start_code_length) {
  // Also keeps the unsigned length - from below from wrapping around.
  if (from >= length) return false;
  const int32_t off = avc::H264_SearchStartCode(data + from, static_cast<int32_t>(length - from));
  if (off < 0) return false;
  *at = from + static_cast<uint32_t>(off);
  *start_code_length = avc::StartCodeLength(data + *at);
  return true;
}

int32_t MPEG2_GetPictureCodingType(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 4) return static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
  uint32_t at = 0;
  uint32_t sc = 0;
  uint32_t from = 0;
  while (NextStartCode(data, length, from, &at, &sc)) {
    const uint32_t id = at + sc;  // the byte after 00 00 01
    if (id >= length) break;
    if (data[id] == 0x00) {
      if (id + 2 >= length) break;
      // A 10-bit temporal reference comes first, so the type sits in bits 5 to 3 of the second
      // byte: 0x10 >> 3 gives 2, a P picture.
      const uint32_t type = (data[id + 2] >> 3) & 0x07;
      if (type < 1 || type > 3) break;
      return static_cast<int32_t>(type);
    }
    // The id byte lies behind the 01, so the same start code is not found twice and each round
    // moves forward.
    from = id;
  }
  return static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
}

bool MPEG2_ReadSequenceSize(const uint8_t* data, uint32_t length, uint32_t* width,
                            uint32_t* height) {
  uint32_t at = 0;
  uint32_t sc = 0;
  // Only a sequence header that opens the data gives the size: an I picture
  // without one would otherwise report bytes of its picture header.
  if (!NextStartCode(data, length, 0, &at, &sc)) return false;
  // Zero bytes may pad the front; anything else means the data does not open with this start code.
  for (uint32_t i = 0; i < at; ++i) {
    if (data[i] != 0) return false;
  }
  const uint32_t id = at + sc;
  // Two 12-bit sizes share the middle byte: 2D 02 40 gives 0x2D * 16 + 0 = 720 by 2 * 256 + 0x40 =
  // 576.
  if (id + 3 >= length || data[id] != 0xB3) return false;
  *width = data[id + 1] * 16u + (data[id + 2] >> 4);
  *height = (data[id + 2] & 0x0Fu) * 256u + data[id + 3];
  return true;
}

int32_t MPEG2_Probe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info) {
  const int32_t type = MPEG2_GetPictureCodingType(data, length);
  if (type < 0) return type;
  info->frame_type = PictureCodingFrameType(static_cast<uint32_t>(type));
  uint32_t w = 0;
  uint32_t h = 0;
  // A missing sequence header is no error: the frame type stands and the size stays as the caller
  // had it.
  if (type == 1 && MPEG2_ReadSequenceSize(data, length, &w, &h)) {
    info->width = static_cast<uint16_t>(w);
    info->height = static_cast<uint16_t>(h);
  }
  return VIDEO_PROBE_OK;
}

// Fields are read strictly in order, so discarded reads still matter: they move the bit position.
// Fields the layer does not carry are left alone in vol, so callers pass it zeroed.
int32_t MPEG4_ReadVol(const uint8_t* data, uint32_t length, VOL_PARAM* vol) {
  if (data == nullptr || vol == nullptr) return 0;
  avc::_AVC_BITSTREAM_ bs;
  avc::H264_InitBitstream(&bs, data, length);
  auto bits = [&bs](int32_t n) { return avc::H264_GetVLCN_x(&bs, n); };
  bits(1);                        // random_accessible_vol
  bits(8);                        // video_object_type_indication
  if (bits(1)) bits(7);           // verid and priority
  if (bits(4) == 0x0F) bits(16);  // extended pixel aspect
  vol->low_delay = 1;
  if (bits(1)) {  // vol_control_parameters
    bits(2);
    vol->low_delay = bits(1);
    if (bits(1)) {  // vbv_parameters
      bits(16);
      bits(16);
      bits(16);
      bits(15);
      bits(16);
    }
  }
  const uint32_t shape = bits(2);
  bits(1);
  const uint32_t resolution = bits(16);
  bits(1);
  if (bits(1)) {  // fixed_vop_rate
    const uint32_t increment = bits(BitsFor(resolution));
    // Resolution 25 with increment 1 gives 1000 / 25 = 40, which the callers turn back into 1000 /
    // 40 = 25 frames per second. Zero must not reach the division.
    if (resolution != 0) {
      vol->duration_factor = increment == 1 ? 1000.0f / static_cast<float>(resolution)
                                            : 1000000.0f / static_cast<float>(resolution);
    }
  }
  // Only a rectangular shape has its size here; for others a zeroed vol keeps width 0 and the
  // result is 0.
  if (shape == 0) {
    bits(1);
    vol->width = bits(13);
    bits(1);
    vol->height = bits(13);
  }
  // One check covers all the reads above. vol may already hold values by now, so only the return
  // value says whether to use them.
  if (avc::H264_Overrun(&bs)) return 0;
  return vol->width > 31 && vol->height > 31 ? 1 : 0;
}

int32_t MPEG4_Probe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info, bool fast) {
  if (data == nullptr || length < 4) return static_cast<int32_t>(VIDEO_PROBE_E_ARGUMENT);
  uint32_t at = 0;
  uint32_t sc = 0;
  uint32_t from = 0;
  while (NextStartCode(data, length, from, &at, &sc)) {
    const uint32_t id = at + sc;
    if (id >= length) break;
    if (data[id] == 0x20) {
      VOL_PARAM vol{};
      if (!MPEG4_ReadVol(data + id + 1, length - id - 1, &vol)) {
        return static_cast<int32_t>(VIDEO_PROBE_E_ARGUMENT);
      }
      info->width = static_cast<uint16_t>(vol.width);
      info->height = static_cast<uint16_t>(vol.height);
      info->interlaced = 0;
      if (vol.duration_factor != 0.0f) info->frame_rate = 1000.0f / vol.duration_factor;
      if (fast) info->frame_type = VIDEO_FRAME_TYPE_I;
    } else if (data[id] == 0xB6 && id + 1 < length) {
      // The top two bits count I, P, B from 0, while PictureCodingFrameType is given MPEG-2
      // numbering from 1: 0x40 >> 6 is 1, passed on as 2 for P.
      const uint32_t coding_type = data[id + 1] >> 6;
      if (coding_type == 3) return static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
      info->frame_type = PictureCodingFrameType(coding_type + 1);
      return VIDEO_PROBE_OK;
    }
    from = id;
  }
  // No VOP was found, yet info may already hold the size and rate of a video object layer.
  return static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
}

int32_t SVAC_ReadSequenceHeader(const uint8_t* data, uint32_t length,
                                _VEK_VIDEO_INFORMATION_STRU* info) {
  if (data == nullptr) {
    printf("\nERROR! there is an error input memory!");
    return static_cast<int32_t>(0x80000002);
  }
  if (info == nullptr || info->extra == nullptr) {
    printf("\nERROR! there is a null input param!");
    return static_cast<int32_t>(0x80000001);
  }
  avc::_AVC_BITSTREAM_ bs;
  avc::H264_InitBitstream(&bs, data, length);
  avc::H264_GetVLCN_x(&bs, 16);
  avc::H264_read_linfo_x(&bs);
  avc::H264_GetVLCN_x(&bs, 2);
  // The luma and chroma bit depths come before the size.
  avc::H264_read_linfo_x(&bs);
  avc::H264_read_linfo_x(&bs);
  const uint32_t width_minus1 = avc::H264_read_linfo_x(&bs);
  const uint32_t height_minus1 = avc::H264_read_linfo_x(&bs);
  if (width_minus1 >= 0x1000 || height_minus1 >= 0x1000 || avc::H264_Overrun(&bs)) return 0;
  // Sizes are coded in 16-pixel blocks less one: 119 gives 120 * 16 = 1920.
  uint32_t width = (width_minus1 + 1) * 16;
  uint32_t height = (height_minus1 + 1) * 16;
  // The bit is set for frame-only sequences, hence the inversion.
  const uint32_t interlaced = avc::H264_GetVLCN_x(&bs, 1) == 0 ? 1 : 0;
  avc::H264_GetVLCN_x(&bs, 1);
  if (avc::H264_GetVLCN_x(&bs, 1)) {
    width *= 2;
    height *= 2;
  }
  uint32_t frame_rate = 0;
  if (avc::H264_GetVLCN_x(&bs, 1)) {  // timing follows
    if (avc::H264_GetVLCN_x(&bs, 1)) {
      const uint32_t num_units_in_tick = avc::H264_GetVLCN_x(&bs, 32);
      const uint32_t time_scale = avc::H264_GetVLCN_x(&bs, 32);
      // Integer division drops the fraction: 30000 / 1001 gives 29.
      frame_rate = num_units_in_tick == 0 ? 0 : time_scale / num_units_in_tick;
      avc::H264_GetVLCN_x(&bs, 1);
    }
    if (avc::H264_GetVLCN_x(&bs, 1)) {
      printf("Unsupported hrd_parameters_present_flag.\n");
      return 0;
    }
    avc::H264_read_linfo_x(&bs);
  }
  if (avc::H264_Overrun(&bs)) return 0;
  // Stored only after every check has passed, so a return of 0 leaves info untouched.
  info->width = width;
  info->height = height;
  info->extra[0] = interlaced;
  info->extra[1] = frame_rate;
  return 1;
}

int32_t SVAC_Probe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info) {
  if (data == nullptr || length <= 4 || data[0] != 0 || data[1] != 0 ||
      !(data[2] == 1 || (data[2] == 0 && data[3] == 1))) {
    return static_cast<int32_t>(VIDEO_PROBE_E_ARGUMENT);
  }
  uint32_t at = 0;
  uint32_t sc = 0;
  uint32_t from = 0;
  while (NextStartCode(data, length, from, &at, &sc)) {
    const uint32_t h = at + sc;
    if (h >= length) break;
    uint32_t next = length;
    uint32_t next_sc = 0;
    // Bounds the header at the next unit, so that the bit reader cannot run on into it.
    if (!NextStartCode(data, length, h, &next, &next_sc)) next = length;
    if (((data[h] >> 2) & 0x0F) == 7 && h + 1 < next) {
      uint32_t extra[2] = {};
      _VEK_VIDEO_INFORMATION_STRU seq{0, 0, extra};
      // An unreadable sequence header is passed over, and a later readable one replaces the values
      // of an earlier one.
      if (SVAC_ReadSequenceHeader(data + h + 1, next - h - 1, &seq) == 1) {
        info->width = static_cast<uint16_t>(seq.width);
        info->height = static_cast<uint16_t>(seq.height);
        info->interlaced = static_cast<uint16_t>(extra[0]);
        info->frame_rate = static_cast<float>(extra[1]);
      }
    }
    from = h;
  }

  // A second pass from the start looks for the first slice, after all sequence headers have been
  // taken.
  from = 0;
  while (NextStartCode(data, length, from, &at, &sc)) {
    const uint32_t h = at + sc;
    if (h >= length) break;
    const uint32_t t = (data[h] >> 2) & 0x0F;
    from = h;
    if (t < 1 || t > 4) continue;
    if (t >= 3) {
      info->frame_type = VIDEO_FRAME_TYPE_I;
      return VIDEO_PROBE_OK;
    }
    // Too short to read a slice type from: the call succeeds but leaves frame_type unchanged.
    if (length - h <= 10) return VIDEO_PROBE_OK;
    avc::_AVC_BITSTREAM_ bs;
    avc::H264_InitBitstream(&bs, data + h + 1, length - h - 1);
    avc::H264_read_linfo_x(&bs);
    avc::H264_GetVLCN_x(&bs, 8);
    if (t == 2) {
      info->frame_type = VIDEO_FRAME_TYPE_I;
      return VIDEO_PROBE_OK;
    }
    avc::H264_read_linfo_x(&bs);
    const uint32_t slice_type = avc::H264_read_linfo_x(&bs);
    if (slice_type == 0 || slice_type == 3) {
      info->frame_type = VIDEO_FRAME_TYPE_P;
    } else if (slice_type == 2 || slice_type == 5) {
      info->frame_type = VIDEO_FRAME_TYPE_I;
    } else {
      info->frame_type = VIDEO_FRAME_TYPE_B;  // 1, 4 and anything above 5
    }
    return VIDEO_PROBE_OK;
  }
  return static_cast<int32_t>(VIDEO_PROBE_E_UNSUPPORTED);
}

namespace {

// The next marker at or after *pos (0xFF then 0xC0-0xCF or 0xD8-0xFE);
// *pos moves behind it. -1 when none is left.
int32_t JPGD_MARKER_GetMarkerSegement(const uint8_t* data, int32_t length, int32_t* pos) {
  for (int32_t i = *pos; i + 1 < length; ++i) {
    if (data[i] != 0xFF) continue;
    const uint8_t m = data[i + 1];
    // Leaves out stuffed FF 00, the restart markers D0 to D7 and fill bytes: in FF FF D8 the first
    // FF is skipped and the second pairs with D8.
    if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xD8 && m <= 0xFE)) {
      *pos = i + 2;
      return m;
    }
  }
  return -1;
}

// seg points behind the marker.
int32_t JPGD_Intepret_Sof(const uint8_t* seg, int32_t left, _ZQAJPGD_IMAGE_INFO* info) {
  // Seven bytes reach the end of the width: length (2), precision (1), height (2), width (2).
  if (left < 7) return -1;
  const int32_t len = (seg[0] << 8) | seg[1];
  if (len < 7 || len > left) return -1;
  info->height = (seg[3] << 8) | seg[4];
  info->width = (seg[5] << 8) | seg[6];
  return 0;
}

}  // namespace

int32_t ZQAJPGD_GetImageInfo(const uint8_t* data, int32_t length, _ZQAJPGD_IMAGE_INFO* info) {
  if (data == nullptr || info == nullptr) return -21;
  if (length <= 0) return -19;
  int32_t pos = 0;
  for (;;) {
    const int32_t marker = JPGD_MARKER_GetMarkerSegement(data, length, &pos);
    switch (marker) {
      case -1:
        return -1;
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC9:
      case 0xCA:
        return JPGD_Intepret_Sof(data + pos, length - pos, info);
      case 0xC3:
        return -8;
      // Start and end of image have no length field, so the search simply goes on behind them.
      case 0xD8:
      case 0xD9:
        break;
      default: {
        if (pos + 2 > length) return -1;
        const int32_t len = (data[pos] << 8) | data[pos + 1];
        // The length counts its own two bytes, so less than 2 is invalid. Jumping the whole
        // segment keeps marker-like bytes in its payload, such as an embedded thumbnail's, from
        // being taken for the image's own frame header.
        if (len < 2 || len > length - pos) return -1;
        pos += len;
        break;
      }
    }
  }
}

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_
