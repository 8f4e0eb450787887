// The frame node the renderer's per-frame step takes: a picture of a size at a time stamp, with
// a private record when one is given.
#ifndef QV_PLAYER_OVERLAY_TESTS_FRAME_NODE_H_
#define QV_PLAYER_OVERLAY_TESTS_FRAME_NODE_H_

#include <stdint.h>

#include "zq_private_renderer.h"

namespace overlay_test {

inline DATA_NODE FrameNode(_INTEL_INFO* info, uint32_t width, uint32_t height, uint32_t stamp,
                           float rate = 0) {
  DATA_NODE node{};
  node.stRenderPara.nWidth = width;
  node.stRenderPara.nHeight = height;
  node.stRenderPara.nTimeStamp = stamp;
  node.stRenderPara.fFrameRate = rate;
  if (info != nullptr) {
    node.pExtra = reinterpret_cast<uint8_t*>(info);
    node.nExtraLength = sizeof(_INTEL_INFO);
  }
  return node;
}

}  // namespace overlay_test

#endif  // QV_PLAYER_OVERLAY_TESTS_FRAME_NODE_H_
