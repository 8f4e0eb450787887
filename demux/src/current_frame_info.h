// Search state of the elementary-stream frame parser, shared with the H.264
// slice-header reader that counts field pictures into it.
#ifndef QV_DEMUX_SRC_CURRENT_FRAME_INFO_H_
#define QV_DEMUX_SRC_CURRENT_FRAME_INFO_H_

#include <stdint.h>

namespace _RAW_DATA_DEMUX_NAMESPACE_ {

struct _CURRENT_FRAME_INFO_ {
  const uint8_t* data;  // the caller's buffer; its start stays fixed while searching
  uint32_t length;
  uint32_t position;    // searched so far; after a found end, the frame end
  uint64_t shift;       // last bytes seen by the MPEG-2 search
  uint32_t scan_state;  // H.264 byte state
  uint32_t last_first_mb;
  uint32_t frame_start;  // start of the part the codec-info step has not walked
  uint32_t field_count;  // 2 per frame picture, 1 per field picture
  uint32_t mpeg2_phase;
  uint32_t unit_start;  // H.264: where the pending slice's start code begins
  uint32_t spare;
  uint32_t frame_complete;
  uint32_t frame_start_found;
};

}  // namespace _RAW_DATA_DEMUX_NAMESPACE_

#endif  // QV_DEMUX_SRC_CURRENT_FRAME_INFO_H_
