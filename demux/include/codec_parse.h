// Elementary-stream frame parser: cuts a container-less video stream (MPEG-2,
// MPEG-4 part 2, MJPEG, H.265, H.264 with their start codes) into frames and
// describes each. It copies no media data: it remembers positions in the
// caller's buffer.
//
// Calling protocol: pass the buffer that starts at the current frame start
// and holds every byte received so far; while the answer is 0x80000006,
// append bytes (same start) and call again: the search resumes where it
// stopped. On 0, CODECParse_OutputData hands out the frame, which occupies
// the frame record's length from the buffer start; the next buffer starts at
// the byte after it. At the end of the stream, CODECParse_OutputLastData
// turns the remaining bytes into the last frame.
#ifndef QV_DEMUX_CODEC_PARSE_H_
#define QV_DEMUX_CODEC_PARSE_H_

#include <stdint.h>

#include "video_codec_info.h"

#define CODEC_PARSE_MAX_UNITS 32

// Results besides those of the probes (video_codec_info.h).
#define CODEC_PARSE_E_HANDLE 0x80000001
#define CODEC_PARSE_E_ALLOC 0x80000003
#define CODEC_PARSE_E_UNITS 0x80000009  // more than 32 units in one frame

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

typedef struct _FRAME_UNIT_ {
  uint32_t type;         // NAL unit type; MPEG-4: the last VOP coding type, or 32 after a VOL
  uint32_t length;       // bytes, start code included
  const uint8_t* start;  // MPEG-4 only
} FRAME_UNIT;

typedef struct _FRAME_INFO_ {
  const uint8_t* frame;
  uint32_t length;
  uint32_t spare0;
  uint32_t unit_count;
  uint32_t spare1;
  FRAME_UNIT units[CODEC_PARSE_MAX_UNITS];  // MPEG-2 and MJPEG leave them empty
} FRAME_INFO;

extern "C" {

// codec: 2, 3, 4, 5 or 0x100.
int32_t CODECParse_Create(uint32_t codec, void** handle);
// 0 when a frame is complete, 0x80000006 when more data is needed. remainder:
// bytes after the frame end for MPEG-2 and MPEG-4, 0 for the others.
int32_t CODECParse_InputData(void* handle, const uint8_t* data, uint32_t length,
                             uint32_t* remainder);
// Without a frame ready and with last set, data and length become the last
// frame.
int32_t CODECParse_OutputData(void* handle, uint32_t last, const uint8_t* data, uint32_t length,
                              FRAME_INFO* frame, VIDEO_INTRA_CODEC_INFO* codec_info);
// As CODECParse_OutputData with last set and the latest input.
int32_t CODECParse_OutputLastData(void* handle, FRAME_INFO* frame,
                                  VIDEO_INTRA_CODEC_INFO* codec_info);
int32_t CODECParse_Reset(void* handle);
void CODECParse_Destory(void* handle);

}  // extern "C"

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_CODEC_PARSE_H_
