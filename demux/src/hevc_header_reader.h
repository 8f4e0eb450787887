// H.265 header readers for the frame parser and the probes: picture size and
// conformance window from an SPS, the slice type of a first slice segment and
// the tiles flag of a PPS. Each reads an escape-free copy of the unit's head,
// so the caller's bytes are never touched and never read past.
#ifndef QV_DEMUX_SRC_HEVC_HEADER_READER_H_
#define QV_DEMUX_SRC_HEVC_HEADER_READER_H_

#include <stdint.h>

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

struct _HEVC_CROP_INFO_ {
  uint32_t conformance_window_flag;
  uint16_t left;  // each the coded offset times 2
  uint16_t right;
  uint16_t top;
  uint16_t bottom;
};

// nal points at the two-byte NAL header. Results: 0, or -1 for bad
// arguments or a unit too short for the fields.
int32_t OPENHEVC_GetPicSizeFromSPS(const uint8_t* nal, int32_t length, int32_t* width,
                                   int32_t* height);
int32_t OPENHEVC_GetPicSizeFromSPS(const uint8_t* nal, int32_t length, int32_t* width,
                                   int32_t* height, _HEVC_CROP_INFO_* crop);
// 0 B, 1 P, 2 I for a first slice segment of layer 0; -2 otherwise; -1 for
// bad arguments.
int32_t OPENHEVC_GetFrameTypeFromSlice(const uint8_t* nal, int32_t length);
int32_t OPENHEVC_GetTitleFromPPS(const uint8_t* nal, int32_t length, int32_t* tiles_enabled);
// Puts back up to count emulation-prevention bytes into an escape-free unit
// of length bytes; the buffer has room for length + count. Returns how many
// were inserted.
int32_t OPENHEVC_rbsp_to_ebsp(uint8_t* data, int32_t length, int32_t count);

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_SRC_HEVC_HEADER_READER_H_
