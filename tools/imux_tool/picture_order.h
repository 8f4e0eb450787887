// The presentation order of an H.264 or H.265 stream's pictures, from the
// picture order counts of their slice headers, so that streams with B frames
// get their presentation times.
#ifndef QV_TOOLS_IMUX_TOOL_PICTURE_ORDER_H_
#define QV_TOOLS_IMUX_TOOL_PICTURE_ORDER_H_

#include <stdint.h>

#include <vector>

#include "imux_tool/elementary_inputs.h"

namespace qv::tools {

// display[i] is the position of decode-order picture i in presentation
// order. Codecs other than H.264 and H.265, and pictures whose headers
// cannot be read, keep their decode position.
void PresentationOrder(uint32_t codec, const std::vector<uint8_t>& es,
                       const std::vector<VideoFrame>& frames, std::vector<uint32_t>* display);

}  // namespace qv::tools

#endif  // QV_TOOLS_IMUX_TOOL_PICTURE_ORDER_H_
