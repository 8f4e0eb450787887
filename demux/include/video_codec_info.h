// Video probes: given one video frame of a known codec, report its picture
// size, frame type and, as far as the headers in the frame carry them, the
// interlace flag, reference frames, frame rate, cropping, tiles and recovery.
// They read the caller's bytes only (never past the given length) and
// allocate nothing. Records are zeroed by the caller: fields a probe does not
// reach keep their values.
#ifndef QV_DEMUX_VIDEO_CODEC_INFO_H_
#define QV_DEMUX_VIDEO_CODEC_INFO_H_

#include <stdint.h>

// Codec codes.
#define VIDEO_CODEC_LEGACY_H264 1
#define VIDEO_CODEC_MPEG2 2
#define VIDEO_CODEC_MPEG4 3
#define VIDEO_CODEC_MJPEG 4
#define VIDEO_CODEC_H265 5
#define VIDEO_CODEC_SVAC 6
#define VIDEO_CODEC_H264 0x100

// Frame types.
#define VIDEO_FRAME_TYPE_I 0x1001
#define VIDEO_FRAME_TYPE_P 0x1003
#define VIDEO_FRAME_TYPE_B 0x1008

// Results of the probes and the frame parser.
#define VIDEO_PROBE_OK 0
#define VIDEO_PROBE_E_PARAM_SET 0x80000002    // sequence parameters unreadable
#define VIDEO_PROBE_E_UNSUPPORTED 0x80000004  // codec, picture type, or no picture found
#define VIDEO_PROBE_E_NEED_DATA 0x80000006
#define VIDEO_PROBE_E_ARGUMENT 0x80000008

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

typedef struct _VIDEO_CODEC_INFO_ {
  uint16_t width;
  uint16_t height;
  uint16_t frame_type;
  uint16_t interlaced;
  uint32_t ref_frames;
  float frame_rate;  // 0 when the headers give none
} VIDEO_CODEC_INFO;

typedef struct _VIDEO_INTRA_CODEC_INFO_ {
  uint16_t width;
  uint16_t height;
  uint16_t frame_type;
  uint16_t field_picture;
  uint8_t ref_frames;
  uint8_t multi_slice;
  uint8_t tiles;
  uint8_t spare;
  float frame_rate;
  uint32_t param_set_length;  // SPS (VPS) start to the end of the following PPS
  uint32_t log2_max_frame_num;
  uint16_t recovery;
  uint16_t crop_present;
  uint16_t crop_left;
  uint16_t crop_right;
  uint16_t crop_top;
  uint16_t crop_bottom;
} VIDEO_INTRA_CODEC_INFO;

extern "C" {

// The general probe: reads the parameter sets it meets and takes the frame
// type from the first picture unit.
int32_t GetVideoCodecInfo(uint32_t codec, const uint8_t* data, uint32_t length,
                          VIDEO_CODEC_INFO* info);
// Walks every unit of the frame and fills the larger record.
int32_t GetVideoCodecInfoIntra(uint32_t codec, const uint8_t* data, uint32_t length,
                               VIDEO_INTRA_CODEC_INFO* info);
// Stops as soon as a parameter set has been read and reports an I frame.
int32_t GetVideoCodecInfoFast(uint32_t codec, const uint8_t* data, uint32_t length,
                              VIDEO_CODEC_INFO* info);

}  // extern "C"

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_VIDEO_CODEC_INFO_H_
