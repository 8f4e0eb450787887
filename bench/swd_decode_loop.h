// The decode loop of a player through the software decode manager
// (SWD_*), shared by the benchmarks that set it beside the decoders it
// wraps.
#ifndef QV_BENCH_SWD_DECODE_LOOP_H_
#define QV_BENCH_SWD_DECODE_LOOP_H_

#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "swd_api.h"

namespace qv_bench {

// One pass; with `kept` the handle made on the first pass is reset and used
// again (SWD_Reset), as a player seeking in one stream does. -1 when the
// pictures left presentation order. The clip holds its access units (`units`,
// copied into `work` as they are decoded in place), their SWD frame types
// (`types`), presentation stamps (`stamps`) and picture size.
template <typename Clip>
int DecodeSwd(const Clip& c, int32_t codec, std::vector<std::vector<uint8_t>>* work,
              void** kept = nullptr) {
  void* h = kept != nullptr ? *kept : nullptr;
  if (h == nullptr && SWD_CreateHandle(&h, codec, 0) != SWD_OK) return -1;
  int pictures = 0;
  bool ordered = true;
  int64_t last_stamp = -1;
  auto take = [&](const tagVDecodeOutInfor& out) {
    if (out.picture == nullptr) return false;
    ++pictures;
    if (out.frame_info != nullptr) {  // the frame's stamp came in as its record
      int32_t stamp;
      memcpy(&stamp, out.frame_info, sizeof stamp);
      ordered &= stamp > last_stamp;
      last_stamp = stamp;
    }
    benchmark::DoNotOptimize(out.picture[0]);
    SWD_ReturnYUVBuf(h, out.picture);
    return true;
  };
  bool initialised = kept != nullptr && *kept != nullptr;
  for (size_t i = 0; i < work->size(); ++i) {
    (*work)[i] = c.units[i];
    tagSWDDecodeParam f{};
    f.frame_type = c.types[i];
    f.data = (*work)[i].data();
    f.length = static_cast<uint32_t>((*work)[i].size());
    f.frame_number = static_cast<uint32_t>(i);
    f.time_stamp = c.stamps[i];
    f.frame_info1 = const_cast<int32_t*>(&c.stamps[i]);
    f.frame_info1_length = sizeof(int32_t);
    if (!initialised) {
      std::vector<uint8_t> probe = (*work)[i];
      tagSWDDecodeParam q = f;
      q.data = probe.data();
      tagSWDVideoInfor info{};
      SWD_CheckSpecData(h, &q, &info);
      tagSWDInitParam p{};
      p.thread_count = 1;
      p.width = info.width != 0 ? info.width : static_cast<uint32_t>(c.width);
      p.height = info.height != 0 ? info.height : static_cast<uint32_t>(c.height);
      if (SWD_InitDecoder(h, &p, 0) != SWD_OK) break;
      initialised = true;
    }
    for (;;) {
      tagVDecodeOutInfor out{};
      const int32_t r = SWD_DecodeFrame(h, &f, &out);
      take(out);
      if (r != SWD_NEED_BUFFER && r != SWD_TAKE_PICTURES) {
        // Every picture the hold-back rule lets go now.
        for (;;) {
          tagVDecodeOutInfor more{};
          SWD_DecodeFrame(h, nullptr, &more);
          if (!take(more)) break;
        }
        break;
      }
      SWD_OperateDecodeThreads(h);
      tagVDecodeOutInfor drained{};
      SWD_DecodeFrame(h, nullptr, &drained);
      if (!take(drained)) {
        drained.picture_length = -1;
        SWD_DecodeFrame(h, nullptr, &drained);
        take(drained);
      }
    }
  }
  SWD_OperateDecodeThreads(h);
  for (;;) {
    tagVDecodeOutInfor out{};
    if (SWD_DecodeFrame(h, nullptr, &out) == SWD_OK && take(out)) continue;
    tagVDecodeOutInfor held{};
    held.picture_length = -1;
    if (SWD_DecodeFrame(h, nullptr, &held) != SWD_OK || !take(held)) break;
  }
  if (kept != nullptr) {
    SWD_Reset(h);
    *kept = h;
  } else {
    SWD_DestroyHandle(h);
  }
  return ordered ? pictures : -1;
}

}  // namespace qv_bench

#endif  // QV_BENCH_SWD_DECODE_LOOP_H_
