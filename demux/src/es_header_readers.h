// Header readers of the codecs other than H.264 and H.265: the MPEG-2
// sequence and picture headers, the MPEG-4 part 2 video object layer, the
// SVAC sequence and slice headers, and the JPEG frame header. Each reads only
// the bytes it is given.
#ifndef QV_DEMUX_SRC_ES_HEADER_READERS_H_
#define QV_DEMUX_SRC_ES_HEADER_READERS_H_

#include <stdint.h>

#include "video_codec_info.h"

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

// What the MPEG-2 and SVAC sequence-header readers fill.
struct _VEK_VIDEO_INFORMATION_STRU {
  uint32_t width;
  uint32_t height;
  uint32_t* extra;  // two words: interlaced flag, frame rate as an integer
};

// What the MPEG-4 video object layer reader fills.
struct VOL_PARAM {
  uint32_t width;
  uint32_t height;
  uint32_t low_delay;
  float duration_factor;  // the frame rate is 1000 / factor
};

struct _ZQAJPGD_IMAGE_INFO {
  int32_t width;
  int32_t height;
};

// The next start code at or after from: its offset (first zero) and length.
// False when none begins before the end.
bool NextStartCode(const uint8_t* data, uint32_t length, uint32_t from, uint32_t* at,
                   uint32_t* start_code_length);

// MPEG-2: the picture_coding_type of the first picture start code (1 I,
// 2 P, 3 B), or 0x80000004.
int32_t MPEG2_GetPictureCodingType(const uint8_t* data, uint32_t length);
// Size from a sequence header at the start of data; false when none is there.
bool MPEG2_ReadSequenceSize(const uint8_t* data, uint32_t length, uint32_t* width,
                            uint32_t* height);
int32_t MPEG2_Probe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info);

// MPEG-4: data starts after the video object layer start code. 1 when width
// and height both exceed 31, else 0.
int32_t MPEG4_ReadVol(const uint8_t* data, uint32_t length, VOL_PARAM* vol);
// With fast set, a video object layer also makes the frame type I until a
// VOP says otherwise.
int32_t MPEG4_Probe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info, bool fast);

// SVAC: data starts after the sequence header's unit header byte. 1 on
// success, 0 for HRD parameters, 0x80000002 for a null buffer, 0x80000001
// for a null result.
int32_t SVAC_ReadSequenceHeader(const uint8_t* data, uint32_t length,
                                _VEK_VIDEO_INFORMATION_STRU* info);
int32_t SVAC_Probe(const uint8_t* data, uint32_t length, VIDEO_CODEC_INFO* info);

// JPEG: 0 with the size of the first frame header; -1 running off the end,
// -8 lossless, -19 no bytes, -21 null input.
int32_t ZQAJPGD_GetImageInfo(const uint8_t* data, int32_t length, _ZQAJPGD_IMAGE_INFO* info);

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_SRC_ES_HEADER_READERS_H_
