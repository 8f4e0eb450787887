// What a decode loop through SWD_* takes of an H.264 clip held as picture
// units (see qv_bench::DecodeSwd): the coded size, the frame types and the
// presentation stamps, shared by the benches that feed such clips.
#ifndef QV_BENCH_AVC_SWD_CLIP_H_
#define QV_BENCH_AVC_SWD_CLIP_H_

#include <stdint.h>

#include "avc_decoder.h"
#include "swd_api.h"
#include "tools/common/avc_stamps.h"

namespace bench {

// Fills the clip's size, types and stamps (ms at 25 frames/s, from the
// picture order counts, as a container gives them) from its units; returns
// the stream's reference count (at least 1).
template <typename Clip>
int DescribeAvcSwdClip(Clip* c) {
  if (c->units.empty()) return 1;
  AVC_SPS_PARAMS p{};
  AVC_SPS_INFO info{0, 0, &p};
  AVC_InterpretSPS(c->units[0].data(), static_cast<int32_t>(c->units[0].size()), &info);
  c->width = info.width;
  c->height = info.height;
  qv::tools::AvcStamps stamps;
  for (const auto& u : c->units) {
    c->stamps.push_back(40 * stamps.Next(u.data(), u.size()));
    int32_t t = 0;
    AVC_GetFrameType(u.data(), static_cast<int32_t>(u.size()), &t);
    c->types.push_back(t == 0 ? SWD_FRAME_I : t == 2 ? SWD_FRAME_B : SWD_FRAME_P);
  }
  return p.max_num_ref_frames > 0 ? p.max_num_ref_frames : 1;
}

}  // namespace bench

#endif  // QV_BENCH_AVC_SWD_CLIP_H_
