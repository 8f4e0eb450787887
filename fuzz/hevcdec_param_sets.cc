// Any byte string as parameter sets and slice starts: stored through
// HEVCDEC_DecodeParamSet, probed by HEVCDEC_InterpretSPS / _InterpretPPS and
// HEVCDEC_GetFrameType.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hevc_decoder.h"

namespace {

// One decoder reused for every input (its stores fill up and are replaced
// as the inputs go by).
void* Decoder() {
  static void* handle = [] {
    HEVC_DECODER_ABILITY ability{};
    ability.max_ref_frames = 2;
    ability.log2_ctb_size = 4;
    ability.external_pic = 1;
    ability.tiles_per_frame = 1;
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = 208;
    p.height = 120;
    p.ability = &ability;
    p.sizes = sizes;
    p.thread_count = 1;
    HEVCDEC_GetDecoderMemSize(&p);
    static void* blocks[2] = {std::malloc(sizes[0]), std::malloc(sizes[1] + 1)};
    p.blocks = blocks;
    void* h = nullptr;
    HEVCDEC_CreateDecoder(&p, &h);
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> in(data, data + size);
  const int32_t n = static_cast<int32_t>(in.size());
  HEVCDEC_DecodeParamSet(Decoder(), in.data(), n);
  HEVC_STREAM_DETAIL detail{};
  HEVC_STREAM_INFO info{0, 0, &detail};
  HEVCDEC_InterpretSPS(in.data(), n, &info);
  HEVCDEC_InterpretPPS(in.data(), n, &info);
  int32_t type = 0;
  HEVCDEC_GetFrameType(Decoder(), in.data(), n, &type);
  return 0;
}
